// A stack driven only at the deadlines it names (and when input comes) sends the same frames
// as one driven every 10 ms, none of them later.
#include <functional>

#include "fixture.h"
#include "impl.h"

namespace {

struct Sent {
  uint32_t ms;
  Bytes frame;
};
struct Input {
  uint32_t ms;
  Bytes bytes;
};

struct Scenario {
  const char* name;
  std::function<void(StackTest&)> open;
  uint32_t end;
  std::vector<Input> input;
};

Bytes read_frame(size_t keep = 0) {
  uint8_t frame[dnp::LINK_MAX_FRAME];
  const uint8_t read[] = {0xC0, 0xC0, 0x01, 60, 1, 0x06};
  size_t n = dnp::link_encode(frame, 0xC4, 10, 1, read, sizeof(read));
  return Bytes(frame, frame + (keep ? keep : n));
}

struct dnp3_deadline : StackTest {
  std::vector<Sent> drive(bool onDeadlines, const Scenario& sc) {
    std::vector<Sent> sent;
    sim::Target& t = sim::target();
    t.onTransmit = [&](const uint8_t* f, uint16_t n) { sent.push_back({t.ms, Bytes(f, f + n)}); };
    size_t fed = 0;
    auto pass = [&] {
      for (; fed < sc.input.size() && sc.input[fed].ms <= t.ms; ++fed)
        t.rx.insert(t.rx.end(), sc.input[fed].bytes.begin(), sc.input[fed].bytes.end());
      dnppltmr_checkTimer();
      dnpappl_checkForInput(st.appl);
    };
    pass();
    int idle_passes = 0;
    while (t.ms < sc.end) {
      uint32_t wake = t.ms + 10;
      if (onDeadlines) {
        int32_t d = dnpappl_msUntilNext(st.appl);
        wake = d < 0 ? sc.end : t.ms + uint32_t(d);
        if (fed < sc.input.size()) wake = std::min(wake, sc.input[fed].ms);
        wake = std::min(wake, sc.end);
      }
      idle_passes = wake == t.ms ? idle_passes + 1 : 0;
      EXPECT_LT(idle_passes, 3) << "due again right after a pass: the loop would spin";
      if (idle_passes >= 3) break;
      t.ms = wake;
      pass();
    }
    t.onTransmit = nullptr;
    return sent;
  }
};

DNPLINK_CONFIG link_cfg(DNPDEFS_LINKCNFM mode) {
  DNPLINK_CONFIG lk;
  dnpchnl_initConfig(nullptr, nullptr, &lk, nullptr);
  lk.confirmMode = mode;
  lk.maxRetries = 2;
  lk.confirmTimeout = 1000;
  return lk;
}

const Scenario kScenarios[] = {
    {"null unsolicited: confirm timeouts, retries, offline delay",
     [](StackTest& t) {
       SDNPSESN_CONFIG c = sim::test_session();
       c.unsolAllowed = true;
       c.applConfirmTimeout = 2000;
       c.unsolMaxRetries = 2;
       c.unsolRetryDelay = 1000;
       c.unsolOfflineRetryDelay = 30000;
       t.open({c});
     },
     40000,
     {}},
    {"unsolicited event after its class delay, between scans",
     [](StackTest& t) {
       SDNPSESN_CONFIG c = sim::test_session();
       c.unsolAllowed = true;
       c.unsolClassMask = DNPDEFS_CLASS_1;
       c.unsolClass1MaxEvents = 5;
       c.unsolClass1MaxDelay = 130;
       c.binaryInputScanPeriod = 1000;
       t.open({c});
       t.st.s[0]->nullDone = true;
       t.st.s[0]->unsolEnabled = DNPDEFS_CLASS_1;
       sim::db(0).bi[0].value = true;
     },
     2500,
     {}},
    {"link confirms: retries after the confirm timeout",
     [](StackTest& t) {
       DNPLINK_CONFIG lk = link_cfg(DNPDEFS_LINKCNFM_ALWAYS);
       t.open({sim::test_session()}, &lk);
     },
     5000,
     {{0, read_frame()}}},
    {"keep-alive probe, then the silent master is lost",
     [](StackTest& t) {
       SDNPSESN_CONFIG c = sim::test_session();
       c.linkStatusPeriod = 1000;
       DNPLINK_CONFIG lk = link_cfg(DNPDEFS_LINKCNFM_NEVER);
       lk.confirmTimeout = 300;
       t.open({c}, &lk);
     },
     4000,
     {{2000, read_frame()}}},
    {"stale partial frame dropped after the frame timeout",
     [](StackTest& t) { t.open({sim::test_session()}); },
     17000,
     {{0, read_frame(12)}, {15500, read_frame()}}},
};

TEST_F(dnp3_deadline, SameFramesNoneLaterThanTheTenMillisecondLoop) {
  for (const Scenario& sc : kScenarios) {
    sc.open(*this);
    const std::vector<Sent> ticked = drive(false, sc);
    sc.open(*this);
    const std::vector<Sent> woken = drive(true, sc);
    ASSERT_FALSE(ticked.empty()) << sc.name;
    ASSERT_EQ(woken.size(), ticked.size()) << sc.name;
    for (size_t i = 0; i < ticked.size(); ++i) {
      EXPECT_EQ(woken[i].frame, ticked[i].frame) << sc.name << ", frame " << i;
      EXPECT_LE(woken[i].ms, ticked[i].ms) << sc.name << ", frame " << i;
    }
  }
}

TEST_F(dnp3_deadline, NothingPendingNamesNoDeadline) {
  EXPECT_EQ(dnpappl_msUntilNext(st.appl), -1) << "a session without scans or unsolicited reporting";
  EXPECT_EQ(dnpappl_msUntilNext(nullptr), -1);
  // A partial frame must go stale: its time-out is the deadline.
  const Bytes part = read_frame(12);
  sim::target().rx.assign(part.begin(), part.end());
  run(0);
  DNPLINK_CONFIG lk;
  dnpchnl_getChannelConfig(st.ch, nullptr, nullptr, &lk, nullptr);
  EXPECT_EQ(dnpappl_msUntilNext(st.appl), int32_t(lk.rxFrameTimeout));
}

}  // namespace
