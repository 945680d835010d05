// The network server of a port as it runs: Modbus TCP and DNP3 connections are socket
// pairs whose server ends sit in the services' slots; each step of the server's loop reads,
// answers and sends as in production.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "map/register_image.h"
#include "common/modbus_slave.h"

#include "map/shared.h"
#include "drivers/can_driver.h"
#include "fixture.h"
#include "dnp3/dnptarg.h"
#include "drivers/net_driver.h"
#include "map/para_map.h"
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
  void SetUp() override {
    FirmwareTest::SetUp();
    st(SYS_PARA_ADDR->net[0].station, 1);
    net_refresh_in_force(0);
    FcReply m;
    for (uint8_t src = 1; src <= 5; ++src)
      while (fc_reply_box(src)->take(m)) {
      }
    srv_ = std::make_unique<NetServer>(0);
    ASSERT_EQ(srv_->open(), 0);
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
  void TearDown() override {
    srv_.reset();
    for (int fd : peers_) close(fd);
    FirmwareTest::TearDown();
  }

  // A new connection of svc: the server end in a slot, the client end returned.
  int connect(TcpService& svc, int* server_end = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_GE(svc.adopt(sv[1]), 0);
    peers_.push_back(sv[0]);
    if (server_end) *server_end = sv[1];
    return sv[0];
  }
  // Whatever the server sent to client c so far.
  static std::vector<u_char> received(int c) {
    std::vector<u_char> out;
    u_char buf[4096];
    for (ssize_t n; (n = recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
  }
  // One write from client c, one step of the server, and its answer.
  std::vector<u_char> exchange(int c, const std::vector<u_char>& req) {
    EXPECT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    srv_->step(0);
    return received(c);
  }

  std::unique_ptr<NetServer> srv_;
  std::vector<int> peers_;
};

TEST_F(NetAnswer, EveryFrameOfAReadIsAnsweredWithItsOwnHeader) {
  write_hold(40001, 0x1234, 1);
  auto req = read_hold_frame(7, 0, 1);
  auto second = read_hold_frame(8, 0, 2);
  req.insert(req.end(), second.begin(), second.end());
  const int c = connect(srv_->modbus().service());
  const auto ack = exchange(c, req);
  ASSERT_EQ(ack.size(), 11u + 13u);
  const u_char first[] = {0, 7, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
  EXPECT_EQ(std::memcmp(ack.data(), first, sizeof first), 0);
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
  const auto ack = exchange(connect(srv_->modbus().service()), req);
  ASSERT_EQ(ack.size(), 3u * (6 + 251));
  EXPECT_EQ(ack[2 * 257 + 1], 2);
}

TEST_F(NetAnswer, IncompleteFramesAreNotHandedToTheEngine) {
  struct Case {
    std::vector<u_char> req;
    size_t want;
  } cases[] = {
      {read_hold_frame(1, 0, 1, 20), 0},                  // shorter than its MBAP length
      {read_hold_frame(1, 0, 1, 1), 0},                   // no function code in the frame
      {{0, 1, 0, 0, 0, 6, 1}, 0},                         // header only
  };
  const int c = connect(srv_->modbus().service());
  for (auto& c_ : cases) EXPECT_EQ(exchange(c, c_.req).size(), c_.want);
  // A good frame followed by a truncated one: the first is answered.
  auto req = read_hold_frame(1, 0, 1);
  req.insert(req.end(), {0, 2, 0, 0, 0, 6, 1, 3});
  EXPECT_EQ(exchange(c, req).size(), 11u);
  EXPECT_TRUE(srv_->modbus().service().open_at(0)) << "nothing of this closes the connection";
}

// A link header from a to b (addresses low byte first); the server takes any chunk that
// starts with 05 64, and the routes need only the addresses.
std::vector<u_char> link_frame(uint8_t ctrl, uint16_t to, uint16_t from) {
  return {0x05, 0x64, 5, ctrl, static_cast<u_char>(to), static_cast<u_char>(to >> 8), static_cast<u_char>(from),
          static_cast<u_char>(from >> 8), 0x12, 0x34};
}

TEST_F(NetAnswer, AFrameForAClosedDnp3ConnectionNeverReachesTheOneThatTookItsDescriptor) {
  st(SDNP_CHNL0_ADDR->port, 1);  // the channel on Ethernet port 0
  sdnp_route_clear(0);
  TcpService& dnp = srv_->dnp().service();
  const auto poll = link_frame(0xC4, 10, 1);  // master 1 to outstation 10
  const auto resp = link_frame(0x44, 1, 10);
  int old_fd = -1;
  const int old_peer = connect(dnp, &old_fd);
  EXPECT_TRUE(exchange(old_peer, poll).empty());
  const int stale = sdnp_route_find(0, 1, 10);
  ASSERT_GT(stale, 0) << "the route names the connection";

  // The master goes: its routes are gone before the server closes its end.
  close(old_peer);
  peers_.pop_back();
  srv_->step(0);
  EXPECT_EQ(sdnp_route_find(0, 1, 10), -1);
  int new_fd = -1;
  const int new_peer = connect(dnp, &new_fd);
  ASSERT_EQ(new_fd, old_fd) << "the new connection has the old descriptor number";
  EXPECT_NE(dnp.link_id(dnp.slot_of_fd(new_fd)), stale);

  // The DNP3 task looked the route up just before the close: its frame comes late.
  ASSERT_TRUE(sdnp_tcp_send(0, stale, resp.data(), static_cast<uint16_t>(resp.size()), false));
  srv_->step(0);
  EXPECT_TRUE(received(new_peer).empty()) << "no frame of the closed connection";

  // Once the master spoke on the new connection, the DNP3 task's frames go there.
  EXPECT_TRUE(exchange(new_peer, poll).empty());
  EXPECT_TRUE(dnptarg_transmit(SDNP_CHNL0_ADDR, resp.data(), static_cast<uint16_t>(resp.size())));
  srv_->step(0);
  EXPECT_EQ(received(new_peer), resp);
}

// The DNP3 task keeps sending for its route while the server closes that connection and new
// ones take its slot and descriptor number: no frame of the old id ever reaches a new one.
TEST_F(NetAnswer, FramesSentWhileTheirConnectionClosesReachNoOther) {
  st(SDNP_CHNL0_ADDR->port, 1);
  sdnp_route_clear(0);
  TcpService& dnp = srv_->dnp().service();
  const auto poll = link_frame(0xC4, 10, 1);
  const auto resp = link_frame(0x44, 1, 10);
  for (int round = 0; round < 50; ++round) {
    int fd = -1;
    const int peer = connect(dnp, &fd);
    EXPECT_TRUE(exchange(peer, poll).empty());
    const int link = sdnp_route_find(0, 1, 10);
    ASSERT_GT(link, 0);
    std::atomic<bool> stop{false};
    std::thread dnp_task([&] {
      while (!stop.load()) sdnp_tcp_send(0, link, resp.data(), static_cast<uint16_t>(resp.size()), false);
    });
    dnp.close_link(dnp.slot_of(link));
    int new_fd = -1;
    const int next = connect(dnp, &new_fd);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    stop = true;
    dnp_task.join();
    EXPECT_TRUE(received(next).empty()) << "round " << round;
    dnp.close_link(dnp.slot_of_fd(new_fd));
  }
}

TEST_F(NetAnswer, UdpAnswerCarriesItsCrc) {
  write_hold(40002, 0xBEEF, 1);
  u_char req[8] = {1, 3, 0, 1, 0, 1};
  u_short crc = CRC16(req, 6);
  req[6] = static_cast<u_char>(crc >> 8);
  req[7] = static_cast<u_char>(crc);
  u_char ack[NET_BUF_SIZE + 2];
  CfgSession session;
  int n = cfg_udp_ack(session, req, ack, 8, 0);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(ack[3], 0xBE);
  EXPECT_EQ(CRC16(ack, static_cast<u_short>(n)), 0);
}

TEST_F(NetAnswer, ForwardedConfigurationIsNotMistakenForAnAnswer) {
  const int c = connect(srv_->modbus().service());
  // Target 5: a CAN module's request; forwarded, not answered here.
  const std::vector<u_char> tcp = {0, 1, 0, 0, 0, 8, 1, 0x89, 5, 1, 1, 0, 0, 0};
  EXPECT_TRUE(exchange(c, tcp).empty());
  EXPECT_EQ(ld(fc_buf.state), 1) << "forwarded";
  EXPECT_EQ(std::memcmp(us_net_tx_buf, tcp.data(), tcp.size()), 0);
  // Target 0 over TCP goes to the engine, which refuses function 0x89.
  const auto ack = exchange(c, {0, 1, 0, 0, 0, 8, 1, 0x89, 0, 1, 1, 0, 0, 0});
  ASSERT_EQ(ack.size(), 9u);
  EXPECT_EQ(ack[7], 0x89 | 0x80);
  EXPECT_EQ(ack[8], 1);
}

TEST_F(NetAnswer, EveryFrameOfASegmentGoesWhereItsOwnFunctionSays) {
  // A settings read (target 254) and a holding-register read whose start address has a
  // high byte in 1..253: neither order may take the read for a frame to forward.
  write_hold(44322, 0x4242, 1);
  const std::vector<u_char> cfg = {0, 1, 0, 0, 0, 8, 1, 0x89, 0xfe, 1, 1, 0, 0x40, 0x10};
  const auto rd = read_hold_frame(2, 0x10e1, 1);
  const int c = connect(srv_->modbus().service());
  for (bool cfg_first : {true, false}) {
    std::vector<u_char> seg = cfg_first ? cfg : rd;
    const auto& second = cfg_first ? rd : cfg;
    seg.insert(seg.end(), second.begin(), second.end());
    const auto buf = exchange(c, seg);
    ASSERT_EQ(buf.size(), (6u + 8 + 16) + 11) << cfg_first;
    const u_char* cfg_ans = cfg_first ? buf.data() : buf.data() + 11;
    const u_char* rd_ans = cfg_first ? buf.data() + 30 : buf.data();
    EXPECT_EQ(cfg_ans[1], 1);
    EXPECT_EQ(cfg_ans[7], 0x89) << "answered by the configuration service, not refused";
    EXPECT_EQ(rd_ans[1], 2);
    EXPECT_EQ(rd_ans[9], 0x42);
  }
}

TEST_F(NetAnswer, AFrameForAModuleIsForwardedFromItsOwnStart) {
  auto seg = read_hold_frame(3, 0, 1);
  const u_char fwd[] = {0, 4, 0, 0, 0, 8, 1, 0x89, 5, 1, 1, 0, 0, 0x10};
  seg.insert(seg.end(), fwd, fwd + sizeof fwd);
  const auto buf = exchange(connect(srv_->modbus().service()), seg);
  EXPECT_EQ(ld(fc_buf.state), 1) << "forwarded";
  EXPECT_EQ(std::memcmp(us_net_tx_buf, fwd, sizeof fwd), 0);
  EXPECT_EQ(fc_buf.recv_num, sizeof fwd - 8);
  EXPECT_EQ(fc_buf.salve_id, 5);
  ASSERT_EQ(buf.size(), 11u);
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
