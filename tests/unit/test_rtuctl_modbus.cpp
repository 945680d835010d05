// rtuctl's Modbus side: addresses as the user writes them, request and answer PDUs, frames.
#include <gtest/gtest.h>

#include <cstring>

#include "modbus.h"

using namespace rtuctl;
using namespace rtuctl::modbus;

namespace {

struct RangeCase {
  const char* text;
  Space space;
  uint16_t first, count;
};

TEST(RtuctlModbus, RangesByModbusNumber) {
  const RangeCase cases[] = {
      {"40001", Space::Holding, 0, 1},       {"40001..40010", Space::Holding, 0, 10}, {"49999", Space::Holding, 9998, 1},
      {"30001..34096", Space::Input, 0, 4096}, {"10008", Space::Discrete, 7, 1},      {"1", Space::Coil, 0, 1},
      {"00001..00004", Space::Coil, 0, 4},   {"04096", Space::Coil, 4095, 1},        {"40005..40005", Space::Holding, 4, 1},
  };
  for (const auto& c : cases) {
    Range r = parse_range(c.text);
    EXPECT_EQ(r.space, c.space) << c.text;
    EXPECT_EQ(r.first, c.first) << c.text;
    EXPECT_EQ(r.count, c.count) << c.text;
  }
  EXPECT_EQ(number(Space::Coil, 0), "00001");
  EXPECT_EQ(number(Space::Holding, 9998), "49999");
}

TEST(RtuctlModbus, BadAddressesNameTheArgumentAndWhatIsLegal) {
  const std::pair<const char*, const char*> cases[] = {
      {"00000", "coils are 00001..04096"},       {"04097", "coils are 00001..04096"},
      {"34097", "input registers are 30001..34096"}, {"20001", "in no space"},
      {"50000", "in no space"},                  {"4000x", "no Modbus number"},
      {"", "no Modbus number"},                  {"400001", "no Modbus number"},
      {"40010..40001", "ends before it starts"}, {"40001..30001", "both ends must be holding registers"},
      {"40001..", "no Modbus number"},
  };
  for (const auto& [text, why] : cases) {
    try {
      parse_range(text);
      ADD_FAILURE() << text << " was taken";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + text + "'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

TEST(RtuctlModbus, AssignmentsTakeUnsignedSignedHexAndCoilWords) {
  const std::tuple<const char*, Space, uint16_t, uint16_t> good[] = {
      {"40005=1234", Space::Holding, 4, 1234}, {"40005=-1", Space::Holding, 4, 0xFFFF},
      {"40005=-32768", Space::Holding, 4, 0x8000}, {"40005=65535", Space::Holding, 4, 65535},
      {"40005=0x04d2", Space::Holding, 4, 1234}, {"00001=1", Space::Coil, 0, 1},
      {"00002=off", Space::Coil, 1, 0},          {"3=on", Space::Coil, 2, 1},
  };
  for (const auto& [text, s, index, value] : good) {
    Assign a = parse_assign(text);
    EXPECT_EQ(a.space, s) << text;
    EXPECT_EQ(a.index, index) << text;
    EXPECT_EQ(a.value, value) << text;
  }
  for (const char* bad : {"40005", "40005=", "40005=65536", "40005=-32769", "40005=12a", "40005=0x10000", "40005=1.5",
                          "00001=2", "30001=1", "10001=1", "40005=--1"}) {
    try {
      parse_assign(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(RtuctlModbus, RequestsAndAnswers) {
  EXPECT_EQ(read_request(Space::Holding, 4, 2), (Bytes{3, 0, 4, 0, 2}));
  EXPECT_EQ(read_request(Space::Input, 0x102, 1), (Bytes{4, 1, 2, 0, 1}));
  EXPECT_EQ(read_request(Space::Coil, 0, 10), (Bytes{1, 0, 0, 0, 10}));
  EXPECT_EQ(read_request(Space::Discrete, 7, 1), (Bytes{2, 0, 7, 0, 1}));
  EXPECT_EQ(write_request(Space::Holding, 4, 0x04D2), (Bytes{6, 0, 4, 0x04, 0xD2}));
  EXPECT_EQ(write_request(Space::Coil, 1, 1), (Bytes{5, 0, 1, 0xFF, 0}));
  EXPECT_EQ(write_request(Space::Coil, 1, 0), (Bytes{5, 0, 1, 0, 0}));

  EXPECT_EQ(decode_read({3, 0, 4, 0, 2}, {3, 4, 0x04, 0xD2, 0xFF, 0xFE}), (std::vector<uint16_t>{1234, 0xFFFE}));
  EXPECT_EQ(decode_read({1, 0, 0, 0, 10}, {1, 2, 0b10000101, 0b10}), (std::vector<uint16_t>{1, 0, 1, 0, 0, 0, 0, 1, 0, 1}));
  EXPECT_NO_THROW(decode_write({6, 0, 4, 0x04, 0xD2}, {6, 0, 4, 0x04, 0xD2}));
  // Not the device's answer to this request: treated as none.
  EXPECT_THROW(decode_read({3, 0, 4, 0, 2}, {3, 2, 0, 1}), NoAnswer);
  EXPECT_THROW(decode_read({3, 0, 4, 0, 2}, {4, 4, 0, 1, 0, 2}), NoAnswer);
  EXPECT_THROW(decode_write({6, 0, 4, 0, 1}, {6, 0, 4, 0, 2}), NoAnswer);
}

TEST(RtuctlModbus, ExceptionsByName) {
  const std::pair<uint8_t, const char*> cases[] = {
      {1, "illegal function (exception 1)"}, {2, "illegal data address (exception 2)"},
      {3, "illegal data value (exception 3)"}, {4, "server device failure (exception 4)"},
      {11, "gateway target device failed to respond (exception 11)"}, {99, "unknown exception (exception 99)"},
  };
  for (const auto& [code, text] : cases) {
    try {
      decode_read({3, 0, 0, 0, 1}, {0x83, code});
      ADD_FAILURE() << int(code);
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  EXPECT_THROW(decode_write({5, 0, 0, 0xFF, 0}, {0x85, 2}), DeviceError);
}

TEST(RtuctlModbus, RtuAnswerLengthFromItsFirstBytes) {
  const std::pair<Bytes, size_t> cases[] = {
      {{1}, 0},          {{1, 3}, 0},    {{1, 3, 4}, 9},    {{1, 1, 2}, 7}, {{1, 0x83}, 5},
      {{1, 6}, 8},       {{1, 5, 0}, 8}, {{1, 16}, 8},      {{1, 15}, 8},
  };
  for (const auto& [got, len] : cases) EXPECT_EQ(rtu_answer_length(got), len) << to_hex(got);
}

TEST(RtuctlModbus, AsciiFrames) {
  const Bytes adu = {1, 3, 0, 4, 0, 2};
  const Bytes line = ascii_frame(adu);
  EXPECT_EQ(std::string(line.begin(), line.end()), ":010300040002F6\r\n");
  Bytes back;
  ASSERT_TRUE(ascii_unframe(line, back));
  EXPECT_EQ(back, adu);
  const char* bad[] = {":010300040002F7\r\n", "010300040002F6\r\n", ":010300040002F6\n", ":01030004000GF6\r\n", ":0\r\n"};
  for (const char* b : bad) EXPECT_FALSE(ascii_unframe(Bytes(b, b + std::strlen(b)), back)) << b;
}

}  // namespace
