/*
 * Changes point values in the simulated database, lets the outstation scan them, and checks the
 * event objects a scripted master reads back. A change turns into an event when a scan picks it
 * up, so the tests write a value, run one 100 ms scan period and then read. Events stay buffered
 * across reads until the master confirms a response. Tests that need another mode, limit or
 * session edit cfg and reopen the stack.
 */
#include "fixture.h"

namespace {

using sim::hdr_all;

struct dnp3_events : StackTest {
  SDNPSESN_CONFIG cfg = sim::test_session();
  void SetUp() override {
    cfg.binaryInputScanPeriod = cfg.analogInputScanPeriod = cfg.binaryCounterScanPeriod = 100;
    cfg.frozenCounterScanPeriod = cfg.stringScanPeriod = 100;
    open({cfg});
  }
  void toggle(uint16_t i) { db().bi[i].value = !db().bi[i].value; }
};

TEST_F(dnp3_events, BinaryEventsStayUntilConfirmed) {
  EXPECT_FALSE(one(1, hdr_all(60, 1)).iin & DNPDEFS_IIN_CLASS_1);
  toggle(3);
  run(100);
  auto r = one(1, hdr_all(60, 1));
  EXPECT_TRUE(r.iin & DNPDEFS_IIN_CLASS_1);
  // g60v2 asks for class 1 events. The class 1 bit is clear here because this response already
  // carries the one pending event.
  r = one(1, hdr_all(60, 2));
  ASSERT_GE(r.objs.size(), 5u);
  EXPECT_EQ(r.objs[0], 2);
  EXPECT_TRUE(r.con());
  EXPECT_FALSE(r.iin & DNPDEFS_IIN_CLASS_1);
  auto again = one(1, hdr_all(60, 2));  // no confirm: the event is reported again
  EXPECT_EQ(again.objs, r.objs);
  m.confirm(again.seq(), false);
  run();
  auto empty = one(1, hdr_all(60, 2));
  EXPECT_TRUE(empty.objs.empty());
  EXPECT_FALSE(empty.con());
}

TEST_F(dnp3_events, EventVariationsOnTheWire) {
  toggle(1);
  db().ai[1].value = 111;
  db().ci[1].value = 5;
  run(100);
  struct Case {
    Bytes req;
    Bytes head;  // the response begins with these bytes
    // Five header bytes, then index (2), flags (1), value and time: g2v2 gives 5 + 2 + 1 + 6 = 14.
    // g2v3 puts a 10-byte g51v2 time object in front and keeps a 2-byte relative time per item. In
    // g32v5, 111 is the float 0x42DE0000, low byte first.
    size_t size;
  } cases[] = {
      {hdr_all(2, 1), {2, 1, 0x28, 1, 0, 1, 0, 0x01}, 8},
      {hdr_all(2, 2), {2, 2, 0x28, 1, 0, 1, 0, 0x01}, 14},
      {hdr_all(2, 3), {51, 2, 0x07, 1}, 10 + 5 + 5},
      {hdr_all(32, 1), {32, 1, 0x28, 1, 0, 1, 0, 0x01, 111, 0, 0, 0}, 12},
      {hdr_all(32, 2), {32, 2, 0x28, 1, 0, 1, 0, 0x01, 111, 0}, 10},
      {hdr_all(32, 3), {32, 3, 0x28, 1, 0, 1, 0, 0x01, 111, 0, 0, 0}, 18},
      {hdr_all(32, 4), {32, 4, 0x28, 1, 0, 1, 0, 0x01, 111, 0}, 16},
      {hdr_all(32, 5), {32, 5, 0x28, 1, 0, 1, 0, 0x01, 0, 0, 0xDE, 0x42}, 12},
      {hdr_all(32, 6), {32, 6, 0x28, 1, 0, 1, 0, 0x01}, 16},
      {hdr_all(32, 7), {32, 7, 0x28, 1, 0, 1, 0, 0x01}, 18},
      {hdr_all(32, 8), {32, 8, 0x28, 1, 0, 1, 0, 0x01}, 22},
      {hdr_all(22, 1), {22, 1, 0x28, 1, 0, 1, 0, 0x01, 5, 0, 0, 0}, 12},
      {hdr_all(22, 2), {22, 2, 0x28, 1, 0, 1, 0, 0x01, 5, 0}, 10},
      {hdr_all(22, 5), {22, 5, 0x28, 1, 0, 1, 0, 0x01, 5, 0, 0, 0}, 18},
      {hdr_all(22, 6), {22, 6, 0x28, 1, 0, 1, 0, 0x01, 5, 0}, 16},
  };
  // No read here is confirmed, so the same three events serve the whole table.
  for (auto& c : cases) {
    auto r = one(1, c.req);
    ASSERT_GE(r.objs.size(), c.head.size()) << "g" << int(c.req[0]) << "v" << int(c.req[1]);
    EXPECT_EQ(Bytes(r.objs.begin(), r.objs.begin() + long(c.head.size())), c.head)
        << "g" << int(c.req[0]) << "v" << int(c.req[1]);
    EXPECT_EQ(r.objs.size(), c.size) << "g" << int(c.req[0]) << "v" << int(c.req[1]);
  }
  db().ci[2].value = 9;
  // Function 7 freezes counter 2; the frozen value is reported as a g23 event after the next scan.
  one(7, sim::hdr_range(20, 0, 2, 2));
  run(100);
  auto r = one(1, hdr_all(23, 1));
  EXPECT_EQ(r.objs, (Bytes{23, 1, 0x28, 1, 0, 2, 0, 0x01, 9, 0, 0, 0}));
}

TEST_F(dnp3_events, EventModesKeepWhatTheySay) {
  struct Case {
    SDNPSESN_EVENT_MODE mode;
    std::vector<double> reported;
  } cases[] = {
      {SDNPSESN_EVENT_MODE_SOE, {1, 2, 3}},
      {SDNPSESN_EVENT_MODE_MOST_RECENT, {3}},
      {SDNPSESN_EVENT_MODE_CURRENT, {3}},
  };
  for (auto& c : cases) {
    cfg.analogInputEventMode = c.mode;
    open({cfg});
    for (double v : {1, 2, 3}) {
      db().ai[0].value = v;
      run(100);
    }
    auto r = one(1, hdr_all(32, 1));
    // Items take 7 bytes: index 2, flags 1, value 4. Three events make 5 + 21 = 26 bytes, with the
    // low value bytes at 8, 15 and 22.
    ASSERT_EQ(r.objs.size(), 5 + 7 * c.reported.size()) << int(c.mode);
    for (size_t i = 0; i < c.reported.size(); ++i)
      EXPECT_EQ(r.objs[5 + 7 * i + 3], c.reported[i]) << int(c.mode);
  }
}

TEST_F(dnp3_events, FullBufferOverflowsOrDropsOldest) {
  for (bool deleteOldest : {false, true}) {
    cfg.binaryInputMaxEvents = 3;
    cfg.deleteOldestEvent = deleteOldest;
    open({cfg});
    for (uint16_t i = 0; i < 5; ++i) {
      toggle(i);
      run(100);
    }
    auto r = one(1, hdr_all(2, 1));
    EXPECT_TRUE(r.iin & DNPDEFS_IIN_BUFFER_OVFL);
    // Five changes meet room for three 3-byte items. Without deleteOldest points 0, 1, 2 remain;
    // with it 2, 3, 4, so the first index tells the cases apart.
    ASSERT_EQ(r.objs.size(), 5u + 3 * 3);
    EXPECT_EQ(r.objs[5], deleteOldest ? 2 : 0) << deleteOldest;
    m.confirm(r.seq(), false);
    run();
    EXPECT_FALSE(one(1, hdr_all(60, 1)).iin & DNPDEFS_IIN_BUFFER_OVFL);
  }
}

TEST_F(dnp3_events, SessionsShareTheCounterPool) {
  auto c2 = sim::test_session(1);
  cfg.binaryCounterEventMode = c2.binaryCounterEventMode = SDNPSESN_EVENT_MODE_SOE;
  c2.binaryCounterScanPeriod = 100;
  open({cfg, c2}, nullptr, 60);
  for (int s = 0; s < 2; ++s)
    for (auto& c : db(s).ci) c.value++;
  run(100);
  uint16_t n[2];
  for (int s = 0; s < 2; ++s) {
    // The source address picks the session: master 1 reaches session 0, master 2 session 1.
    // Together they made 120 changes.
    m.addr = uint16_t(1 + s);
    auto r = one(1, hdr_all(22, 1));
    n[s] = r.objs.size() >= 5 ? dnp::get16(r.objs.data() + 3) : 0;
  }
  EXPECT_EQ(n[0] + n[1], DNP_MAX_CNTR_EVENTS);
}

TEST_F(dnp3_events, StringEvents) {
  db().str[0].value = "hello";
  run(100);
  // The variation in the reply is the string length, 5, and no flags byte precedes the text.
  EXPECT_EQ(one(1, hdr_all(111, 0)).objs, (Bytes{111, 5, 0x28, 1, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
