// The CAN link: transactions with a module on the simulated board's CAN bus (a datagram
// socket of the test's own plays the module), pass-through requests and their replies.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/fc_link.h"
#include "common/module.h"
#include "common/module_queue.h"
#include "common/modbus_slave.h"
#include "drivers/can_driver.h"
#include "drivers/usart_driver.h"
#include "fixture.h"
#include "map/register_image.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "platform/paths.h"
#include "platform/sim/board.h"
#include "task/fc_task.h"
#include "task/net_forward.h"
#include "task/net_task.h"
#include "task/usart_task.h"

namespace {

using platform::CanFrame;

struct Sent {
  uint32_t id;
  std::vector<uint8_t> data;
};

class CanLink : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    platform::set_board(&board_);
    h_ = static_cast<pfcmodel_t>(std::calloc(1, sizeof(fcmodel) + ALLOC));
    room(512);
    h_->sock_fd = create_can_socket(1);
    ASSERT_GT(h_->sock_fd, 0);
    ASSERT_EQ(add_err_filter(h_->sock_fd), 0);
    bus_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = addr("/run/can0.bus");
    ASSERT_EQ(bind(bus_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    st(Sys_Err, 0);
    module_init();
  }
  void TearDown() override {
    module_exit();
    close(bus_);
    close(h_->sock_fd);
    std::free(h_);
    platform::set_board(nullptr);
    FirmwareTest::TearDown();
  }
  static sockaddr_un addr(const char* p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, platform::path(p).c_str());
    return a;
  }
  // The module's frames, waiting for the device in the order given.
  void module_says(uint32_t id, std::vector<uint8_t> data) {
    CanFrame f{};
    f.can_id = id;
    f.can_dlc = static_cast<uint8_t>(data.size());
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    sockaddr_un a = addr("/run/can0.dev");
    ASSERT_EQ(sendto(bus_, &f, sizeof f, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 16);
  }
  // An answer as the module sends it: payload, CRC16, in segments of 8 bytes.
  void module_answers(std::vector<uint8_t> payload) {
    u_short crc = CRC16(payload.data(), static_cast<u_short>(payload.size()));
    payload.push_back(static_cast<uint8_t>(crc >> 8));
    payload.push_back(static_cast<uint8_t>(crc));
    for (size_t ofs = 0, first = 1;; ofs += 8, first = 0) {
      size_t n = std::min<size_t>(8, payload.size() - ofs);
      module_says(first ? 0x0FE : 0x2FE, {payload.begin() + ofs, payload.begin() + ofs + n});
      if (n < 8) break;
    }
  }
  std::vector<Sent> device_sent() {
    std::vector<Sent> out;
    CanFrame f;
    while (recv(bus_, &f, sizeof f, MSG_DONTWAIT) == 16) out.push_back({f.can_id, {f.data, f.data + f.can_dlc}});
    return out;
  }
  // A transmit buffer of size bytes, the rest of the allocation a guard region.
  static constexpr int ALLOC = 512 + 64;
  void room(int size) {
    h_->size = size;
    std::memset(h_->tx_buf + size, 0xA5, ALLOC - size);
  }
  bool guard_intact() const {
    return std::all_of(h_->tx_buf + h_->size, h_->tx_buf + ALLOC, [](uint8_t b) { return b == 0xA5; });
  }
  IOMConfig* extra_entry(uint8_t function, uint16_t local_index, uint16_t remote, uint16_t count) {
    IOMConfig& e = IOM_EXTRA_PARA_ADDR[0];
    e = IOMConfig{};
    e.module_type = 184;
    e.module_address = 5;
    e.signal_type = function;
    e.d_address = local_index;
    e.s_address = remote;
    e.reg_num = count;
    return &e;
  }

  platform::SimBoard board_;
  pfcmodel_t h_ = nullptr;
  int bus_ = -1;
  uint8_t ans_[FC_ANSWER_SIZE];
};

TEST_F(CanLink, ReadStoresTheAnswerAndClearsTheFault) {
  IOMConfig* e = extra_entry(3, 9, 100, 2);
  st(Sys_Err, CAN_FAULT_BIT);
  e->state = 1;
  module_answers({0x12, 0x34, 0x56, 0x78});
  ASSERT_EQ(fc_module_job(h_, module_job(ModuleTable::EXTRA, 0), ans_), 0);
  EXPECT_EQ(read_hold(40010, 1), 0x1234);
  EXPECT_EQ(read_hold(40011, 1), 0x5678);
  EXPECT_EQ(e->state, 0);
  EXPECT_EQ(ld(Sys_Err) & CAN_FAULT_BIT, 0u);
  auto sent = device_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 5u);
  EXPECT_EQ(sent[0].data.size(), 6u);  // function, address, count, CRC
  EXPECT_EQ(CRC16(sent[0].data.data(), 6), 0);
}

