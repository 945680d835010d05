// The Modbus TCP and UDP answering paths of the network server.
#include <cstring>
#include <vector>

#include "map/register_image.h"
#include "common/modbus_slave.h"
#include "map/shared.h"
#include "drivers/can_driver.h"
#include "fixture.h"
#include "task/net_forward.h"
#include "task/net_task.h"

namespace {

std::vector<u_char> read_hold_frame(uint16_t tid, uint16_t start, uint16_t qty, uint16_t mbap_len = 6) {
  return {static_cast<u_char>(tid >> 8), static_cast<u_char>(tid), 0, 0, static_cast<u_char>(mbap_len >> 8),
          static_cast<u_char>(mbap_len), 1, 3, static_cast<u_char>(start >> 8), static_cast<u_char>(start),
          static_cast<u_char>(qty >> 8), static_cast<u_char>(qty)};
}

class NetAnswer : public FirmwareTest {
 protected:
  CfgSession session_;
  void SetUp() override {
    FirmwareTest::SetUp();
    FcReply m;
    for (uint8_t src = 1; src <= 5; ++src)
      while (fc_reply_box(src)->take(m)) {
      }
  }
  // What port's requester, waiting for exchange ticket of the UDP request dgram, would send
  // from the replies in its mailbox: the length, -1 for nothing.
  static int reply_of(int port, const u_char* dgram, uint32_t ticket, u_char* out) {
    NetForward f;
    net_forward_hold(f, ticket, dgram, 2, 0);
    FcReply m;
    int n = -1;
    while (n < 0 && fc_reply_box(static_cast<uint8_t>(port + 1))->take(m)) n = net_forward_reply(f, m, out, US_NET_TX_BUF_SIZE);
    return n;
  }
};

TEST_F(NetAnswer, EveryFrameOfAReadIsAnsweredWithItsOwnHeader) {
  write_hold(40001, 0x1234, 1);
  auto req = read_hold_frame(7, 0, 1);
  auto second = read_hold_frame(8, 0, 2);
  req.insert(req.end(), second.begin(), second.end());
  u_char ack[NET_BUF_SIZE];
  u_short n = make_modbus_ack(session_, req.data(), ack, static_cast<u_short>(req.size()));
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
  u_short n = make_modbus_ack(session_, req.data(), ack, static_cast<u_short>(req.size()));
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
    EXPECT_EQ(make_modbus_ack(session_, c.req.data(), ack, static_cast<u_short>(c.req.size())), c.want);
  }
  // A good frame followed by a truncated one: the first is answered.
  auto req = read_hold_frame(1, 0, 1);
  req.insert(req.end(), {0, 2, 0, 0, 0, 6, 1, 3});
  u_char ack[NET_BUF_SIZE];
  EXPECT_EQ(make_modbus_ack(session_, req.data(), ack, static_cast<u_short>(req.size())), 11);
}

TEST_F(NetAnswer, UdpAnswerCarriesItsCrc) {
  write_hold(40002, 0xBEEF, 1);
  u_char req[8] = {1, 3, 0, 1, 0, 1};
  u_short crc = CRC16(req, 6);
  req[6] = static_cast<u_char>(crc >> 8);
  req[7] = static_cast<u_char>(crc);
  u_char ack[NET_BUF_SIZE + 2];
  int n = cfg_udp_ack(session_, req, ack, 8, 0);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(ack[3], 0xBE);
  EXPECT_EQ(CRC16(ack, static_cast<u_short>(n)), 0);
}

TEST_F(NetAnswer, ForwardedConfigurationIsNotMistakenForAnAnswer) {
  // Target 5: a CAN module's request; forwarded, not answered here.
  u_char tcp[NET_BUF_SIZE] = {0, 1, 0, 0, 0, 8, 1, 0x89, 5, 1, 1, 0, 0, 0};
  EXPECT_EQ(cfg_tcp_ack(session_, tcp, 14, 0), NET_FORWARDED);
  // Target 0 over TCP goes to the engine, which refuses function 0x89.
  u_char tcp0[NET_BUF_SIZE] = {0, 1, 0, 0, 0, 8, 1, 0x89, 0, 1, 1, 0, 0, 0};
  int n = cfg_tcp_ack(session_, tcp0, 14, 0);
  ASSERT_EQ(n, 9);
  EXPECT_EQ(tcp0[7], 0x89 | 0x80);
  EXPECT_EQ(tcp0[8], 1);
}

