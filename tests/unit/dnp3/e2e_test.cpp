// A scripted master drives the outstation over a socket pair; every frame goes to a pcap
// that Wireshark's dissector must decode without a malformed packet or a warning.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "fixture.h"
#include "pcap_writer.h"

namespace {

using sim::hdr_all;
using sim::hdr_count;
using sim::hdr_range;

struct dnp3_end_to_end : StackTest {
  int sv[2] = {-1, -1};
  PcapWriter pcap;
  std::string path;

  std::vector<Bytes> sent;  // raw frames from the outstation

  void SetUp() override {}
  void start(const std::string& name, const DNPLINK_CONFIG* link, uint16_t points,
             const std::function<void(SDNPSESN_CONFIG&)>& tweak = {}) {
    auto cfg = sim::test_session();
    cfg.unsolAllowed = true;
    cfg.unsolClassMask = 0x07;
    cfg.unsolMaxRetries = 1;
    cfg.unsolRetryDelay = 500;
    cfg.applConfirmTimeout = 1000;
    cfg.respondNeedTime = true;
    cfg.binaryInputScanPeriod = cfg.analogInputScanPeriod = cfg.binaryCounterScanPeriod = 50;
    cfg.frozenCounterScanPeriod = 50;
    cfg.unsolClass1MaxEvents = cfg.unsolClass2MaxEvents = cfg.unsolClass3MaxEvents = 50;
    if (tweak) tweak(cfg);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    open({cfg}, link, points);
    path = std::string(DNP3_TEST_OUT) + "/" + name + ".pcap";
    ASSERT_TRUE(pcap.open(path));
    sim::target().fd = sv[1];
    attach();
  }
  void attach() {
    m.fd = sv[0];
    m.onFrame = [this](bool fromMaster, const uint8_t* p, size_t n) {
      pcap.frame(fromMaster, p, n);
      if (!fromMaster) sent.emplace_back(p, p + n);
    };
  }
  // The master drops its TCP connection and connects again, as the link adapter reports it.
  void reconnect() {
    sim::carrier(false);
    for (int& fd : sv) ::close(fd);
    run(100);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    sim::target().fd = sv[1];
    sim::target().arrivals.clear();
    uint8_t seq = m.appSeq;
    m = sim::Master{};
    m.appSeq = seq;
    attach();
    pcap.reconnect();
    sim::carrier(true);
  }
  // The fragment as it went out: control, function, IIN, objects.
  static Bytes app(const sim::Frag& f) {
    Bytes b(4 + f.objs.size());
    b[0] = f.ac;
    b[1] = f.fc;
    b[2] = uint8_t(f.iin >> 8);
    b[3] = uint8_t(f.iin);
    std::copy(f.objs.begin(), f.objs.end(), b.begin() + 4);
    return b;
  }
  static Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(std::min(n, b.size()))); }
  // Runs the loop until a fragment of function fc arrives (others are dropped); at: when.
  std::optional<sim::Frag> await(uint8_t fc, uint32_t maxMs, uint32_t* at = nullptr) {
    for (uint32_t t = 0; t < maxMs; t += 10) {
      run(10);
      for (auto& f : m.receive())
        if (f.fc == fc) {
          if (at) *at = sim::target().ms;
          return f;
        }
    }
    return std::nullopt;
  }
  void confirm_null() {
    auto n = await(0x82, 200);
    ASSERT_TRUE(n);
    m.confirm(n->seq(), true);
    run(20);
    m.receive();
  }
  // Link control bytes of the frames the outstation sent since frame index from.
  Bytes ctrls_since(size_t from) {
    Bytes c;
    for (size_t i = from; i < m.frames.size(); ++i) c.push_back(m.frames[i].ctrl);
    return c;
  }
  // Every frame of the capture decodes without a malformed packet or a warning.
  void check_capture(int minFrames) {
    pcap.close();
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
    std::string out = path + ".txt";
    std::string cmd = "tshark -r " + path +
                      " -Y '_ws.malformed || _ws.expert.severity >= warning' 2>/dev/null > " + out;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::string bad((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(bad, "") << "tshark flags frames in " << path;
    std::string count = "tshark -r " + path + " -Y dnp3 2>/dev/null | wc -l > " + out;
    ASSERT_EQ(system(count.c_str()), 0);
    std::ifstream c(out);
    int n = 0;
    c >> n;
    EXPECT_GE(n, minFrames);
  }
  void TearDown() override {
    StackTest::TearDown();
    pcap.close();
    for (int fd : sv)
      if (fd >= 0) ::close(fd);
  }
  sim::Frag req(uint8_t fc, const Bytes& objs) {
    auto r = exchange(fc, objs, 20);
    EXPECT_EQ(r.size(), 1u) << "fc " << int(fc);
    if (r.empty()) return {};
    if (r[0].con()) {
      m.confirm(r[0].seq(), false);
      run(20);
    }
    return r[0];
  }
  // A response of several fragments, each confirmed; returns how many there were.
  int multi(uint8_t fc, const Bytes& objs) {
    m.request(fc, objs);
    int n = 0;
    for (int i = 0; i < 40; ++i) {
      run(20);
      for (auto& f : m.receive()) {
        ++n;
        if (f.con()) m.confirm(f.seq(), f.uns());
        if (f.fin()) return n;
      }
    }
    return n;
  }
};

TEST_F(dnp3_end_to_end, ScriptedMasterSessionDecodesCleanly) {
  start("dnp3_e2e", nullptr, 10);
  // Start-up: null unsolicited response, lost once (retry), then confirmed.
  run(20);
  auto r = m.receive();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].fc, 0x82);
  run(1600);
  r = m.receive();
  ASSERT_EQ(r.size(), 1u);
  m.confirm(r[0].seq(), true);
  run(20);

  // Link reset and status over the wire.
  m.sendLink(0xC0, nullptr, 0);
  m.sendLink(0xC9, nullptr, 0);
  run(20);
  m.receive();

  EXPECT_FALSE(req(2, {80, 1, 0x00, 7, 7, 0x00}).iin & DNPDEFS_IIN_RESTART);
  Bytes t = cat({hdr_count(50, 1, 1), {0, 0, 0, 0, 0, 0}});
  dnp::put48(t.data() + 4, 1700000000000ull);
  EXPECT_FALSE(req(2, t).iin & DNPDEFS_IIN_NEED_TIME);
  req(23, {});
  req(24, {});

  // Integrity poll, with strings and every static variation the master asks for.
  req(1, hdr_all(60, 1));
  req(1, cat({hdr_range(1, 1, 0, 9), hdr_range(30, 5, 0, 3), hdr_range(20, 2, 0, 3), hdr_range(40, 1, 0, 1)}));
  // Events: one of each family, read by class with confirms.
  db().bi[1].value = !db().bi[1].value;
  db().ai[2].value = 1234;
  db().ci[3].value = 77;
  db().ai[3].value = 99;
  run(60);
  auto ev = req(1, cat({hdr_all(60, 2), hdr_all(60, 3), hdr_all(60, 4)}));
  EXPECT_FALSE(ev.objs.empty());
  db().bi[2].value = !db().bi[2].value;
  run(60);
  req(1, hdr_all(2, 3));

  // Controls: select/operate, direct operate, analog output, pattern.
  Bytes crob{12, 1, 0x28, 1, 0, 4, 0, 0x41, 1, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(req(3, crob).objs.back(), 0);
  EXPECT_EQ(req(4, crob).objs.back(), 0);
  EXPECT_TRUE(db().bo[4].value);
  req(5, {41, 2, 0x17, 1, 1, 0x34, 0x12, 0});
  req(5, cat({Bytes{12, 2, 0x07, 1, 0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{12, 3, 0x00, 0, 7, 0xFF}}));

  // Device attributes: all of them and one write. The dissector cannot walk the list of
  // variations (g0v255), so that one is checked by the unit tests only.
  req(1, hdr_range(0, 254, 0, 0));
  req(2, {0, 245, 0x00, 0, 0, 1, 4, 'r', 'o', 'o', 'm'});

  // Files: list the directory, read one file, write another.
  sim::files().files = {{"dnp/a.txt", std::string(700, 'a')}, {"dnp/b.txt", "hello"}};
  auto cmd = [](const std::string& name, uint8_t mode) {
    Bytes o(26, 0);
    dnp::put16(o.data(), 26);
    dnp::put16(o.data() + 2, uint16_t(name.size()));
    dnp::put16(o.data() + 20, mode);
    dnp::put16(o.data() + 22, 512);
    o.insert(o.end(), name.begin(), name.end());
    Bytes b(6 + o.size(), 0);
    b[0] = 70;
    b[1] = 3;
    b[2] = 0x5B;
    b[3] = 1;
    b[4] = uint8_t(o.size());
    std::copy(o.begin(), o.end(), b.begin() + 6);
    return b;
  };
  Bytes close{70, 4, 0x5B, 1, 13, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  req(25, cmd("dnp", 1));
  req(1, hdr_all(70, 5));
  req(26, close);
  req(25, cmd("dnp/a.txt", 1));
  for (int i = 0; i < 2; ++i) req(1, hdr_all(70, 5));
  req(26, close);
  req(25, cmd("dnp/c.txt", 2));
  req(2, {70, 5, 0x5B, 1, 13, 0, 7, 0, 0, 0, 0, 0, 0, 0x80, 'w', 'o', 'r', 'l', 'd'});
  req(26, close);
  EXPECT_EQ(*sim::files().content("dnp/c.txt"), "world");
  auto pr = req(25, cmd("V:/dnpDPCfg.xml", 1));
  ASSERT_GE(pr.objs.size(), 19u);
  uint32_t ph = dnp::get32(pr.objs.data() + 6);
  std::string profile;
  for (int i = 0; i < 200; ++i) {
    auto b = req(1, hdr_all(70, 5));
    if (b.objs.size() < 14) break;
    profile.append(b.objs.begin() + 14, b.objs.end());
    if (dnp::get32(b.objs.data() + 10) & 0x80000000u) break;
  }
  Bytes pclose = close;
  dnp::put32(pclose.data() + 6, ph);
  req(26, pclose);
  std::string xml = std::string(DNP3_TEST_OUT) + "/dnp3_e2e_profile.xml";
  std::ofstream(xml) << profile;
  if (system("command -v xmllint >/dev/null 2>&1") == 0) {
    EXPECT_EQ(system(("xmllint --noout " + xml).c_str()), 0);
  }

  // Freeze, frozen counters, restart.
  req(7, hdr_all(20, 0));
  run(60);
  req(1, cat({hdr_all(21, 1), hdr_all(23, 0)}));
  req(9, hdr_range(20, 0, 0, 1));
  req(13, {});

  // Unsolicited: enable, an event, one lost confirm (retry), then confirmed.
  req(20, cat({hdr_all(60, 2), hdr_all(60, 3), hdr_all(60, 4)}));
  db().bi[0].value = !db().bi[0].value;
  run(200);
  r = m.receive();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fc, 0x82);
  run(1600);
  r = m.receive();
  ASSERT_EQ(r.size(), 1u);
  m.confirm(r[0].seq(), true);
  run(20);
  req(21, hdr_all(60, 2));
  check_capture(40);
}

TEST_F(dnp3_end_to_end, ConfirmedLinkAndMultiFragmentResponses) {
  DNPLINK_CONFIG lk;
  dnpchnl_initConfig(nullptr, nullptr, &lk, nullptr);
  lk.confirmMode = DNPDEFS_LINKCNFM_ALWAYS;
  start("dnp3_e2e_confirmed", &lk, 300);
  for (int i = 0; i < 5; ++i) {  // the null unsolicited response, through the link reset
    run(20);
    for (auto& f : m.receive())
      if (f.fc == 0x82) m.confirm(f.seq(), true);
  }
  req(2, {80, 1, 0x00, 7, 7, 0x00});
  EXPECT_GE(multi(1, hdr_all(60, 1)), 3);
  req(21, cat({hdr_all(60, 2), hdr_all(60, 3), hdr_all(60, 4)}));
  for (auto& b : db().bi) b.value = !b.value;
  run(60);
  EXPECT_GE(multi(1, hdr_all(60, 2)), 2);
  check_capture(20);
}

TEST_F(dnp3_end_to_end, UnsolicitedRetryCarriesTheIinOfNow) {
  start("dnp3_e2e_unsol_retry", nullptr, 10);
  auto first = await(0x82, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(app(*first), (Bytes{0xF0, 0x82, 0x90, 0x00}));  // restart, need time
  // The master clears the restart bit and sets the time, but its confirm is lost.
  EXPECT_EQ(req(2, {80, 1, 0x00, 7, 7, 0x00}).iin, DNPDEFS_IIN_NEED_TIME);
  Bytes t = cat({hdr_count(50, 1, 1), {0, 0, 0, 0, 0, 0}});
  dnp::put48(t.data() + 4, sim::calendar_now());
  EXPECT_EQ(req(2, t).iin, 0);
  auto retry = await(0x82, 2000);
  ASSERT_TRUE(retry);
  EXPECT_EQ(app(*retry), (Bytes{0xF0, 0x82, 0x00, 0x00}));  // same sequence, IIN of now
  m.confirm(retry->seq(), true);
  EXPECT_FALSE(await(0x82, 3000));
  check_capture(6);
}

TEST_F(dnp3_end_to_end, ReconnectedMasterGetsALinkResetFirst) {
  DNPLINK_CONFIG lk;
  dnpchnl_initConfig(nullptr, nullptr, &lk, nullptr);
  lk.confirmMode = DNPDEFS_LINKCNFM_ALWAYS;
  start("dnp3_e2e_reconnect", &lk, 10);
  confirm_null();
  m.sendLink(0xC0, nullptr, 0);
  m.confirmedData = true;
  EXPECT_EQ(req(2, {80, 1, 0x00, 7, 7, 0x00}).iin, DNPDEFS_IIN_NEED_TIME);
  reconnect();
  m.sendLink(0xC0, nullptr, 0);
  m.confirmedData = true;
  uint32_t t0 = sim::target().ms, at = 0;
  uint8_t seq = m.request(1, hdr_all(60, 1));
  auto r = await(0x81, 3000, &at);
  ASSERT_TRUE(r);
  EXPECT_LE(at - t0, 100u);
  EXPECT_EQ(head(app(*r), 4), (Bytes{uint8_t(0xC0 | seq), 0x81, 0x10, 0x00}));
  // ACK of the master's reset and of its request, our own RESET_LINK, then the response.
  EXPECT_EQ(head(ctrls_since(0), 4), (Bytes{0x00, 0x00, 0x40, 0x73}));
  for (auto& f : m.frames) {
    EXPECT_EQ(f.dest, 1);
    EXPECT_EQ(f.src, 10);
  }
  check_capture(8);
}

TEST_F(dnp3_end_to_end, MasterConnectingLateIsServedAtOnce) {
  start("dnp3_e2e_late_master", nullptr, 10, [](SDNPSESN_CONFIG& c) { c.applConfirmTimeout = 2000; });
  sim::target().fd = -1;  // nobody listens yet: what the outstation sends is lost
  run(5000);
  sim::target().tx.clear();
  sim::target().fd = sv[1];
  sim::carrier(true);
  uint8_t seq = m.request(1, hdr_all(60, 1));
  auto nul = await(0x82, 100);
  ASSERT_TRUE(nul);
  EXPECT_EQ(app(*nul), (Bytes{0xF0, 0x82, 0x90, 0x00}));
  run(200);
  EXPECT_TRUE(m.receive().empty());  // the read waits for that confirm
  uint32_t t0 = sim::target().ms, at = 0;
  m.confirm(nul->seq(), true);
  auto r = await(0x81, 3000, &at);
  ASSERT_TRUE(r);
  EXPECT_LE(at - t0, 100u);
  EXPECT_EQ(head(app(*r), 7), (Bytes{uint8_t(0xC0 | seq), 0x81, 0x90, 0x00, 1, 1, 0x01}));
  check_capture(3);
}

TEST_F(dnp3_end_to_end, NoUnsolicitedEventDataBeforeEnable) {
  start("dnp3_e2e_unsol_enable", nullptr, 10);
  confirm_null();
  db().bi[4].value = true;
  EXPECT_FALSE(await(0x82, 1000));
  m.request(20, cat({hdr_all(60, 2), hdr_all(60, 3), hdr_all(60, 4)}));
  auto u = await(0x82, 200);
  ASSERT_TRUE(u);
  // Sequence 1 after the null response; the event of binary input 4 as g2v2.
  EXPECT_EQ(head(app(*u), 11), (Bytes{0xF1, 0x82, 0x90, 0x00, 2, 2, 0x28, 1, 0, 4, 0}));
  EXPECT_EQ(u->objs.size(), 5u + 2 + 1 + 6);
  m.confirm(u->seq(), true);
  run(20);
  check_capture(6);
}

TEST_F(dnp3_end_to_end, HoldTimeSurvivesAPartialConfirm) {
  start("dnp3_e2e_hold", nullptr, 10,
        [](SDNPSESN_CONFIG& c) { c.unsolClass1MaxDelay = c.unsolClass2MaxDelay = 1000; });
  confirm_null();
  req(20, hdr_all(60, 3));  // class 2 unsolicited, class 1 stays solicited
  db().ai[1].value = 500;
  run(50);
  uint32_t arrived = sim::target().ms;  // the scan has taken the change by now
  run(400);
  db().bi[2].value = true;
  run(60);
  auto c1 = req(1, hdr_all(60, 2));  // reports and confirms the class 1 event only
  ASSERT_TRUE(c1.con());
  EXPECT_EQ(head(c1.objs, 7), (Bytes{2, 2, 0x28, 1, 0, 2, 0}));
  uint32_t at = 0;
  auto u = await(0x82, 2000, &at);
  ASSERT_TRUE(u);
  EXPECT_GE(at, arrived + 950);
  EXPECT_LE(at, arrived + 1010);  // not 1000 ms after the confirm
  EXPECT_EQ(head(app(*u), 15), (Bytes{0xF1, 0x82, 0x90, 0x00, 32, 1, 0x28, 1, 0, 1, 0, 0x01, 0xF4, 0x01, 0}));
  m.confirm(u->seq(), true);
  run(20);
  check_capture(8);
}

TEST_F(dnp3_end_to_end, KeepAliveAfterSilence) {
  DNPLINK_CONFIG lk;
  dnpchnl_initConfig(nullptr, nullptr, &lk, nullptr);
  lk.confirmMode = DNPDEFS_LINKCNFM_ALWAYS;
  start("dnp3_e2e_keepalive", &lk, 10, [](SDNPSESN_CONFIG& c) { c.linkStatusPeriod = 1000; });
  confirm_null();
  // Times at which REQUEST_LINK_STATUS went out, checked byte for byte.
  auto probes = [this](uint32_t ms) {
    std::vector<uint32_t> t;
    for (uint32_t i = 0; i < ms; i += 10) {
      size_t from = sent.size();
      run(10);
      m.receive();
      for (size_t k = from; k < sent.size(); ++k)
        if (sent[k].size() > 3 && sent[k][3] == 0x49) {
          EXPECT_EQ(sent[k], (Bytes{0x05, 0x64, 0x05, 0x49, 0x01, 0x00, 0x0A, 0x00, 0xDB, 0x9B}));
          t.push_back(sim::target().ms);
        }
    }
    return t;
  };
  uint32_t quiet = sim::target().ms;  // the master's last frame came before this
  auto p = probes(2500);              // answered: each answer counts as hearing the master
  ASSERT_EQ(p.size(), 2u);
  EXPECT_GE(p[0] - quiet, 980u);
  EXPECT_LE(p[0] - quiet, 1000u);
  EXPECT_GE(p[1] - p[0], 1000u);
  EXPECT_LE(p[1] - p[0], 1020u);
  m.answerStatus = false;
  EXPECT_EQ(probes(4000).size(), 1u);  // unanswered: the carrier counts as lost, no more probes
  size_t from = m.frames.size();
  m.request(1, hdr_all(60, 1));
  EXPECT_TRUE(await(0x81, 200));
  EXPECT_EQ(head(ctrls_since(from), 2), (Bytes{0x40, 0x73}));  // the link starts afresh
  m.answerStatus = true;
  EXPECT_EQ(probes(1100).size(), 1u);  // heard again: keep-alive resumes
  check_capture(10);
}

TEST_F(dnp3_end_to_end, ClockWithinTwoMillisecondsAfterEachSync) {
  start("dnp3_e2e_time", nullptr, 10);
  sim::target().stampInput = true;
  confirm_null();
  req(2, {80, 1, 0x00, 7, 7, 0x00});
  auto truth = [] { return sim::target().calendarAtZero + sim::target().ms; };
  uint32_t answeredAt = 0;
  sim::target().onTransmit = [&](const uint8_t*, uint16_t) { answeredAt = sim::target().ms; };
  // Non-LAN: delay measurement, then the master's time plus the propagation delay. The
  // requests arrive between two passes of the loop.
  sim::target().ms += 3;
  uint32_t t0 = sim::target().ms;
  auto d = req(23, {});
  EXPECT_EQ(d.objs, (Bytes{52, 2, 0x07, 1, 10, 0}));  // from the first byte to the answer
  uint32_t delay = d.objs.size() == 6 ? dnp::get16(d.objs.data() + 4) : 0;
  uint64_t prop = ((answeredAt - t0) - delay) / 2;
  sim::target().ms += 4;
  Bytes w = cat({hdr_count(50, 1, 1), {0, 0, 0, 0, 0, 0}});
  dnp::put48(w.data() + 4, truth() + prop);
  EXPECT_EQ(req(2, w).iin, 0);
  EXPECT_LE(std::llabs(sim::target().clockOffset), 2) << "non-LAN";
  // LAN: the master records when it sent RECORD_CURRENT_TIME and writes that time later.
  sim::target().clockOffset = 3600000;
  sim::target().ms += 7;
  uint64_t recorded = truth();
  uint8_t seq = m.appSeq;
  EXPECT_EQ(app(req(24, {})), (Bytes{uint8_t(0xC0 | seq), 0x81, 0x00, 0x00}));
  run(300);
  Bytes w3 = cat({hdr_count(50, 3, 1), {0, 0, 0, 0, 0, 0}});
  dnp::put48(w3.data() + 4, recorded);
  EXPECT_EQ(req(2, w3).iin, 0);
  EXPECT_LE(std::llabs(sim::target().clockOffset), 2) << "LAN";
  check_capture(8);
}

}  // namespace