TEST_F(CanLink, SegmentsAtTheEightByteEdges) {
  // A write of one register: 4 + 2 bytes + CRC = 8, one full segment; when the module asks
  // for more it gets an empty segment on 0x200 + n. An 8-byte answer asks for its next
  // segment with a remote frame and ends with an empty 0x2FE.
  extra_entry(3, 19, 0, 3);
  module_says(0x4FE, {});
  module_answers({1, 2, 3, 4, 5, 6});
  ModuleJob job = module_job(ModuleTable::EXTRA, 0);
  job.entry.signal_type = 16;
  job.entry.reg_num = 1;
  write_hold(40020, 0xBEEF, 1);
  ASSERT_EQ(fc_module_job(h_, job, ans_), 0);
  auto sent = device_sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].id, 5u);
  EXPECT_EQ(sent[0].data.size(), 8u);
  EXPECT_EQ(sent[1].id, 0x205u);
  EXPECT_TRUE(sent[1].data.empty());
  EXPECT_EQ(sent[2].id, 0x405u | platform::CAN_RTR);
}

TEST_F(CanLink, FailuresStoreNothingAndMarkTheEntry) {
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    bool bad_crc;
  } cases[] = {{"silence", {}, false}, {"bad CRC", {0xAA, 0xBB, 0xCC, 0xDD}, true}};
  for (const auto& c : cases) {
    IOMConfig* e = extra_entry(3, 29, 0, 2);
    if (!c.answer.empty()) {
      std::vector<uint8_t> seg = c.answer;
      seg.push_back(0);
      seg.push_back(0);  // not its CRC
      module_says(0x0FE, seg);
    }
    EXPECT_EQ(fc_module_job(h_, module_job(ModuleTable::EXTRA, 0), ans_), -1) << c.what;
    EXPECT_EQ(read_hold(40030, 1), 0) << c.what;
    EXPECT_EQ(e->state, 1) << c.what;
    EXPECT_EQ(e->err_count, 1) << c.what;
    EXPECT_NE(ld(Sys_Err) & CAN_FAULT_BIT, 0u) << c.what;
    device_sent();
  }
}