TEST_F(NetAnswer, EveryFrameOfASegmentGoesWhereItsOwnFunctionSays) {
  // A settings read (target 254) and a holding-register read whose start address has a
  // high byte in 1..253: neither order may take the read for a frame to forward.
  write_hold(44322, 0x4242, 1);
  const std::vector<u_char> cfg = {0, 1, 0, 0, 0, 8, 1, 0x89, 0xfe, 1, 1, 0, 0x40, 0x10};
  const auto rd = read_hold_frame(2, 0x10e1, 1);
  for (bool cfg_first : {true, false}) {
    std::vector<u_char> seg = cfg_first ? cfg : rd;
    const auto& second = cfg_first ? rd : cfg;
    seg.insert(seg.end(), second.begin(), second.end());
    u_char buf[NET_BUF_SIZE] = {};
    std::memcpy(buf, seg.data(), seg.size());
    int n = cfg_first ? cfg_tcp_ack(session_, buf, static_cast<u_short>(seg.size()), 0)
                      : make_modbus_ack(session_, seg.data(), buf, static_cast<u_short>(seg.size()));
    ASSERT_EQ(n, (6 + 8 + 16) + 11) << cfg_first;
    const u_char* cfg_ans = cfg_first ? buf : buf + 11;
    const u_char* rd_ans = cfg_first ? buf + 30 : buf;
    EXPECT_EQ(cfg_ans[1], 1);
    EXPECT_EQ(cfg_ans[7], 0x89) << "answered by the configuration service, not refused";
    EXPECT_EQ(rd_ans[1], 2);
    EXPECT_EQ(rd_ans[9], 0x42);
  }
}

TEST_F(NetAnswer, AFrameForAModuleIsForwardedFromItsOwnStart) {
  u_char buf[NET_BUF_SIZE] = {};
  const auto rd = read_hold_frame(3, 0, 1);
  const u_char fwd[] = {0, 4, 0, 0, 0, 8, 1, 0x89, 5, 1, 1, 0, 0, 0x10};
  std::memcpy(buf, rd.data(), rd.size());
  std::memcpy(buf + rd.size(), fwd, sizeof fwd);
  uint32_t ticket = 0;
  ASSERT_EQ(cfg_tcp_ack(session_, buf, static_cast<u_short>(rd.size() + sizeof fwd), 0, &ticket), NET_FORWARDED);
  EXPECT_NE(ticket, 0u);
  EXPECT_EQ(std::memcmp(us_net_tx_buf, fwd, sizeof fwd), 0);
  EXPECT_EQ(fc_buf.recv_num, sizeof fwd - 8);
  EXPECT_EQ(fc_buf.salve_id, 5);
  EXPECT_EQ(buf[1], 3) << "the read before it keeps its answer";
}

TEST_F(NetAnswer, ATakenExchangeNeverReadsAnotherRequestAsItsReply) {
  // Port 0 forwards, port 1 forwards over it; port 0's wait ends at once and its time-out
  // leaves port 1's exchange pending, so port 1 is not told that a reply came in.
  const u_char a[] = {1, 0x89, 5, 1, 1, 0, 0, 0x10, 0, 0};
  const u_char b[] = {1, 0x89, 6, 1, 1, 0, 0, 0x10, 0, 0};
  int ta = cfg_udp_exter_ack(a, sizeof a, 0);
  int tb = cfg_udp_exter_ack(b, sizeof b, 1);
  ASSERT_GT(ta, 0);
  ASSERT_GT(tb, 0);
  EXPECT_EQ(cfg_timeout(99, static_cast<uint32_t>(ta)), 1);
  EXPECT_EQ(ld(fc_buf.state), 1) << "port 1's request is still pending";
  u_char out[US_NET_TX_BUF_SIZE];
  EXPECT_EQ(reply_of(0, a, static_cast<uint32_t>(ta), out), -1);
  EXPECT_EQ(reply_of(1, b, static_cast<uint32_t>(tb), out), -1) << "no reply yet";
  EXPECT_EQ(cfg_timeout(2, static_cast<uint32_t>(tb)), 1);
  EXPECT_EQ(ld(fc_buf.state), 0);

  // The CAN link's reply for the exchange that holds the record reaches its requester.
  int tc = cfg_udp_exter_ack(b, sizeof b, 1);
  const u_char reply[] = {1, 0x89, 6, 1, 1, 0, 0, 2, 0xab, 0xcd};
  FcRequest r;
  u_char req[US_NET_TX_BUF_SIZE];
  ASSERT_EQ(fc_exchange_take(&r, req, sizeof req), 1);
  ASSERT_EQ(fc_exchange_answer(r, reply, sizeof reply), 1);
  FcReply got;
  EXPECT_EQ(cfg_timeout(99, static_cast<uint32_t>(tc), &got), 0);
  ASSERT_EQ(got.len, static_cast<int>(sizeof reply));
  EXPECT_EQ(got.data[9], 0xcd);
}

}  // namespace
