// Master requests and answer checks of the extension modules, serial and CAN.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "common/modbus_frame.h"
#include "common/modbus_master.h"
#include "common/modbus_slave.h"
#include "fixture.h"
#include "map/register_image.h"
#include "task/usart_task.h"

namespace {

using Bytes = std::vector<uint8_t>;

class MasterTest : public FirmwareTest {};

IOMConfig entry(uint8_t fn, uint16_t d, uint16_t s, uint16_t n) {
  IOMConfig e{};
  e.module_type = 161;
  e.module_address = 7;
  e.signal_type = fn;
  e.d_address = d;
  e.s_address = s;
  e.reg_num = n;
  return e;
}

Bytes request(const IOMConfig& e) {
  Bytes out(MODBUS_REQ_MAX);
  out.resize(modbus_command(&e, out));
  return out;
}

// A builder's output in a buffer of cap bytes with a guard region behind it; n is -1 when
// the guard region was written.
struct Built {
  int n;
  Bytes out;
};
template <class Build>
Built built(Build build, size_t cap) {
  Bytes buf(cap + 32, 0xA5);
  int n = build(std::span<uint8_t>(buf.data(), cap));
  const auto guard = buf.begin() + static_cast<long>(cap);
  if (!std::all_of(guard, buf.end(), [](uint8_t b) { return b == 0xA5; })) return {-1, {}};
  return {n, Bytes(buf.begin(), buf.begin() + std::max(n, 0))};
}

Bytes with_crc(Bytes f) {
  u_short c = CRC16(f.data(), static_cast<u_short>(f.size()));
  f.push_back(static_cast<uint8_t>(c >> 8));
  f.push_back(static_cast<uint8_t>(c));
  return f;
}

TEST_F(MasterTest, Requests) {
  const uint16_t coils[9] = {1, 0, 1, 0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) write_coil(static_cast<u_short>(i), coils[i], 0);
  write_hold(20, 0x1234, 0);
  write_hold(21, 0xABCD, 0);
  struct Case {
    IOMConfig e;
    Bytes want;
  };
  const Case cases[] = {
      {entry(15, 0, 0x10, 9), {7, 15, 0, 0x10, 0, 9, 2, 0x05, 0x01}},
      {entry(5, 0, 3, 1), {7, 5, 0, 3, 0xFF, 0x00}},
      {entry(5, 1, 3, 1), {7, 5, 0, 3, 0x00, 0x00}},
      {entry(6, 20, 4, 1), {7, 6, 0, 4, 0x12, 0x34}},
      {entry(16, 20, 0x100, 2), {7, 16, 1, 0, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}},
      {entry(0x93, 20, 0, 1), {7, 0x93, 0, 0, 0, 1, 2, 0x12, 0x34}},
      {entry(3, 0, 0x0102, 10), {7, 3, 1, 2, 0, 10}},
      {entry(0x85, 0, 0, 1), {7, 0x85, 0, 0, 0, 1}},
      {entry(7, 0, 0, 1), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.e), c.want) << int(c.e.signal_type);

  uint8_t out[MODBUS_REQ_MAX];
  IOMConfig e6 = entry(6, 20, 4, 1);
  EXPECT_EQ(fc_modbus_command(&e6, out), 0) << "CAN function 6: no request";
  IOMConfig e15 = entry(15, 0, 0x10, 9);
  ASSERT_EQ(fc_modbus_command(&e15, out), 6);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{15, 0, 0x10, 9, 0x05, 0x01}));
}