TEST_F(CanLink, AForeignIdentifierOrAnOverlongAnswerFailsWithoutOverrun) {
  // The filters keep foreign identifiers off the socket; opened wide, one fails the
  // transaction at once. An answer of 600 bytes stays inside the 512-byte buffer.
  const platform::CanFilter all = {0, 0};
  ASSERT_EQ(board_.can_filter(h_->sock_fd, &all, 1, 0), 0);
  IOMConfig* e = extra_entry(3, 39, 0, 2);
  module_says(0x123, {1, 2});
  const ModuleJob job = module_job(ModuleTable::EXTRA, 0);
  EXPECT_EQ(fc_module_job(h_, job, ans_), -1);
  device_sent();
  ASSERT_EQ(add_filter(h_->sock_fd), 0);
  // More frames than a datagram queue holds: the module sends them as the device reads,
  // and takes the device's remote frames meanwhile.
  std::thread module([this] {
    for (int i = 0; i < 76; ++i) {
      CanFrame f{};
      f.can_id = i == 0 ? 0x0FE : 0x2FE;
      f.can_dlc = i == 75 ? 0 : 8;
      sockaddr_un a = addr("/run/can0.dev");
      for (int tries = 0; sendto(bus_, &f, sizeof f, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0;) {
        device_sent();
        if (++tries > 2000) return;  // the device gave up
        usleep(1000);
      }
      device_sent();
    }
  });
  EXPECT_EQ(fc_module_job(h_, job, ans_), -1);
  module.join();
  EXPECT_EQ(e->err_count, 2);
}

TEST_F(CanLink, AnEntryWhoseRequestDoesNotFitSendsNothingAndFails) {
  // The request's length with its CRC in a transmit buffer of size bytes, 0 when refused.
  struct Case {
    uint8_t fn;
    uint16_t count;
    int size, want;
  };
  const Case cases[] = {
      {16, 123, 512, 252}, {16, 123, 252, 252}, {16, 123, 251, 0}, {15, 255, 512, 38},  {1, 255, 512, 6},
      {1, 256, 512, 0},    {3, 126, 512, 0},    {3, 0, 512, 0},    {16, 124, 512, 0},   {16, 257, 512, 0},
      {16, 0xFFFF, 512, 0}, {0x90, 0xFFFF, 512, 0}, {15, 4097, 512, 0},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.fn) + " x " + std::to_string(c.count) + " in " + std::to_string(c.size);
    room(c.size);
    st(Sys_Err, 0);
    IOMConfig* e = extra_entry(c.fn, 0, 0, c.count);
    const ModuleJob job = module_job(ModuleTable::EXTRA, 0);
    EXPECT_EQ(master_send_start(h_, &job.entry), c.want ? 0 : -1) << what;
    EXPECT_EQ(h_->protocol_len, c.want) << what;
    EXPECT_TRUE(guard_intact()) << what;
    auto sent = device_sent();
    if (c.want) {
      ASSERT_EQ(sent.size(), 1u) << what;
      EXPECT_EQ(sent[0].data[3], c.count & 0xFF) << what;
      continue;
    }
    EXPECT_TRUE(sent.empty()) << what;
    EXPECT_EQ(fc_module_job(h_, job, ans_), -1) << what;
    EXPECT_TRUE(device_sent().empty()) << what;
    EXPECT_EQ(e->state, 1) << what;
    EXPECT_EQ(e->err_count, 1) << what;
    EXPECT_NE(ld(Sys_Err) & CAN_FAULT_BIT, 0u) << what;
  }
  // A type-144 entry is refused alike; only its functions without a request go out as a
  // bare CRC.
  room(512);
  IOMConfig plain = *extra_entry(16, 0, 0, 0xFFFF);
  plain.module_type = MODULE_CAN;
  EXPECT_EQ(master_send_start(h_, &plain), -1);
  EXPECT_TRUE(device_sent().empty());
  plain.signal_type = 5;
  EXPECT_EQ(master_send_start(h_, &plain), 0);
  EXPECT_EQ(device_sent().size(), 1u);
}

