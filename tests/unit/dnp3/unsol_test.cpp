/*
 * Checks when the outstation sends unsolicited responses (function 0x82) and what holds them back.
 * The fixture opens one session and runs 10 ms, which leaves the null response waiting in the
 * master's queue. A test either confirms it, mostly through confirm_null(), or leaves it pending
 * to watch retries and blocked reads. After that, changed points in db() produce the events, and
 * simulated time moves only as the tests run the loop.
 */
#include "fixture.h"

namespace {

using sim::hdr_all;

struct dnp3_unsol : StackTest {
  SDNPSESN_CONFIG cfg = sim::test_session();
  void SetUp() override {
    cfg.unsolAllowed = true;
    cfg.unsolClassMask = DNPDEFS_CLASS_1;
    cfg.unsolClass1MaxEvents = 3;
    cfg.unsolClass1MaxDelay = 100;
    cfg.unsolMaxRetries = 2;
    cfg.unsolRetryDelay = 1000;
    cfg.unsolOfflineRetryDelay = 30000;
    cfg.applConfirmTimeout = 2000;
    cfg.binaryInputScanPeriod = 10;
    open({cfg});
    run(10);
  }
  // Times (ms since open) at which unsolicited responses went out within the window.
  std::vector<uint32_t> unsol_times(uint32_t window) {
    // Receives everything that arrives and confirms nothing, so a response seen here stays
    // pending. Times have a resolution of 10 ms.
    std::vector<uint32_t> t;
    for (uint32_t i = 0; i < window; i += 10) {
      run(10);
      for (auto& f : m.receive())
        if (f.fc == 0x82) t.push_back(sim::target().ms);
    }
    return t;
  }
  // Confirms the null response, then the master enables unsolicited reporting of classes.
  void confirm_null(const Bytes& enable = hdr_all(60, 2)) {
    // Must be the test's first receive, or the null response is already gone. A failed ASSERT
    // leaves only this helper, not the test.
    auto r = m.receive();
    ASSERT_EQ(r.size(), 1u);
    m.confirm(r[0].seq(), true);
    run();
    EXPECT_EQ(one(20, enable).iin & 0xFF, 0);
  }
};

TEST_F(dnp3_unsol, NullResponseAtStartRetriesThenGoesOffline) {
  auto r = m.receive();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fc, 0x82);
  EXPECT_TRUE(r[0].objs.empty());
  EXPECT_TRUE(r[0].uns() && r[0].con() && r[0].fir() && r[0].fin());
  EXPECT_TRUE(r[0].iin & DNPDEFS_IIN_RESTART);
  // confirm timeout 2000, then retry delay 1000 twice, then the offline delay
  EXPECT_EQ(unsol_times(40000), (std::vector<uint32_t>{3010, 6010, 38010}));
}

TEST_F(dnp3_unsol, EventsGoOutAtThresholdOrAfterTheDelay) {
  confirm_null();
  uint32_t set = sim::target().ms;
  // One event is below the threshold of 3, so only the 100 ms delay can send it.
  db().bi[0].value = true;
  auto t = unsol_times(300);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_GE(t[0] - set, 100u);
  EXPECT_LE(t[0] - set, 120u);
  sim::target().ms = 0;
}

TEST_F(dnp3_unsol, ThresholdSendsAtOnceAndConfirmRemovesEvents) {
  confirm_null();
  // Toggling makes each point change whatever its starting value; three changes meet the
  // threshold.
  for (int i = 0; i < 3; ++i) db().bi[i].value = !db().bi[i].value;
  run(10);
  auto r = m.receive();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fc, 0x82);
  EXPECT_EQ(r[0].objs[0], 2);
  // The 16-bit count follows group, variation and qualifier.
  EXPECT_EQ(dnp::get16(r[0].objs.data() + 3), 3);
  m.confirm(r[0].seq(), true);
  run();
  EXPECT_TRUE(one(1, hdr_all(60, 2)).objs.empty());
}

TEST_F(dnp3_unsol, ClassesOutsideTheMaskStaySolicited) {
  // The master enables class 2 as well, so only the configured mask can keep its events back.
  confirm_null(cat({hdr_all(60, 2), hdr_all(60, 3)}));
  db().bi[0].cls = DNPDEFS_CLASS_2;
  db().bi[0].value = true;
  EXPECT_TRUE(unsol_times(500).empty());
  EXPECT_FALSE(one(1, hdr_all(60, 3)).objs.empty());
}

TEST_F(dnp3_unsol, NoEventDataBeforeTheMasterEnablesIt) {
  auto r = m.receive();
  ASSERT_EQ(r.size(), 1u);
  m.confirm(r[0].seq(), true);
  run();
  db().bi[0].value = true;
  // The window is ten times the 100 ms delay, so the missing enable is what holds the event.
  EXPECT_TRUE(unsol_times(1000).empty());
  EXPECT_EQ(db().unsolMask, 0);
  auto en = exchange(20, hdr_all(60, 2));
  ASSERT_EQ(en.size(), 2u);  // the response, then the held event at once
  EXPECT_EQ(en[0].fc, 0x81);
  EXPECT_EQ(en[1].fc, 0x82);
  EXPECT_EQ(Bytes(en[1].objs.begin(), en[1].objs.begin() + 7), (Bytes{2, 2, 0x28, 1, 0, 0, 0}));
  EXPECT_EQ(db().unsolMask, DNPDEFS_CLASS_1);
}

TEST_F(dnp3_unsol, SendOnOnlineReportsHeldEventsWhenTheCarrierReturns) {
  for (bool onOnline : {false, true}) {
    cfg.unsolSendOnOnline = onOnline;
    // Neither 50 events nor 60 s is reached here, which leaves the returning carrier as the only
    // trigger.
    cfg.unsolClass1MaxEvents = 50;
    cfg.unsolClass1MaxDelay = 60000;
    open({cfg});
    run(10);
    confirm_null();
    db().bi[0].value = true;
    EXPECT_TRUE(unsol_times(200).empty());
    sim::carrier(false);
    run(100);
    sim::carrier(true);
    auto t = unsol_times(100);
    EXPECT_EQ(t.size(), onOnline ? 1u : 0u) << onOnline;
  }
}

TEST_F(dnp3_unsol, ReadWaitsForTheUnsolicitedConfirm) {
  auto nul = m.receive();
  ASSERT_EQ(nul.size(), 1u);
  m.request(1, hdr_all(60, 1));
  // Well within the 2000 ms confirm timeout, so the null response is still pending.
  run(100);
  EXPECT_TRUE(m.receive().empty());
  m.confirm(nul[0].seq(), true);
  run();
  auto r = m.receive();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fc, 0x81);
}

TEST_F(dnp3_unsol, DisableEndsTheRetrySeries) {
  m.receive();
  auto r = one(21, cat({hdr_all(60, 2), hdr_all(60, 3), hdr_all(60, 4)}));
  EXPECT_EQ(r.iin & 0xFF, 0);
  EXPECT_EQ(db().unsolMask, 0);
  db().bi[0].value = true;
  // Long enough to cover the retries due at 3010, 6010 and 38010 as well as the event's own delay.
  EXPECT_TRUE(unsol_times(40000).empty());
  auto en = exchange(20, hdr_all(60, 2));
  ASSERT_EQ(en.size(), 2u);  // the response, then the waiting event at once
  EXPECT_EQ(en[0].fc, 0x81);
  EXPECT_EQ(en[1].fc, 0x82);
  EXPECT_FALSE(en[1].objs.empty());
}

}  // namespace
