/*
 * Hands whole Modbus requests, without a checksum, to modbus_data and compares the bytes that come
 * back, then reads coils and registers directly to see what a request has changed. Both ways reach
 * the same register image, so values planted before a request must show in its answer. The frame
 * checks at the end need no image: they run the CRC, LRC and ASCII conversions on one read
 * request.
 */
#include <string>
#include <vector>

#include "common/modbus_slave.h"
#include "fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ModbusSlave : public FirmwareTest {
 protected:
  // modbus_data is not told how large out is, so a request used here must not lead to an answer
  // above 256 bytes.
  Bytes answer(const Bytes& req) {
    uint8_t out[256];
    u_short n = modbus_data(req.data(), static_cast<u_short>(req.size()), out);
    return Bytes(out, out + n);
  }
};

struct Case {
  const char* what;
  Bytes request;
  Bytes expected;
};

TEST_F(ModbusSlave, AnswersEveryFunctionWithTheDeviceLimits) {
  for (u_short i = 0; i < 16; ++i) write_coil(i, i == 0 || i == 8, 0);
  write_coil(4095, 1, 0);
  write_state(3, 1, 0);
  write_hold(9998, 0xBEEF, 0);
  write_input(4095, 0x1234, 0);
  // A refusal returns the function code with its top bit set, then 2 for a bad address, quantity
  // or data, or 1 for an unknown function. Function 0x89 has that bit already and comes back
  // unchanged.
  const Case cases[] = {
      {"coil 4095", {1, 1, 0x0F, 0xFF, 0, 1}, {1, 1, 1, 1}},
      {"coils past 4095", {1, 1, 0x0F, 0xFF, 0, 2}, {1, 0x81, 2}},
      {"quantity 0", {7, 1, 0, 0, 0, 0}, {7, 1, 0}},
      {"Q = 9 packs the ninth coil in bit 0", {1, 1, 0, 0, 0, 9}, {1, 1, 2, 0x01, 0x01}},
      {"1999 coils", {1, 1, 0, 0, 0x07, 0xCF}, {}},
      {"2000 coils", {1, 1, 0, 0, 0x07, 0xD0}, {1, 0x81, 2}},
      {"discrete input 4", {1, 2, 0, 0, 0, 8}, {1, 2, 1, 0x08}},
      {"holding 9998", {1, 3, 0x27, 0x0E, 0, 1}, {1, 3, 2, 0xBE, 0xEF}},
      {"holding 9999", {1, 3, 0x27, 0x0F, 0, 1}, {1, 0x83, 2}},
      {"124 registers", {1, 3, 0, 0, 0, 124}, {}},
      {"125 registers", {1, 3, 0, 0, 0, 125}, {1, 0x83, 2}},
      {"input 4095", {1, 4, 0x0F, 0xFF, 0, 1}, {1, 4, 2, 0x12, 0x34}},
      {"input 4096", {1, 4, 0x10, 0x00, 0, 1}, {1, 0x84, 2}},
      {"coil value 0x1234", {1, 5, 0, 20, 0x12, 0x34}, {1, 0x85, 2}},
      {"single coil 4095", {1, 5, 0x0F, 0xFF, 0xFF, 0}, {1, 5, 0x0F, 0xFF, 0xFF, 0}},
      {"single register 9999", {1, 6, 0x27, 0x0F, 0, 1}, {1, 0x86, 2}},
      {"coils to 4094", {1, 15, 0x0F, 0xFE, 0, 1, 1, 1}, {1, 15, 0x0F, 0xFE, 0, 1}},
      {"coil 4095 by function 15", {1, 15, 0x0F, 0xFF, 0, 1, 1, 1}, {1, 0x8F, 2}},
      {"1969 coils", {1, 15, 0, 0, 0x07, 0xB1, 0}, {1, 0x8F, 2}},
      {"123 registers", {1, 16, 0, 0, 0, 124, 248}, {1, 0x90, 2}},
      {"registers past 9998", {1, 16, 0x27, 0x0E, 0, 2, 4, 0, 1, 0, 2}, {1, 0x90, 2}},
      {"register data missing", {1, 16, 0, 10, 0, 2, 4, 0, 1}, {1, 0x90, 2}},
      {"coil data missing", {1, 15, 0, 10, 0, 9, 2, 0xFF}, {1, 0x8F, 2}},
      {"function 7", {1, 7, 0, 0, 0, 0}, {1, 0x87, 1}},
      {"function 0x41", {1, 0x41, 0, 0, 0, 0}, {1, 0xC1, 1}},
      {"function 0x89", {1, 0x89, 0xFE, 1, 0, 0, 0, 0}, {1, 0x89, 1}},
      {"function 0", {1, 0}, {1, 0x80, 1}},
      {"short read", {1, 3, 0}, {1, 0x83, 2}},
  };
  for (const auto& c : cases) {
    Bytes got = answer(c.request);
    // An empty expectation checks the length alone: 1999 coils need (1999 + 7) / 8 = 250 bytes and
    // 124 registers 248, after three header bytes.
    if (c.expected.empty())
      EXPECT_EQ(got.size(), c.request[1] == 1 ? 3u + 250 : 3u + 248) << c.what;
    else
      EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST_F(ModbusSlave, WritesReachTheImageAndRefusedOnesDoNot) {
  answer({1, 5, 0, 20, 0x12, 0x34});
  EXPECT_EQ(read_coil(20, 0), 0);
  answer({1, 5, 0, 20, 0xFF, 0x00});
  EXPECT_EQ(read_coil(20, 0), 1);
  answer({1, 6, 0, 7, 0xAB, 0xCD});
  EXPECT_EQ(read_hold(7, 0), 0xABCD);
  // Bits are taken lowest first: 0b10100101 fills coils 30 to 37 and 0b10 sets coil 39.
  EXPECT_EQ(answer({1, 15, 0, 30, 0, 10, 2, 0b10100101, 0b10}), Bytes({1, 15, 0, 30, 0, 10}));
  const int want[10] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
  for (int j = 0; j < 10; ++j) EXPECT_EQ(read_coil(30 + j, 0), want[j]) << j;
  EXPECT_EQ(answer({1, 16, 0x27, 0x0D, 0, 2, 4, 0x11, 0x22, 0x33, 0x44}), Bytes({1, 16, 0x27, 0x0D, 0, 2}));
  EXPECT_EQ(read_hold(9997, 0), 0x1122);
  EXPECT_EQ(read_hold(9998, 0), 0x3344);
  answer({1, 16, 0, 100, 0, 2, 4, 0, 1});  // data for one register only
  // The data for register 100 did arrive, yet nothing is written, as the request is refused whole.
  EXPECT_EQ(read_hold(100, 0), 0);
}

TEST(FrameChecks, CrcAndLrcVectors) {
  const uint8_t req[8] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
  EXPECT_EQ(CRC16(req, 6), 0x840A);
  // Run over a frame with its CRC sent high byte first, the check gives 0; the swapped order below
  // does not.
  EXPECT_EQ(CRC16(req, 8), 0);
  EXPECT_EQ(CRC16(req, 0), 0xFFFF);
  const uint8_t swapped[8] = {1, 3, 0, 0, 0, 1, 0x0A, 0x84};
  EXPECT_NE(CRC16(swapped, 8), 0);
  // The bytes add up to 5, and 0x100 - 5 is 0xFB.
  EXPECT_EQ(LRC(req, 6), 0xFB);
  const uint8_t with_lrc[7] = {1, 3, 0, 0, 0, 1, 0xFB};
  EXPECT_EQ(LRC(with_lrc, 7), 0);
}

TEST(FrameChecks, AsciiConversions) {
  const uint8_t bin[7] = {1, 3, 0, 0, 0, 1, 0xFB};
  uint8_t asc[32];
  u_short n = modbus_hex_asc(bin, asc, 7);
  EXPECT_EQ(std::string(asc, asc + n), ":010300000001FB\r\n");
  for (const char* frame : {":010300000001FB\r\n", ":010300000001fb\r\n"}) {
    uint8_t buf[32];
    std::string f = frame;
    std::copy(f.begin(), f.end(), buf);
    // The conversion works in place, so buf holds the seven binary bytes afterwards.
    ASSERT_EQ(modbus_asc_hex(buf, static_cast<u_short>(f.size())), 7) << frame;
    EXPECT_EQ(Bytes(buf, buf + 7), Bytes(bin, bin + 7)) << frame;
  }
  // A character that is no hex digit counts as 0, so G1 gives 0x01 and 1z gives 0x10.
  const struct {
    const char* two;
    u_short value;
  } hex[] = {{"00", 0}, {"FF", 255}, {"a5", 0xA5}, {"G1", 0x01}, {"1z", 0x10}};
  for (const auto& h : hex) EXPECT_EQ(sx2toi(reinterpret_cast<const u_char*>(h.two)), h.value) << h.two;
  u_char two[2];
  itosx2(0xAB, two);
  EXPECT_EQ(std::string(two, two + 2), "AB");
}

}  // namespace
