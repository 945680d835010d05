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
#include "fixture.h"
#include "map/register_image.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "platform/paths.h"
#include "platform/sim/board.h"
#include "task/fc_task.h"
#include "task/net_task.h"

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

TEST_F(CanLink, PassThroughRepliesGoBackShapedForTheirPort) {
  // A UDP configuration frame for module 7: forwarded with byte 0 set from byte 1, the reply
  // comes back with the target in byte 2 and a fresh CRC.
  uint8_t dgram[10] = {1, 0x89, 7, 1, 1, 0, 0, 4};
  put_be16(dgram + 8, CRC16(dgram, 8));
  uint32_t ticket = 0;
  uint8_t ack[1100];
  ASSERT_EQ(cfg_udp_ack(dgram, ack, sizeof dgram, 0, &ticket), NET_FORWARDED);
  ModuleJob job{};
  ASSERT_EQ(recv_fc_module(&job, 0), 1);
  EXPECT_EQ(job.entry.module_type, MODULE_PASS_THROUGH);
  EXPECT_EQ(job.table, ModuleTable::NONE);
  module_answers({0x89, 0x89, 0, 1, 1, 0, 0, 4, 9, 8, 7, 6});
  ASSERT_EQ(fc_module_job(h_, job, ans_), 0);
  auto sent = device_sent();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 7u);
  EXPECT_EQ(sent[0].data[0], 0x89);
  uint8_t reply[US_NET_TX_BUF_SIZE];
  int n = fc_exchange_reply(ticket, reply, sizeof reply);
  ASSERT_EQ(n, 14);
  EXPECT_EQ(reply[2], 7);
  EXPECT_EQ(reply[8], 9);
  EXPECT_EQ(CRC16(reply, 14), 0);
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