TEST_F(MasterTest, EveryBuilderStaysInsideItsBufferWhateverTheEntry) {
  // Lengths in the buffers the tasks give (0: refused): the serial request buffer, the CAN
  // transmit buffer less its CRC. Each builder also fits a request into exactly its own
  // length, refuses one byte less, and writes nothing past the buffer either way.
  constexpr size_t CAN_ROOM = 510;
  struct Case {
    uint8_t fn;
    uint16_t count;
    int serial, can;
  };
  const Case cases[] = {
      {3, 0, 0, 0},          {3, 125, 6, 4},       {3, 126, 0, 0},        {0x85, 126, 0, 0},
      {1, 255, 6, 4},        {1, 256, 6, 0},       {1, 2000, 6, 0},       {2, 2001, 0, 0},
      {16, 120, 247, 244},   {16, 121, 0, 246},    {16, 123, 0, 250},     {16, 124, 0, 0},
      {16, 257, 0, 0},       {16, 0xFFFF, 0, 0},   {0x9F, 121, 0, 246},   {0x90, 0xFFFF, 0, 0},
      {15, 255, 39, 36},     {15, 1920, 247, 0},   {15, 1921, 0, 0},      {15, 1969, 0, 0},
      {15, 4097, 0, 0},      {15, 0, 0, 0},        {5, 0xFFFF, 6, 0},     {6, 0, 6, 0},
  };
  for (const Case& c : cases) {
    const IOMConfig e = entry(c.fn, 0, 0, c.count);
    const std::string what = std::to_string(c.fn) + " x " + std::to_string(c.count);
    auto serial = [&](std::span<uint8_t> out) { return modbus_command(&e, out); };
    auto can = [&](std::span<uint8_t> out) { return fc_modbus_command(&e, out); };
    auto rtu = [&](std::span<uint8_t> out) { return rtu_master_tx(out, &e); };
    auto asc = [&](std::span<uint8_t> out) { return us_asc_master_tx(out, &e); };
    auto check = [&](auto build, size_t room, int want, const char* builder) {
      const Built b = built(build, room);
      EXPECT_EQ(b.n, want) << builder << " " << what;
      if (want <= 0) return b;
      EXPECT_EQ(built(build, want).n, want) << builder << " " << what << " in exactly its length";
      EXPECT_EQ(built(build, want - 1).n, 0) << builder << " " << what << " one byte short";
      return b;
    };
    const Built s = check(serial, MODBUS_REQ_MAX, c.serial, "serial");
    if (s.n > 0 && modbus_is_multiple_write(c.fn)) {
      EXPECT_EQ(s.out[6], s.n - 7) << what << ": byte count";
    }
    const Built k = check(can, CAN_ROOM, c.can, "CAN");
    if (k.n > 0) {
      EXPECT_EQ(k.out[3], c.count) << what << ": CAN count";
    }
    check(rtu, US_BUF_SIZE, c.serial ? c.serial + 2 : 0, "RTU");
    check(asc, US_BUF_SIZE, c.serial ? 2 * (c.serial + 1) + 3 : 0, "ASCII");
  }
}

TEST_F(MasterTest, LocalElementsPastTheIndexSpaceAreSkippedNotWrapped) {
  write_hold(0, 0x1234, 0);
  write_coil(0, 1, 0);
  write_coil(1, 1, 0);
  EXPECT_EQ(request(entry(16, 0xFFFF, 0, 2)), (Bytes{7, 16, 0, 0, 0, 2, 4, 0, 0, 0, 0}));
  EXPECT_EQ(request(entry(15, 0xFFFF, 0, 3)), (Bytes{7, 15, 0, 0, 0, 3, 1, 0}));
  IOMConfig regs = entry(3, 0xFFFF, 0, 2);
  const Bytes answer = {7, 3, 4, 0, 11, 0, 22};
  EXPECT_EQ(modbus_save(&regs, answer.data(), static_cast<int>(answer.size())), 0);
  IOMConfig bits = entry(1, 0xFFFE, 0, 4);
  const uint8_t payload[] = {0};
  EXPECT_EQ(fc_modbus_save(&bits, payload, 1), 0);
  EXPECT_EQ(read_hold(0, 0), 0x1234);
  EXPECT_EQ(read_coil(0, 0), 1);
  EXPECT_EQ(read_coil(1, 0), 1);
}

