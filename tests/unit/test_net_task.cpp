// The Modbus TCP and UDP answering paths of the network server.
#include <cstring>
#include <vector>

#include "common/modbus.h"
#include "common/modbus_slave.h"
#include "fixture.h"
#include "task/net_task.h"

namespace {

std::vector<u_char> read_hold_frame(uint16_t tid, uint16_t start, uint16_t qty, uint16_t mbap_len = 6) {
  return {static_cast<u_char>(tid >> 8), static_cast<u_char>(tid), 0, 0, static_cast<u_char>(mbap_len >> 8),
          static_cast<u_char>(mbap_len), 1, 3, static_cast<u_char>(start >> 8), static_cast<u_char>(start),
          static_cast<u_char>(qty >> 8), static_cast<u_char>(qty)};
}

class NetAnswer : public FirmwareTest {};

TEST_F(NetAnswer, EveryFrameOfAReadIsAnsweredWithItsOwnHeader) {
  write_hold(40001, 0x1234, 1);
  auto req = read_hold_frame(7, 0, 1);
  auto second = read_hold_frame(8, 0, 2);
  req.insert(req.end(), second.begin(), second.end());
  u_char ack[NET_BUF_SIZE];
  u_short n = make_modbus_ack(req.data(), ack, static_cast<u_short>(req.size()));
  ASSERT_EQ(n, 11 + 13);
  const u_char first[] = {0, 7, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
  EXPECT_EQ(std::memcmp(ack, first, sizeof first), 0);
  EXPECT_EQ(ack[11 + 1], 8);
  EXPECT_EQ(ack[11 + 5], 7);
}

TEST_F(NetAnswer, AnswersThatWouldNotFitAreDropped) {
  // Sixty-three 12-byte requests for 124 registers each fit in one read, but not their
  // 257-byte answers: only the first three are answered.
  std::vector<u_char> req;
  for (int i = 0; i < 63; ++i) {
    auto f = read_hold_frame(static_cast<uint16_t>(i), 0, 124);
    req.insert(req.end(), f.begin(), f.end());
  }
  u_char ack[NET_BUF_SIZE];
  u_short n = make_modbus_ack(req.data(), ack, static_cast<u_short>(req.size()));
  EXPECT_EQ(n, 3 * (6 + 251));
  EXPECT_EQ(ack[2 * 257 + 1], 2);
}

TEST_F(NetAnswer, IncompleteFramesAreNotHandedToTheEngine) {
  struct Case {
    std::vector<u_char> req;
    u_short want;
  } cases[] = {
      {read_hold_frame(1, 0, 1, 20), 0},                  // shorter than its MBAP length
      {read_hold_frame(1, 0, 1, 1), 0},                   // no function code in the frame
      {{0, 1, 0, 0, 0, 6, 1}, 0},                         // header only
  };
  for (auto& c : cases) {
    u_char ack[NET_BUF_SIZE];
    EXPECT_EQ(make_modbus_ack(c.req.data(), ack, static_cast<u_short>(c.req.size())), c.want);
  }
  // A good frame followed by a truncated one: the first is answered.
  auto req = read_hold_frame(1, 0, 1);
  req.insert(req.end(), {0, 2, 0, 0, 0, 6, 1, 3});
  u_char ack[NET_BUF_SIZE];
  EXPECT_EQ(make_modbus_ack(req.data(), ack, static_cast<u_short>(req.size())), 11);
}

TEST_F(NetAnswer, UdpAnswerCarriesItsCrc) {
  write_hold(40002, 0xBEEF, 1);
  u_char req[8] = {1, 3, 0, 1, 0, 1};
  u_short crc = CRC16(req, 6);
  req[6] = static_cast<u_char>(crc >> 8);
  req[7] = static_cast<u_char>(crc);
  u_char ack[NET_BUF_SIZE + 2];
  int n = cfg_udp_ack(req, ack, 8, 0);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(ack[3], 0xBE);
  EXPECT_EQ(CRC16(ack, static_cast<u_short>(n)), 0);
}

TEST_F(NetAnswer, ForwardedConfigurationIsNotMistakenForAnAnswer) {
  // Target 5: a CAN module's request; forwarded, not answered here.
  u_char tcp[NET_BUF_SIZE] = {0, 1, 0, 0, 0, 8, 1, 0x89, 5, 1, 1, 0, 0, 0};
  EXPECT_EQ(cfg_tcp_ack(tcp, 14, 0), NET_FORWARDED);
  // Target 0 over TCP goes to the engine, which refuses function 0x89.
  u_char tcp0[NET_BUF_SIZE] = {0, 1, 0, 0, 0, 8, 1, 0x89, 0, 1, 1, 0, 0, 0};
  int n = cfg_tcp_ack(tcp0, 14, 0);
  ASSERT_EQ(n, 9);
  EXPECT_EQ(tcp0[7], 0x89 | 0x80);
  EXPECT_EQ(tcp0[8], 1);
}

}  // namespace
