/*
 * Operates binary and analog outputs through select and operate, direct operate and pattern masks,
 * checking both the status echoed to the master and the value left in db(). A response repeats the
 * request's objects with the status filled in, which is why many checks compare whole objects or
 * sizes.
 */
#include "fixture.h"

namespace {

// One control with a two-byte count and index: the code, a repeat count of 1, an on time of 100
// ms, an off time of 0 and the status as last byte, 18 bytes in all.
Bytes crob(uint16_t index, uint8_t code) {
  return {12, 1, 0x28, 1, 0, uint8_t(index), uint8_t(index >> 8), code, 1, 100, 0, 0, 0, 0, 0, 0, 0, 0};
}
// An answer without objects gives 0xFF, so a missing echo cannot pass for status 0, success.
uint8_t status(const sim::Frag& r) { return r.objs.empty() ? 0xFF : r.objs.back(); }

struct dnp3_control : StackTest {};

TEST_F(dnp3_control, SelectBeforeOperateRules) {
  struct Case {
    const char* name;
    bool select;
    uint32_t wait;
    int seqSkip;      // extra sequence numbers between select and operate
    uint8_t opCode;   // operate control code (select always uses 0x41 on point 3)
    uint8_t expected;
  } cases[] = {
      {"matching", true, 0, 0, 0x41, DNPDEFS_CROB_ST_SUCCESS},
      {"no select", false, 0, 0, 0x41, DNPDEFS_CROB_ST_NO_SELECT},
      {"timed out", true, 6000, 0, 0x41, DNPDEFS_CROB_ST_TIMEOUT},
      {"other object", true, 0, 0, 0x81, DNPDEFS_CROB_ST_NO_SELECT},
      {"not the next sequence", true, 0, 1, 0x41, DNPDEFS_CROB_ST_NO_SELECT},
  };
  for (auto& c : cases) {
    // Starting from false, the point shows afterwards whether the operate took effect; it must be
    // true only in the case that succeeds.
    db().bo[3].value = false;
    if (c.select) {
      EXPECT_EQ(status(one(3, crob(3, 0x41))), 0) << c.name;
    }
    run(c.wait);
    // An operate counts only with the sequence number right after its select, so skipping one
    // number loses the select.
    m.appSeq = uint8_t((m.appSeq + c.seqSkip) & 0x0F);
    auto r = one(4, crob(3, c.opCode));
    EXPECT_EQ(status(r), c.expected) << c.name;
    EXPECT_EQ(db().bo[3].value, c.expected == 0) << c.name;
    EXPECT_EQ(r.objs.size(), crob(3, 0).size()) << c.name;
  }
  EXPECT_EQ(status(one(4, crob(3, 0x41))), DNPDEFS_CROB_ST_NO_SELECT) << "a select is used once";
}

TEST_F(dnp3_control, DirectOperateStatusesAndLimits) {
  db().bo[5].local = true;
  EXPECT_EQ(status(one(5, crob(1, 0x41))), 0);
  EXPECT_TRUE(db().bo[1].value);
  EXPECT_EQ(status(one(5, crob(5, 0x41))), DNPDEFS_CROB_ST_LOCAL);
  EXPECT_EQ(status(one(5, crob(1, 0xC1))), DNPDEFS_CROB_ST_NOT_SUPPORTED);
  EXPECT_EQ(status(one(5, crob(50, 0x41))), DNPDEFS_CROB_ST_NOT_SUPPORTED);
  // Function 6 operates without an answer, so only the database shows the result.
  EXPECT_TRUE(exchange(6, crob(2, 0x41)).empty());
  EXPECT_TRUE(db().bo[2].value);

  Bytes many{12, 1, 0x28, 11, 0};
  for (uint16_t i = 0; i < 11; ++i) {
    // Each further control drops the 5 header bytes and adds 13: two of index and eleven of
    // control block. The modulo keeps to points 0 to 4, clear of point 5, which is local.
    Bytes one = crob(i % 5, 0x81);
    many.insert(many.end(), one.begin() + 5, one.end());
  }
  auto r = one(5, many);
  ASSERT_EQ(r.objs.size(), many.size());
  // The status of entry i is its 13th byte; for i = 10 that is offset 147, the last byte. Ten
  // controls are accepted in one request and the eleventh is refused.
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(r.objs[5 + i * 13 + 12], i < 10 ? 0 : DNPDEFS_CROB_ST_TOO_MANY_OBJS) << i;
}

TEST_F(dnp3_control, AnalogOutputsOfEachVariation) {
  struct Case {
    Bytes obj;
    double value;
  } cases[] = {
      {{41, 1, 0x17, 1, 2, 0x10, 0x27, 0, 0, 0}, 10000},
      {{41, 2, 0x17, 1, 2, 0xFF, 0xFF, 0}, -1},
      {{41, 3, 0x17, 1, 2, 0, 0, 0xC8, 0x42, 0}, 100},
      {{41, 4, 0x28, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x24, 0x40, 0}, 10},
  };
  for (auto& c : cases) {
    // Cleared so that a value left by the case before cannot satisfy the check.
    db().ao[2].value = 0;
    auto r = one(5, c.obj);
    EXPECT_EQ(r.objs, c.obj);
    EXPECT_EQ(db().ao[2].value, c.value);
  }
  db().ao[2].local = true;
  EXPECT_EQ(one(3, cases[0].obj).objs.back(), DNPDEFS_CROB_ST_LOCAL);
}

TEST_F(dnp3_control, PatternControlOperatesMaskedPoints) {
  Bytes pcb{12, 2, 0x07, 1, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The mask covers points 0 to 9, lowest bit first: 0x05 picks points 0 and 2, and 0x02 in the
  // second byte picks point 9.
  Bytes mask{12, 3, 0x00, 0, 9, 0x05, 0x02};
  Bytes req = cat({pcb, mask});
  for (auto& b : db().bo) b.value = false;
  EXPECT_EQ(one(3, req).objs, req);
  auto r = one(4, req);
  EXPECT_EQ(r.objs, req);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(db().bo[i].value, i == 0 || i == 2 || i == 9) << i;
  Bytes wide = cat({pcb, Bytes{12, 3, 0x00, 0, 10, 0xFF, 0x07}});
  // Offset 14 is the last byte of the 15-byte pattern block, its status. This mask reaches point
  // 10, one beyond the mask accepted above.
  EXPECT_EQ(one(5, wide).objs[14], DNPDEFS_CROB_ST_NOT_SUPPORTED);
}

}  // namespace