// The requesters of pass-through exchanges: a UDP peer of port 0, a TCP connection of port 1,
// serial port 1 (its task on one end of a socket pair).
class PassThrough : public CanLink {
 protected:
  CfgSession session_;
  void SetUp() override {
    CanLink::SetUp();
    drain_replies();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, line_), 0);
    us_set_fd(1, line_[0]);
    SYS_PARA_ADDR->us[0] = UsartConfig{1, 1, 0, 1, 9600, 4, 3, 0, 1, 1, 0};
    fifo_.us_wp = 0;
  }
  void TearDown() override {
    us_set_fd(1, 0);
    close(line_[0]);
    close(line_[1]);
    drain_replies();
    CanLink::TearDown();
  }
  static void drain_replies() {
    FcReply m;
    for (uint8_t src = 1; src <= 5; ++src)
      while (fc_reply_box(src)->take(m)) {
      }
  }
  enum Via { UDP, TCP, SERIAL };
  // Opens an exchange for a read of 4 bytes of module 7's block 1 as the requester does; its
  // ticket (serial: 0, the port keeps none). The network requesters hold their forward.
  uint32_t request(Via via, NetForward* f) {
    const std::vector<uint8_t> cfg = {1, 0x89, 7, 1, 1, 0, 0, 4};
    uint32_t ticket = 0;
    if (via == UDP) {
      std::vector<uint8_t> d = with_crc(cfg);
      uint8_t ack[NET_BUF_SIZE + 2];
      EXPECT_EQ(cfg_udp_ack(session_, d.data(), ack, static_cast<u_short>(d.size()), 0, &ticket), NET_FORWARDED);
      net_forward_hold(*f, ticket, d.data(), 2, 1000);
    } else if (via == TCP) {
      u_char buf[NET_BUF_SIZE] = {0, 9, 0, 0, 0, 8};
      std::memcpy(buf + 6, cfg.data(), cfg.size());
      EXPECT_EQ(cfg_tcp_ack(session_, buf, 14, 1, &ticket), NET_FORWARDED);
      const u_char frame[] = {0, 9, 0, 0, 0, 8, 1, 0x89, 7};
      net_forward_hold(*f, ticket, frame, 1, 1000);
    } else {
      std::vector<uint8_t> fr = with_crc(cfg);
      rtu_slave_rx(fr.data(), static_cast<int>(fr.size()), 1);
    }
    return ticket;
  }
  // What the requester sends on its port, from the replies that came in so far.
  std::vector<uint8_t> requester_sends(Via via, NetForward* f) {
    if (via == SERIAL) {
      us_rx_pass(1, fifo_);
      std::vector<uint8_t> out(600);
      ssize_t n = recv(line_[1], out.data(), out.size(), MSG_DONTWAIT);
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    }
    FcReply m;
    std::vector<uint8_t> out;
    uint8_t wire[US_NET_TX_BUF_SIZE];
    while (fc_reply_box(via == UDP ? 1 : 2)->take(m)) {
      int n = net_forward_reply(*f, m, wire, sizeof wire);
      if (n >= 0) out.assign(wire, wire + n);
    }
    return out;
  }
  // The module's answer to the read: its 4 bytes 9, 8, 7, 6.
  void module_replies() { module_answers(kAnswer); }
  bool transfer_next() {
    ModuleJob job{};
    if (recv_fc_module(&job, 0) != 1) return false;
    EXPECT_EQ(job.entry.module_type, MODULE_PASS_THROUGH);
    return fc_module_job(h_, job, ans_) == 0;
  }
  static std::vector<uint8_t> with_crc(std::vector<uint8_t> f) {
    u_short crc = CRC16(f.data(), static_cast<u_short>(f.size()));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
  }

  const std::vector<uint8_t> kAnswer = {0x89, 0x89, 0, 1, 1, 0, 0, 4, 9, 8, 7, 6};
  int line_[2];
  UsRxFifo fifo_;
};

TEST_F(PassThrough, RepliesGoBackShapedForTheirPort) {
  // The module gets the frame with byte 0 set from byte 1; its raw answer goes back to the
  // requester, which puts the target where its port wants it: UDP byte 2 and a fresh CRC,
  // TCP the request's header and the target as unit, serial byte 0 and a fresh CRC.
  struct Case {
    Via via;
    std::vector<uint8_t> wire;
  } cases[] = {
      {UDP, with_crc({0x89, 0x89, 7, 1, 1, 0, 0, 4, 9, 8, 7, 6})},
      {TCP, {0, 9, 0, 0, 0, 12, 7, 0x89, 0, 1, 1, 0, 0, 4, 9, 8, 7, 6}},
      {SERIAL, with_crc({7, 0x89, 0, 1, 1, 0, 0, 4, 9, 8, 7, 6})},
  };
  for (const Case& c : cases) {
    NetForward f;
    uint32_t ticket = request(c.via, &f);
    module_replies();
    ASSERT_TRUE(transfer_next()) << c.via;
    auto sent = device_sent();
    ASSERT_GE(sent.size(), 1u) << c.via;
    EXPECT_EQ(sent[0].id, 7u);
    EXPECT_EQ(sent[0].data[0], 0x89);
    if (c.via != SERIAL) {
      // The message is the module's answer as it came off the bus, with the exchange's ticket.
      FcReply m;
      ASSERT_TRUE(fc_reply_box(c.via == UDP ? 1 : 2)->take(m)) << c.via;
      EXPECT_EQ(m.ticket, ticket);
      EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + m.len), with_crc(kAnswer));
      ASSERT_TRUE(fc_reply_box(c.via == UDP ? 1 : 2)->post(m));
    }
    EXPECT_EQ(requester_sends(c.via, &f), c.wire) << c.via;
    EXPECT_EQ(f.ticket, 0u) << "the wait ended";
    EXPECT_EQ(ld(fc_buf.state), 0);
  }
}

