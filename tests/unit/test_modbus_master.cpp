// Master requests and answer checks of the extension modules, serial and CAN.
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
  out.resize(modbus_command(&e, out.data()));
  return out;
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

TEST_F(MasterTest, SaveChecksFunctionAndByteCount) {
  struct Case {
    IOMConfig e;
    Bytes answer;  // no checksum
    uint16_t status;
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
  };
  for (const Case& c : cases) EXPECT_EQ(modbus_save(&c.e, c.answer.data(), static_cast<int>(c.answer.size())), c.status);
  EXPECT_EQ(read_hold(100, 0), 11);
  EXPECT_EQ(read_hold(101, 0), 22);
  EXPECT_EQ(read_coil(0, 0), 1);
  EXPECT_EQ(read_coil(1, 0), 0);
  EXPECT_EQ(read_coil(2, 0), 1);
  EXPECT_EQ(read_coil(9, 0), 1);
  EXPECT_EQ(read_input(5, 0), 0);

  IOMConfig e = entry(4, 7, 0, 2);
  const uint8_t payload[] = {0, 9, 0, 8};
  EXPECT_EQ(fc_modbus_save(&e, payload, 3), 1) << "a short CAN payload stores nothing";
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