TEST_F(MasterTest, SaveChecksFunctionAndByteCount) {
  struct Case {
    IOMConfig e;
    Bytes answer;  // no checksum
    uint16_t status;
  };
  // An answer of bc data bytes, all set.
  auto full = [](uint8_t fn, uint8_t bc) {
    Bytes a(3 + bc, 0xFF);
    a[0] = 7;
    a[1] = fn;
    a[2] = bc;
    return a;
  };
  const Case cases[] = {
      {entry(3, 100, 0, 2), {7, 3, 4, 0, 11, 0, 22}, 0},
      {entry(3, 100, 0, 2), {7, 3, 5, 0, 11, 0, 22, 0}, 1},  // a count that is not twice the registers
      {entry(3, 100, 0, 2), {7, 3, 4, 0, 11}, 1},            // shorter than its count
      {entry(1, 0, 0, 10), {7, 1, 1, 0xFF}, 1},              // 10 coils need 2 bytes
      {entry(1, 0, 0, 10), {7, 1, 2, 0x05, 0x02}, 0},
      {entry(4, 5, 0, 1), {7, 0x84, 2}, 1},                  // an exception stores nothing
      {entry(16, 0, 0, 2), {7, 16, 0, 0, 0, 2}, 0},
      {entry(6, 0, 0, 1), {7, 6, 0, 0, 0, 1}, 1},
      {entry(3, 200, 0, 0), {7, 3, 0}, 1},                   // no count at all
      {entry(3, 200, 0, 126), full(3, 252), 1},              // more registers than a read carries
      {entry(1, 200, 0, 2001), full(1, 251), 1},             // more bits than a read carries
  };
  for (const Case& c : cases) EXPECT_EQ(modbus_save(&c.e, c.answer.data(), static_cast<int>(c.answer.size())), c.status);
  EXPECT_EQ(read_hold(100, 0), 11);
  EXPECT_EQ(read_hold(101, 0), 22);
  EXPECT_EQ(read_coil(0, 0), 1);
  EXPECT_EQ(read_coil(1, 0), 0);
  EXPECT_EQ(read_coil(2, 0), 1);
  EXPECT_EQ(read_coil(9, 0), 1);
  EXPECT_EQ(read_input(5, 0), 0);
  EXPECT_EQ(read_hold(200, 0), 0);
  EXPECT_EQ(read_coil(200, 0), 0);

  IOMConfig e = entry(4, 7, 0, 2);
  const uint8_t payload[] = {0, 9, 0, 8};
  EXPECT_EQ(fc_modbus_save(&e, payload, 3), 1) << "a short CAN payload stores nothing";
  const uint8_t bits[40] = {0xFF};
  IOMConfig many = entry(2, 300, 0, 256);
  EXPECT_EQ(fc_modbus_save(&many, bits, sizeof bits), 1) << "a count no CAN request carries";
  EXPECT_EQ(read_state(300, 0), 0);
  EXPECT_EQ(read_input(7, 0), 0);
  EXPECT_EQ(fc_modbus_save(&e, payload, 4), 0);
  EXPECT_EQ(read_input(8, 0), 8);
}

TEST_F(MasterTest, RtuAnswerCut) {
  const Bytes req = request(entry(3, 0, 0, 2));
  struct Case {
    const char* what;
    Bytes buf;
    int want;
  };
  const Bytes good = with_crc({7, 3, 4, 0, 1, 0, 2});
  Bytes bad_crc = good;
  bad_crc.back() ^= 1;
  const Case cases[] = {
      {"answer", good, 9},
      {"first part", Bytes(good.begin(), good.begin() + 6), FRAME_MORE},
      {"bad CRC", bad_crc, FRAME_DROP},
      {"another station", with_crc({8, 3, 4, 0, 1, 0, 2}), FRAME_DROP},
      {"exception", with_crc({7, 0x83, 2}), MASTER_REFUSED},
      {"short answer", with_crc({7, 3, 2, 0, 1}), MASTER_REFUSED},
      {"long answer", with_crc({7, 3, 6, 0, 1, 0, 2, 0, 3}), MASTER_REFUSED},
      {"other function", with_crc({7, 4, 4, 0, 1, 0, 2}), FRAME_DROP},
  };
  for (const Case& c : cases) EXPECT_EQ(rtu_master_cut(req.data(), c.buf.data(), static_cast<int>(c.buf.size())), c.want) << c.what;

  const Bytes wreq = request(entry(16, 0, 5, 2));
  const Bytes echo = with_crc({7, 16, 0, 5, 0, 2});
  EXPECT_EQ(rtu_master_cut(wreq.data(), echo.data(), 8), 8);
  const Bytes wrong = with_crc({7, 16, 0, 6, 0, 2});
  EXPECT_EQ(rtu_master_cut(wreq.data(), wrong.data(), 8), MASTER_REFUSED) << "an echo of another address";
}

TEST_F(MasterTest, AsciiAnswerCut) {
  const Bytes req = request(entry(3, 0, 0, 4));
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {":0703080B0016002100 2C80\r\n", FRAME_DROP},
      {":0703080000000000000000EE\r\n", 12},
      {":0703080000000000000000EF\r\n", FRAME_DROP},
      {":0703080000000000000000", FRAME_MORE},
      {":07830274\r\n", MASTER_REFUSED},
  };
  for (const Case& c : cases) {
    Bytes buf(c.text.begin(), c.text.end());
    EXPECT_EQ(asc_master_cut(req.data(), buf.data(), static_cast<int>(buf.size())), c.want) << c.text;
  }
  uint8_t out[512];
  IOMConfig e = entry(3, 0, 0, 4);
  int n = us_asc_master_tx(out, &e);
  EXPECT_EQ(std::string(out, out + n), ":070300000004F2\r\n");
  n = rtu_master_tx(out, &e);
  EXPECT_EQ(Bytes(out, out + n), with_crc({7, 3, 0, 0, 0, 4}));
  IOMConfig none = entry(7, 0, 0, 1);
  EXPECT_EQ(us_asc_master_tx(out, &none), 0) << "no request, not even a lone LRC";
}

}  // namespace
