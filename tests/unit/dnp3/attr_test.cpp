/*
 * Reads and writes device attributes, which are group 0 objects whose variation selects the
 * attribute. attr_obj() builds the bytes for both directions, so a written object can be compared
 * directly with the one read back. Checks on db().attrs go by position and therefore depend on the
 * order of the entries there.
 */
#include "fixture.h"

namespace {

using sim::hdr_range;

struct dnp3_attributes : StackTest {};

// Layout: group 0, variation, qualifier 0x00 with start and stop 0, then type, length and value.
// attr_obj(216, 2, {10}) gives 0, 216, 0, 0, 0, 2, 1, 10. The length is one byte, so a value may
// have at most 255.
Bytes attr_obj(uint8_t var, uint8_t type, Bytes value) {
  Bytes b{0, var, 0x00, 0, 0, type, uint8_t(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Variation 255 lists pairs of attribute number and a flag that is 1 for the writable ones, here
// 240 and 245.
TEST_F(dnp3_attributes, ReadsOneAllAndTheList) {
  struct Case {
    uint8_t var;
    Bytes resp;
  } cases[] = {
      {250, attr_obj(250, 1, {'V', 'e', 'l', 't', 'r', 'a', 'n', 'a'})},
      {216, attr_obj(216, 2, {10})},
      {219, attr_obj(219, 3, {0xFF})},
      {240, attr_obj(240, 2, {0x00, 0x08, 0, 0})},
      {255, attr_obj(255, 254, {216, 0, 219, 0, 240, 1, 242, 0, 245, 1, 250, 0})},
  };
  for (auto& c : cases) {
    auto r = one(1, hdr_range(0, c.var, 0, 0));
    EXPECT_EQ(r.objs, c.resp) << int(c.var);
    EXPECT_EQ(r.iin & 0xFF, 0) << int(c.var);
  }
  Bytes all;
  // Variation 254 must return the same objects as these single reads, joined in ascending order.
  for (uint8_t v : {216, 219, 240, 242, 245, 250}) {
    auto r = one(1, hdr_range(0, v, 0, 0));
    all.insert(all.end(), r.objs.begin(), r.objs.end());
  }
  EXPECT_EQ(one(1, hdr_range(0, 254, 0, 0)).objs, all);
  EXPECT_TRUE(one(1, hdr_range(0, 211, 0, 0)).iin & DNPDEFS_IIN_OBJECT_UNKNOWN);
  EXPECT_TRUE(one(1, hdr_range(0, 254, 1, 1)).iin & DNPDEFS_IIN_OUT_OF_RANGE);
}

TEST_F(dnp3_attributes, WritesOnlyWritableOnes) {
  auto w = one(2, attr_obj(245, 1, {'r', 'o', 'o', 'm'}));
  EXPECT_EQ(w.iin & 0xFF, 0);
  EXPECT_EQ(one(1, hdr_range(0, 245, 0, 0)).objs, attr_obj(245, 1, {'r', 'o', 'o', 'm'}));
  EXPECT_TRUE(one(2, attr_obj(250, 1, {'x'})).iin & DNPDEFS_IIN_OUT_OF_RANGE);
  EXPECT_EQ(db().attrs[5].text, "Veltrana");
  // A value shorter than the attribute's 4 bytes is accepted: 0x00, 0x04 is 1024. Five bytes are
  // refused below.
  EXPECT_EQ(one(2, attr_obj(240, 2, {0x00, 0x04})).iin & 0xFF, 0);
  EXPECT_EQ(db().attrs[2].number, 1024);
  EXPECT_TRUE(one(2, attr_obj(240, 2, {1, 2, 3, 4, 5})).iin & DNPDEFS_IIN_OUT_OF_RANGE);
  EXPECT_TRUE(one(2, attr_obj(213, 2, {1})).iin & DNPDEFS_IIN_OBJECT_UNKNOWN);
}

TEST_F(dnp3_attributes, CarriesEveryDataType) {
  // Inserting at the front moves the existing entries back, so attrs[1] is variation 204 and
  // attrs[2] is 206 in this test.
  db().attrs.insert(db().attrs.begin(), {
      {203, DNPDATA_ATTRIBUTE_TYPE_FLT, 8, false, "", 12.5},
      {204, DNPDATA_ATTRIBUTE_TYPE_FLT, 4, true, "", -2.0},
      {206, DNPDATA_ATTRIBUTE_TYPE_OSTR, 3, true, std::string("\x01\x00\x03", 3), 0},
      {207, DNPDATA_ATTRIBUTE_TYPE_BSTR, 1, false, "\x05", 0},
  });
  struct Case {
    uint8_t var;
    Bytes resp;
  } cases[] = {
      {203, attr_obj(203, 4, {0, 0, 0, 0, 0, 0, 0x29, 0x40})},
      {204, attr_obj(204, 4, {0, 0, 0, 0xC0})},
      {206, attr_obj(206, 5, {1, 0, 3})},
      {207, attr_obj(207, 6, {5})},
  };
  for (auto& c : cases) EXPECT_EQ(one(1, hdr_range(0, c.var, 0, 0)).objs, c.resp) << int(c.var);
  EXPECT_EQ(one(2, attr_obj(204, 4, {0, 0, 0x80, 0x3F})).iin & 0xFF, 0);
  EXPECT_EQ(db().attrs[1].number, 1.0);
  // Two bytes replace three, so the stored length must shrink with the write.
  EXPECT_EQ(one(2, attr_obj(206, 5, {9, 8})).iin & 0xFF, 0);
  EXPECT_EQ(db().attrs[2].text, "\x09\x08");
  EXPECT_TRUE(one(2, attr_obj(204, 4, {1, 2, 3})).iin & DNPDEFS_IIN_OUT_OF_RANGE) << "a float is 4 or 8 bytes";
}

}  // namespace
