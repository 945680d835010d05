// A scripted master drives the outstation over a socket pair; every frame goes to a pcap
// that Wireshark's dissector must decode without a malformed packet or a warning.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

  void SetUp() override {}
  void start(const std::string& name, const DNPLINK_CONFIG* link, uint16_t points) {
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
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    open({cfg}, link, points);
    path = std::string(DNP3_TEST_OUT) + "/" + name + ".pcap";
    ASSERT_TRUE(pcap.open(path));
    sim::target().fd = sv[1];
    m.fd = sv[0];
    m.onFrame = [this](bool fromMaster, const uint8_t* p, size_t n) { pcap.frame(fromMaster, p, n); };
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

}  // namespace