TEST_F(PassThrough, ANewerRequestTakesTheRecord) {
  // Queued: the older request never reaches the module, its network requester's wait ends
  // at once with nothing to send. In transfer: the module's reply no longer goes to a
  // network requester, but a serial port still sends it.
  struct Case {
    const char* what;
    Via older;
    bool in_transfer;
    std::vector<uint8_t> older_sends;
  } cases[] = {
      {"UDP queued", UDP, false, {}},
      {"TCP in transfer", TCP, true, {}},
      {"serial in transfer", SERIAL, true, with_crc({7, 0x89, 0, 1, 1, 0, 0, 4, 9, 8, 7, 6})},
  };
  for (const Case& c : cases) {
    NetForward older, newer;
    request(c.older, &older);
    std::thread link;
    if (c.in_transfer) {
      device_sent();
      ModuleJob job{};
      ASSERT_EQ(recv_fc_module(&job, 0), 1);
      link = std::thread([this, job] { fc_module_job(h_, job, ans_); });
      CanFrame fr;
      ASSERT_EQ(recv(bus_, &fr, sizeof fr, 0), 16) << c.what;  // the request is on the bus
    }
    uint32_t tn = request(c.older == UDP ? TCP : UDP, &newer);
    if (c.older != SERIAL) {
      FcReply m;
      ASSERT_TRUE(fc_reply_box(c.older == UDP ? 1 : 2)->take(m)) << c.what;
      EXPECT_EQ(m.len, FC_REPLY_TAKEN) << c.what;
      uint8_t wire[US_NET_TX_BUF_SIZE];
      EXPECT_EQ(net_forward_reply(older, m, wire, sizeof wire), -1) << c.what;
      EXPECT_EQ(older.ticket, 0u) << c.what << ": its wait ended";
    }
    if (c.in_transfer) {
      module_replies();
      link.join();
    }
    if (c.older != SERIAL) {
      EXPECT_EQ(fc_reply_box(c.older == UDP ? 1 : 2)->size(), 0u) << c.what << ": the reply went nowhere";
    }
    EXPECT_EQ(requester_sends(c.older, &older), c.older_sends) << c.what;
    EXPECT_TRUE(fc_exchange_current(tn)) << c.what;
    // The newer request is transferred next (its entry went to the head of the queue).
    module_replies();
    ASSERT_TRUE(transfer_next()) << c.what;
    EXPECT_FALSE(requester_sends(c.older == UDP ? TCP : UDP, &newer).empty()) << c.what;
    for (ModuleJob left; recv_fc_module(&left, 0) == 1;) {
    }
    device_sent();
  }
}

TEST_F(PassThrough, AWaitThatRunsOutGivesTheRecordUpAndALateReplyIsNotSent) {
  // A module reply of 9 bytes or less is not handed back: only the wait's deadline ends it.
  NetForward f;
  uint32_t ticket = request(UDP, &f);
  EXPECT_EQ(net_forward_wait_ms(f, 1000), 990);
  module_answers({0x89, 0x89, 0, 1, 1, 0, 0});
  ASSERT_TRUE(transfer_next());
  EXPECT_TRUE(requester_sends(UDP, &f).empty());
  EXPECT_EQ(f.ticket, ticket) << "still waiting";
  EXPECT_FALSE(net_forward_expire(f, 1989));
  EXPECT_EQ(net_forward_wait_ms(f, 1989), 1);
  EXPECT_TRUE(net_forward_expire(f, 1990));
  EXPECT_EQ(f.ticket, 0u);
  EXPECT_EQ(net_forward_wait_ms(f, 1990), -1);

  // Given up in transfer: the reply that comes in after is not handed back.
  ticket = request(UDP, &f);
  device_sent();
  ModuleJob job{};
  ASSERT_EQ(recv_fc_module(&job, 0), 1);
  std::thread link([this, job] { fc_module_job(h_, job, ans_); });
  CanFrame fr;
  ASSERT_EQ(recv(bus_, &fr, sizeof fr, 0), 16);  // taken: the request is on the bus
  EXPECT_TRUE(net_forward_expire(f, 1990));
  EXPECT_EQ(ld(fc_buf.state), 0);
  module_replies();
  link.join();
  FcReply m;
  EXPECT_FALSE(fc_reply_box(1)->take(m));
  EXPECT_TRUE(fc_exchange_current(ticket));
}

