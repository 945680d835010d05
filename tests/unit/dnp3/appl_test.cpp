/*
 * Sends application-layer requests to the outstation stack under test and compares the answers
 * byte for byte with what the simulated database holds. A test passes a function code and raw
 * object bytes to one(), then checks the objects, the IIN bits and sometimes the state left in
 * db(). Tests that depend on sequence numbers, confirms or repeated requests drive the master m
 * themselves, alternating request, run and receive, because time moves only when the loop runs.
 */
#include "fixture.h"

namespace {

using sim::hdr_all;
using sim::hdr_count;
using sim::hdr_range;

// The write sets IIN index 7 to 0. A test that calls open() again gets a fresh stack with the
// restart bit set once more.
struct dnp3_appl : StackTest {
  void SetUp() override {
    StackTest::SetUp();
    one(2, {80, 1, 0x00, 7, 7, 0x00});  // clear the restart bit for cleaner IIN checks
  }
};

// Answers use qualifier 0x01 with two-byte start and stop whatever the request used: a count of 2
// comes back as range 0 to 1, and the index list 3, 5 comes back as two headers, 3 to 3 and 5 to
// 5. For group 110 the variation is the string length, 3 for "abc".
TEST_F(dnp3_appl, ReadsEachStaticGroupAndVariation) {
  struct Case {
    Bytes req;
    Bytes resp;
  } cases[] = {
      {hdr_range(1, 1, 0, 9), {1, 1, 0x01, 0, 0, 9, 0, 0xAA, 0x02}},
      {hdr_range(1, 2, 0, 1), {1, 2, 0x01, 0, 0, 1, 0, 0x01, 0x81}},
      {hdr_count(1, 2, 2), {1, 2, 0x01, 0, 0, 1, 0, 0x01, 0x81}},
      {{1, 2, 0x17, 2, 3, 5}, {1, 2, 0x01, 3, 0, 3, 0, 0x81, 1, 2, 0x01, 5, 0, 5, 0, 0x81}},
      {{1, 2, 0x28, 1, 0, 4, 0}, {1, 2, 0x01, 4, 0, 4, 0, 0x01}},
      {hdr_range(10, 2, 0, 1), {10, 2, 0x01, 0, 0, 1, 0, 0x81, 0x01}},
      {hdr_range(20, 1, 0, 0), {20, 1, 0x01, 0, 0, 0, 0, 0x01, 0xE8, 0x03, 0, 0}},
      {hdr_range(20, 2, 1, 1), {20, 2, 0x01, 1, 0, 1, 0, 0x01, 0xE9, 0x03}},
      {hdr_range(20, 5, 0, 0), {20, 5, 0x01, 0, 0, 0, 0, 0xE8, 0x03, 0, 0}},
      {hdr_range(20, 6, 0, 0), {20, 6, 0x01, 0, 0, 0, 0, 0xE8, 0x03}},
      {hdr_range(21, 1, 0, 0), {21, 1, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 0}},
      {hdr_range(21, 2, 0, 0), {21, 2, 0x01, 0, 0, 0, 0, 0x01, 0, 0}},
      {hdr_range(21, 5, 0, 0), {21, 5, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {hdr_range(21, 6, 0, 0), {21, 6, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
      {hdr_range(21, 9, 0, 0), {21, 9, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
      {hdr_range(21, 10, 0, 0), {21, 10, 0x01, 0, 0, 0, 0, 0, 0}},
      {hdr_range(30, 1, 1, 1), {30, 1, 0x01, 1, 0, 1, 0, 0x01, 100, 0, 0, 0}},
      {hdr_range(30, 2, 1, 1), {30, 2, 0x01, 1, 0, 1, 0, 0x01, 100, 0}},
      {hdr_range(30, 3, 1, 1), {30, 3, 0x01, 1, 0, 1, 0, 100, 0, 0, 0}},
      {hdr_range(30, 4, 1, 1), {30, 4, 0x01, 1, 0, 1, 0, 100, 0}},
      {hdr_range(30, 5, 1, 1), {30, 5, 0x01, 1, 0, 1, 0, 0x01, 0, 0, 0xC8, 0x42}},
      {hdr_range(30, 6, 1, 1), {30, 6, 0x01, 1, 0, 1, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x59, 0x40}},
      {hdr_range(40, 1, 1, 1), {40, 1, 0x01, 1, 0, 1, 0, 0x01, 10, 0, 0, 0}},
      {hdr_range(40, 2, 1, 1), {40, 2, 0x01, 1, 0, 1, 0, 0x01, 10, 0}},
      {hdr_range(40, 3, 1, 1), {40, 3, 0x01, 1, 0, 1, 0, 0x01, 0, 0, 0x20, 0x41}},
      {hdr_range(40, 4, 1, 1), {40, 4, 0x01, 1, 0, 1, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x24, 0x40}},
      {hdr_all(110, 0), {110, 3, 0x01, 0, 0, 0, 0, 'a', 'b', 'c'}},
      {hdr_all(34, 0), {}},
  };
  for (auto& c : cases) {
    auto r = one(1, c.req);
    EXPECT_EQ(r.objs, c.resp) << "g" << int(c.req[0]) << "v" << int(c.req[1]) << " q" << int(c.req[2]);
    // The low byte of iin is the second IIN octet, which carries the request errors; the first
    // octet sits in the high byte.
    EXPECT_EQ(r.iin & 0xFF, 0) << "g" << int(c.req[0]);
    // Of the top three control bits FIR and FIN must be set and CON clear: one complete fragment
    // that asks for no confirm.
    EXPECT_EQ(r.ac & 0xE0, 0xC0);
  }
}

// The cases cover an unknown function, unknown objects, points out of range, a qualifier that is
// not accepted, a header cut off inside its range and a write to an IIN index other than the
// restart bit.
TEST_F(dnp3_appl, ReportsRequestErrorsInIin2) {
  struct Case {
    uint8_t fc;
    Bytes req;
    uint16_t iin;
  } cases[] = {
      {0x55, {}, DNPDEFS_IIN_BAD_FUNCTION},
      {1, {99, 1, 0x06}, DNPDEFS_IIN_OBJECT_UNKNOWN},
      {1, {1, 7, 0x06}, DNPDEFS_IIN_OBJECT_UNKNOWN},
      {1, hdr_range(1, 2, 5, 50), DNPDEFS_IIN_OUT_OF_RANGE},
      {1, hdr_range(34, 1, 0, 0), DNPDEFS_IIN_OUT_OF_RANGE},
      {1, {1, 2, 0x5A, 0}, DNPDEFS_IIN_OUT_OF_RANGE},
      {1, {1, 2, 0x01, 5}, DNPDEFS_IIN_OUT_OF_RANGE},
      {2, {80, 1, 0x00, 4, 4, 0x00}, DNPDEFS_IIN_OUT_OF_RANGE},
      {2, {12, 1, 0x06}, DNPDEFS_IIN_OBJECT_UNKNOWN},
      {13, {1, 2, 0x06}, DNPDEFS_IIN_OUT_OF_RANGE},
      {20, {60, 2, 0x06}, DNPDEFS_IIN_BAD_FUNCTION},  // unsolicited not allowed here
  };
  // The whole error octet is compared, so a second error bit next to the expected one fails the
  // case too.
  for (auto& c : cases) {
    auto r = one(c.fc, c.req);
    EXPECT_EQ(r.iin & 0xFF, c.iin) << "fc " << int(c.fc) << " g" << (c.req.empty() ? 0 : int(c.req[0]));
  }
  // Points 5 to 9 answer out of the 5 to 50 asked for: 7 header bytes plus 5 one-byte points.
  auto r = one(1, hdr_range(1, 2, 5, 50));
  EXPECT_EQ(r.objs.size(), 7u + 5u);  // the points that exist are still reported
}

TEST_F(dnp3_appl, Class0IsTheStaticGroupsInOrder) {
  Bytes expected;
  // The order of this list is part of the check, since the class 0 answer must equal the single
  // group reads joined in this sequence.
  for (uint8_t g : {1, 10, 20, 21, 30, 40, 110}) {
    auto r = one(1, hdr_all(g, 0));
    expected.insert(expected.end(), r.objs.begin(), r.objs.end());
  }
  EXPECT_EQ(one(1, hdr_all(60, 1)).objs, expected);
}

// 400 points make the response too large for one fragment. Each fragment but the last must ask for
// a confirm, and the next may leave only after that confirm.
TEST_F(dnp3_appl, LargeIntegrityPollSpansConfirmedFragments) {
  open({sim::test_session()}, nullptr, 400);
  uint8_t seq = m.request(1, hdr_all(60, 1));
  run();
  std::vector<sim::Frag> frags;
  // The bound ends the loop even if no fragment ever carries FIN; the checks after it then fail.
  for (int i = 0; i < 10; ++i) {
    auto r = m.receive();
    if (r.empty()) break;
    ASSERT_EQ(r.size(), 1u);
    frags.push_back(r[0]);
    // Fragment sequence numbers count up from the request's own and wrap from 15 to 0.
    EXPECT_EQ(r[0].seq(), (seq + i) & 0x0F);
    // The 4 bytes are the application control, the function code and the two IIN octets.
    EXPECT_LE(r[0].objs.size() + 4, DNP_FRAGMENT_SIZE);
    if (r[0].fin()) break;
    EXPECT_TRUE(r[0].con());
    run(100);
    EXPECT_TRUE(m.receive().empty()) << "next fragment only after the confirm";
    m.confirm(r[0].seq(), false);
    run();
  }
  ASSERT_GE(frags.size(), 3u);
  EXPECT_TRUE(frags.front().fir());
  EXPECT_TRUE(frags.back().fin());
  for (size_t i = 1; i < frags.size(); ++i) EXPECT_FALSE(frags[i].fir());
  // An unconfirmed middle fragment ends the response at the confirm timeout.
  m.request(1, hdr_all(60, 1));
  run();
  ASSERT_EQ(m.receive().size(), 1u);
  run(15000);
  EXPECT_TRUE(m.receive().empty());
}

TEST_F(dnp3_appl, IinBitsFollowTheirSources) {
  open();
  EXPECT_TRUE(one(1, hdr_all(60, 1)).iin & DNPDEFS_IIN_RESTART);
  EXPECT_FALSE(one(2, {80, 1, 0x00, 7, 7, 0x00}).iin & DNPDEFS_IIN_RESTART);
  db().localMode = true;
  EXPECT_TRUE(one(1, hdr_all(60, 1)).iin & DNPDEFS_IIN_LOCAL);

  auto cfg = sim::test_session();
  // With a validity of 60000 ms, the time written below still counts at 59000 ms and has expired
  // after 1000 ms more.
  cfg.respondNeedTime = true;
  cfg.clockValidPeriod = 60000;
  open({cfg});
  EXPECT_TRUE(one(1, hdr_all(60, 1)).iin & DNPDEFS_IIN_NEED_TIME);
  Bytes t = cat({hdr_count(50, 1, 1), {0x00, 0x10, 0x20, 0x30, 0x40, 0x01}});
  EXPECT_FALSE(one(2, t).iin & DNPDEFS_IIN_NEED_TIME);
  run(59000);
  EXPECT_FALSE(one(1, hdr_all(60, 1)).iin & DNPDEFS_IIN_NEED_TIME);
  run(1000);
  EXPECT_TRUE(one(1, hdr_all(60, 1)).iin & DNPDEFS_IIN_NEED_TIME);
}

TEST_F(dnp3_appl, TimeSyncAndDelayMeasure) {
  const uint64_t t0 = 1600000000123ull;
  Bytes w = cat({hdr_count(50, 1, 1), {0, 0, 0, 0, 0, 0}});
  // The 48-bit time starts behind four header bytes: group, variation, qualifier and count.
  dnp::put48(w.data() + 4, t0);
  one(2, w);
  EXPECT_EQ(sim::calendar_now(), t0);

  auto r = one(23, {});
  EXPECT_EQ(r.objs, (Bytes{52, 2, 0x07, 1, 0, 0}));

  one(24, {});  // record current time, then the master tells what that instant was
  run(500);
  Bytes w3 = cat({hdr_count(50, 3, 1), {0, 0, 0, 0, 0, 0}});
  dnp::put48(w3.data() + 4, t0);
  one(2, w3);
  // The written time belongs to the recorded instant, so the clock must add what has passed since:
  // the 500 ms run plus 10 ms of loop time for the exchange.
  EXPECT_EQ(sim::calendar_now(), t0 + 510);
  EXPECT_TRUE(one(2, w3).iin & DNPDEFS_IIN_OUT_OF_RANGE);  // no recorded time left

  r = one(1, hdr_count(50, 1, 1));
  ASSERT_EQ(r.objs.size(), 10u);
  EXPECT_EQ(dnp::get48(r.objs.data() + 4), sim::calendar_now());
}

// Both delays are little-endian milliseconds: 0x1388 is 5000 for the cold restart and 0x07D0 is
// 2000 for the warm one.
TEST_F(dnp3_appl, RestartsReportTheirDelays) {
  EXPECT_EQ(one(13, {}).objs, (Bytes{52, 2, 0x07, 1, 0x88, 0x13}));
  EXPECT_EQ(one(14, {}).objs, (Bytes{52, 2, 0x07, 1, 0xD0, 0x07}));
  EXPECT_EQ(db().coldRestarts, 1);
  EXPECT_EQ(db().warmRestarts, 1);
}

// 4242 is 0x1092, hence the bytes 0x92, 0x10 in the frozen counter. The second freeze covers only
// points 2 and 3 and also clears the running values.
TEST_F(dnp3_appl, FreezeCapturesCounters) {
  db().ci[2].value = 4242;
  auto r = one(7, hdr_all(20, 0));
  EXPECT_TRUE(r.objs.empty());
  EXPECT_EQ(one(1, hdr_range(21, 9, 2, 2)).objs, (Bytes{21, 9, 0x01, 2, 0, 2, 0, 0x92, 0x10, 0, 0}));
  EXPECT_TRUE(exchange(10, hdr_range(20, 0, 2, 3)).empty());  // freeze and clear, no response
  EXPECT_EQ(db().ci[2].value, 0u);
  EXPECT_EQ(db().ci[3].frozen, 1003u);
  EXPECT_EQ(db().ci[4].frozen, 1004u);  // frozen by the first request only
  // A freeze must name the running counters of group 20; naming the frozen ones in group 21 is an
  // unknown object.
  EXPECT_TRUE(one(7, hdr_all(21, 0)).iin & DNPDEFS_IIN_OBJECT_UNKNOWN);
}

TEST_F(dnp3_appl, AssignClassAsTheDatabaseAllows) {
  // The class header comes first and applies to the objects after it; variation 3 of group 60 is
  // class 2. The same request is refused until the points are marked assignable.
  EXPECT_TRUE(one(22, cat({hdr_all(60, 3), hdr_range(1, 0, 0, 1)})).iin & DNPDEFS_IIN_OUT_OF_RANGE);
  db().bi[0].assignable = db().bi[1].assignable = true;
  EXPECT_EQ(one(22, cat({hdr_all(60, 3), hdr_range(1, 0, 0, 1)})).iin & 0xFF, 0);
  EXPECT_EQ(db().bi[1].cls, DNPDEFS_CLASS_2);
}

TEST_F(dnp3_appl, RepeatedRequestGetsTheSameResponseWithoutRedoingIt) {
  Bytes crob{12, 1, 0x28, 1, 0, 2, 0, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  m.request(5, crob);
  run();
  auto first = m.receive();
  // Stepping the sequence back makes the second request identical to the first, which is how a
  // master repeats one whose answer was lost. The mask turns a step below 0 into 15.
  m.appSeq = uint8_t((m.appSeq - 1) & 0x0F);
  m.request(5, crob);
  run();
  auto again = m.receive();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(first[0].objs, again[0].objs);
  // Equal answers alone would not show that the output was left alone; a single 'O' entry after
  // two requests does.
  EXPECT_EQ(std::count_if(db().controls.begin(), db().controls.end(), [](auto& c) { return c.kind == 'O'; }), 1);
}

}  // namespace