TEST(FcLink, SegmentsStayInsideTheRequestAndItsBuffer) {
  struct Case {
    int len, sent, cap, want;
  };
  const Case cases[] = {
      {252, 0, 512, 8},   {252, 248, 512, 4}, {252, 252, 512, 0}, {6, 0, 512, 6},   {600, 504, 512, 8},
      {600, 508, 512, 4}, {600, 512, 512, 0}, {10, 20, 512, 0},   {10, -1, 512, 0}, {10, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fc_next_segment(c.len, c.sent, c.cap), c.want) << c.len << " " << c.sent << " " << c.cap;
}

// Only a TCP request from an Ethernet port (requester 1 or 2) loses its 6-byte header.
TEST(FcLink, OnlyEthernetTcpRequestsLoseTheirHeader) {
  const std::vector<uint8_t> tcp = {0, 1, 0, 0, 0, 8, 1, 0x89, 5, 1, 1, 0, 0, 4};
  struct Case {
    uint8_t src_port, net_protocol;
    int want;
  };
  constexpr Case kCases[] = {{1, 1, 8}, {2, 1, 8}, {1, 0, 10}, {2, 0, 10}, {0, 1, 10},
                             {3, 1, 10}, {5, 1, 10}, {6, 1, 10}};
  for (const Case& c : kCases) {
    uint8_t out[64];
    EXPECT_EQ(fc_pass_request(tcp.data(), static_cast<uint16_t>(tcp.size()), 10, c.src_port, c.net_protocol, out,
                              sizeof out),
              c.want)
        << int(c.src_port) << " " << int(c.net_protocol);
    EXPECT_EQ(out[0], c.want == 8 ? 0x89 : 1) << int(c.src_port);
  }
}

TEST(FcLink, RequestsNeverReadPastWhatCameIn) {
  // TCP: header, then station, 0x89, target, block, op 2 (write), offset, length 200, data
  // of which only 4 bytes came in.
  std::vector<uint8_t> tcp = {0, 1, 0, 0, 0, 12, 1, 0x89, 5, 1, 2, 0, 0, 200, 1, 2, 3, 4};
  uint8_t out[512];
  EXPECT_EQ(fc_pass_request(tcp.data(), static_cast<uint16_t>(tcp.size()), 10, 1, 1, out, sizeof out), 0);
  tcp[13] = 4;
  EXPECT_EQ(fc_pass_request(tcp.data(), static_cast<uint16_t>(tcp.size()), 10, 1, 1, out, sizeof out), 12);
  EXPECT_EQ(out[0], 0x89);
  // Serial and UDP: recv_num bytes, never more than came in.
  EXPECT_EQ(fc_pass_request(tcp.data(), 8, 20, 3, 0, out, sizeof out), 0);
  // A TCP reply that would not fit the forwarding buffer is not shaped.
  uint8_t big[512] = {};
  EXPECT_EQ(net_cfg_link(out, sizeof out, tcp.data(), big, 510, 1, 5), 0);
  EXPECT_EQ(net_cfg_link(out, sizeof out, tcp.data(), big, 20, 1, 5), 24);
  EXPECT_EQ(out[6], 5);
  EXPECT_EQ(get_be16(out + 4), 18);
}

}  // namespace
