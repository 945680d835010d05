// The configuration service as requests and answers over a parameter map and parameter
// files in a temporary root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/cfg_data.h"
#include "common/pid.h"
#include "dnp/sdnp_mailbox.h"
#include "map/sys_err.h"
#include "common/timer.h"
#include "fixture.h"
#include "platform/fake/board.h"
#include "drivers/net_driver.h"
#include "drivers/ai_driver.h"
#include "common/module.h"
#include "dnp/sdnp_cfg.h"
#include "init/init.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fields are converted to the offsets struct tm uses: years count from 1900 and months from 0, so
// utc(2024, 2, 10, 9) fills tm_year 124 and tm_mon 1. timegm reads them as UTC, which keeps the
// result independent of the time zone of the machine running the tests.
time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}


class CfgData : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    board_.now = utc(2024, 2, 10, 9, 0, 0);
    platform::set_board(&board_);
    for (const ParaFileSize& f : PARA_FILES) write_rooted(f.file, Bytes(f.size, 0));
    cfg_pending_clear();
    posted();
  }
  void TearDown() override {
    platform::set_board(nullptr);
    FirmwareTest::TearDown();
  }

  static Bytes req(uint8_t block, uint8_t op, uint16_t offset, Bytes data, int length = -1, uint8_t target = 254) {
    Bytes r = {1, 0x89, target, block, op, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
               static_cast<uint8_t>(length < 0 ? data.size() : length)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
  }
  static Bytes rd(uint8_t block, uint16_t offset, uint8_t length) { return req(block, 1, offset, {}, length); }
  // Takes what the service posted to the DNP3 task.
  static std::vector<SdnpMsg> posted() {
    std::vector<SdnpMsg> out;
    for (SdnpMsg m; sdnp_mailbox().take(m);) out.push_back(m);
    return out;
  }

  Bytes call(const Bytes& r) { return call(session_, r); }
  static Bytes call(CfgSession& s, const Bytes& r) {
    Bytes in = r;
    in.resize(std::max<size_t>(in.size(), CFG_ACK_SIZE), 0xEE);  // stale bytes past the request
    Bytes ack(CFG_ACK_SIZE + 16, 0xCC);
    u_short n = cfg_data(s, in.data(), ack.data(), static_cast<int>(r.size()));
    EXPECT_LE(n, CFG_ACK_SIZE);
    ack.resize(n);
    return ack;
  }

  // Skips the 8-byte header; a bare acknowledgement or a silent request gives an empty string.
  static std::string text(const Bytes& a) { return a.size() > 8 ? std::string(a.begin() + 8, a.end()) : ""; }
  // Raw snapshot of the whole map, so that a before-and-after comparison catches a change in any
  // block, not just the one addressed.
  Bytes map_bytes() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(map_);
    return Bytes(p, p + sizeof(ParaMap));
  }
  Bytes file(const char* f) const { return read_rooted(f); }

  platform::FakeBoard board_;
  CfgSession session_;
};

Bytes seq(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// A PID address table whose every byte differs from its neighbours and whose every
// address is a holding register.
Bytes pid_adr_table() {
  // Holds 256 addresses, 40001 to 40256, stored low byte first: the first one, 0x9C41, becomes 41
  // 9C.
  Bytes b(512);
  for (size_t i = 0; i < b.size(); i += 2) {
    uint16_t v = static_cast<uint16_t>(40001 + i / 2);
    b[i] = static_cast<uint8_t>(v);
    b[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return b;
}

// Eight calibration records of distinct values inside their ranges.
Bytes ai_table() {
  // The records are laid end to end at multiples of sizeof(AiPara), 32 bytes each for eight
  // channels, in the layout the calibration service transfers and saves. In each record n0 stays
  // below n1, a0 below a1 and a_min below a_max.
  Bytes b(256);
  for (int i = 0; i < AI_CHANNELS; ++i) {
    AiPara a{};
    a.state = static_cast<uint16_t>(i);
    a.rt = static_cast<uint16_t>(10 + i);
    a.std_n0 = static_cast<uint16_t>(100 + i);
    a.std_n1 = static_cast<uint16_t>(5000 + i);
    a.n0 = static_cast<uint16_t>(200 + i);
    a.n1 = static_cast<uint16_t>(6000 + i);
    a.a0 = 1.0f + i;
    a.a1 = 10.0f + i;
    a.a_min = 0.5f * i;
    a.a_max = 12.0f + i;
    a.reserve[0] = static_cast<uint16_t>(i);
    std::memcpy(b.data() + i * sizeof a, &a, sizeof a);
  }
  return b;
}

}  // namespace

// The network record of Ethernet 0 is the 16 bytes at offset 64 of the system block. A write to it
// is acknowledged as a whole, yet the MAC part is dropped and the rest is taken, in the map as
// well as in the file.
TEST_F(CfgData, SystemBlockKeepsMacInMemoryAndFile) {
  const uint8_t mac0[6] = {0x00, 0x50, 0xC2, 0x10, 0x20, 0xFE};
  std::memcpy(SYS_PARA_ADDR->net[0].net_id, mac0, 6);
  SYS_PARA_ADDR->net[0].net_port[0] = 1;
  SYS_PARA_ADDR->net[0].net_port[1] = 244;
  // The comparison copy starts equal to the live settings, so the change label checked at the end
  // reflects what this write altered.
  net0_cfg_old = SYS_PARA_ADDR->net[0];

  Bytes a = call(rd(1, 64, 16));
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(a[7], 16);
  EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 14), Bytes(mac0, mac0 + 6));
  // The port occupies bytes 10 and 11 of the record, high byte first: 1 * 256 + 244 = 500. With
  // the header in front they are answer bytes 18 and 19.
  EXPECT_EQ(a[18], 1);
  EXPECT_EQ(a[19], 244);

  // New MAC and port 600 for Ethernet 0.
  Bytes net(a.begin() + 8, a.end());
  std::fill(net.begin(), net.begin() + 6, 0xAA);
  net[10] = 0x02;
  net[11] = 0x58;
  Bytes w = req(1, 4, 64, net);
  EXPECT_EQ(call(w), Bytes(w.begin(), w.begin() + 8));
  EXPECT_EQ(0, std::memcmp(SYS_PARA_ADDR->net[0].net_id, mac0, 6));
  EXPECT_EQ(SYS_PARA_ADDR->net[0].net_port[1], 0x58);
  Bytes f = file(SYS_PARA_FILE);
  ASSERT_EQ(f.size(), 256u);
  // The file held zeros here before the write, so finding the old MAC shows that the save takes
  // its bytes from the protected map and not from the request.
  EXPECT_EQ(Bytes(f.begin() + 64, f.begin() + 70), Bytes(mac0, mac0 + 6));
  EXPECT_EQ(f[75], 0x58);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 64), Bytes(64, 0)) << "only the written range is saved";
  EXPECT_EQ(map_->net0_lab, 0x8) << "port number changed";
  EXPECT_EQ(map_->net1_lab, 0);
  EXPECT_EQ(map_->us0_lab + map_->us1_lab + map_->us2_lab, 3);
}

// A refused request is answered with its own first seven bytes, the block byte replaced by 0x80,
// then the text length and the text. The last case overflows because 2040 + 16 = 2056 exceeds the
// 2048 bytes of the module table.
TEST_F(CfgData, ErrorAnswers) {
  struct Case {
    Bytes r;
    const char* text;
  };
  const Case cases[] = {
      {rd(9, 0, 4), "data type err!\r\n"},
      {req(1, 2, 0, {1}), "operation type err!\r\n"},
      {req(6, 4, 0, {1}), "operation type err!\r\n"},
      {req(128, 2, 0, {1}), "operation type err!\r\n"},
      {req(161, 9, 0, {}, 0, 255), "operation type err!\r\n"},
      {req(2, 2, 2040, Bytes(16, 7)), "data overflow err!\r\n"},
  };
  for (const Case& c : cases) {
    Bytes before = map_bytes();
    Bytes a = call(c.r);
    ASSERT_EQ(a.size(), 8 + std::strlen(c.text)) << c.text;
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 7), [&] {
      Bytes h(c.r.begin(), c.r.begin() + 7);
      // Target, operation and offset come back unchanged, so the requester can still match the
      // error to its request.
      h[3] = 0x80;
      return h;
    }());
    EXPECT_EQ(a[7], std::strlen(c.text));
    EXPECT_EQ(text(a), c.text);
    EXPECT_EQ(map_bytes(), before);
  }
}

// Every block refuses a read or write that would reach past its end, and takes one that
// ends exactly there.
TEST_F(CfgData, NothingReachesOutsideItsBlock) {
  struct Case {
    uint8_t block;
    uint16_t size;
    std::vector<uint8_t> ops;
  };
  // Each row gives a block, its size in bytes and the operations it supports. Blocks 1 and 3 have
  // no operation 2 and block 6 has no operation 4, so those are left out here.
  const Case cases[] = {{1, 256, {1, 4}},     {2, 2048, {1, 2, 4}}, {3, 64, {1, 4}},         {4, 512, {1, 2, 4}},
                        {5, 1024, {1, 2, 4}}, {6, 64, {1, 2}},      {17, 6400, {1, 2, 4}},   {18, 5252, {1, 2, 4}},
                        {20, 116, {1, 2, 4}}, {226, 2048, {1, 2, 4}}};
  for (const Case& c : cases) {
    for (uint8_t op : c.ops) {
      // With 16 bytes requested, the first offset runs 8 bytes past the end. The second guards the
      // arithmetic: 0xFFFF + 16 is 65551, which in 16 bits would wrap to 15 and look as if it were
      // inside the block.
      for (uint16_t offset : {static_cast<uint16_t>(c.size - 8), static_cast<uint16_t>(0xFFFF)}) {
        SCOPED_TRACE("block " + std::to_string(c.block) + " op " + std::to_string(op) + " offset " +
                     std::to_string(offset));
        Bytes before = map_bytes();
        std::vector<Bytes> files;
        for (const ParaFileSize& f : PARA_FILES) files.push_back(file(f.file));
        Bytes a = call(op == 1 ? rd(c.block, offset, 16) : req(c.block, op, offset, Bytes(16, 0)));
        ASSERT_EQ(a.size(), 28u);
        EXPECT_EQ(a[3], 0x80);
        EXPECT_EQ(a[7], 20);
        EXPECT_EQ(text(a), "data overflow err!\r\n");
        EXPECT_EQ(map_bytes(), before);
        for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(file(PARA_FILES[i].file), files[i]) << PARA_FILES[i].file;
      }
      if (c.block == 6 && op == 2) continue;  // a zero record asks for nothing; covered below
      Bytes last(16, 0);
      if (c.block == 2 || c.block == 226) last[0] = MODULE_END;  // a zero entry is an invalid module
      // Offset size - 16 plus 16 bytes ends exactly on the block's end; for block 3 that is 48 +
      // 16 = 64.
      Bytes a = call(op == 1 ? rd(c.block, c.size - 16, 16) : req(c.block, op, c.size - 16, last));
      // An empty answer is turned into 0x80, so silence fails this check just as an error answer
      // does.
      EXPECT_NE(a.size() > 3 ? a[3] : 0x80, 0x80) << "block " << int(c.block) << " op " << int(op);
    }
    cfg_pending_clear();
  }
}

// The table has 128 entries of 16 bytes. Offset 2032 is 127 * 16, the start of the last entry, and
// is the highest offset a full 16-byte write can use.
TEST_F(CfgData, ModuleTableOverflowEdge) {
  EXPECT_EQ(text(call(req(2, 2, 2040, Bytes(16, 7)))), "data overflow err!\r\n");
  EXPECT_EQ(call(req(2, 2, 2032, Bytes(16, 7))).size(), 8u);
  EXPECT_EQ(IOM_PARA_ADDR[127].module_type, 7);
}

TEST_F(CfgData, PendingRangeAcrossChunksIsSavedAtItsStart) {
  Bytes all = pid_adr_table();
  EXPECT_EQ(call(req(4, 2, 0, Bytes(all.begin(), all.begin() + 200))).size(), 8u);
  EXPECT_EQ(call(req(4, 2, 200, Bytes(all.begin() + 200, all.begin() + 400))).size(), 8u);
  EXPECT_EQ(file(SYS_PID_FILE), Bytes(512, 0)) << "nothing is saved before operation 4";
  EXPECT_EQ(cfg_pending(session_, 4).cfg_start, 0);
  EXPECT_EQ(cfg_pending(session_, 4).cfg_num, 400);
  EXPECT_EQ(call(req(4, 4, 400, Bytes(all.begin() + 400, all.end()))).size(), 8u);
  EXPECT_EQ(file(SYS_PID_FILE), all);
  EXPECT_EQ(cfg_pending(session_, 4).cfg_num, 0);

  // A range that starts inside the block: the file before it stays as it was.
  write_rooted(SYS_IOM_FILE, Bytes(2048, 0x55));
  EXPECT_EQ(call(req(2, 2, 1024, Bytes(100, 1))).size(), 8u);
  EXPECT_EQ(call(req(2, 4, 1124, Bytes(100, 2))).size(), 8u);
  Bytes f = file(SYS_IOM_FILE);
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(f[1023], 0x55);
  EXPECT_EQ(f[1024], 1);
  EXPECT_EQ(f[1223], 2);
  EXPECT_EQ(f[1224], 0x55);
}

// Chunks of different blocks mixed up: each save persists its own block's bytes, nothing
// of the other block, and never runs past the block or file.
TEST_F(CfgData, MixedPendingRangesStayWithTheirBlocks) {
  Bytes end(48, 0);
  end[0] = end[16] = end[32] = MODULE_END;
  EXPECT_EQ(call(req(2, 2, 2000, end)).size(), 8u);
  EXPECT_EQ(call(req(4, 4, 0, Bytes(16, 1))).size(), 8u);
  Bytes pid = file(SYS_PID_FILE);
  EXPECT_EQ(pid.size(), 512u);
  EXPECT_EQ(Bytes(pid.begin(), pid.begin() + 16), Bytes(16, 1));
  EXPECT_EQ(Bytes(pid.begin() + 16, pid.end()), Bytes(496, 0));
  EXPECT_EQ(file(SYS_IOM_FILE), Bytes(2048, 0)) << "the module table is saved by its own save";
  EXPECT_EQ(cfg_pending(session_, 2).cfg_start, 2000);
  EXPECT_EQ(cfg_pending(session_, 2).cfg_num, 48);
}

// Every byte acknowledged since a block's last save is persisted by the next save, wherever
// it lies and whoever wrote it.
TEST_F(CfgData, SaveKeepsEveryAcknowledgedWrite) {
  Bytes all = pid_adr_table();
  EXPECT_EQ(call(req(4, 2, 0, Bytes(all.begin(), all.begin() + 16))).size(), 8u);
  EXPECT_EQ(call(req(4, 2, 100, Bytes(all.begin() + 100, all.begin() + 116))).size(), 8u);
  EXPECT_EQ(call(req(4, 4, 300, Bytes(all.begin() + 300, all.begin() + 304))).size(), 8u);
  Bytes f = file(SYS_PID_FILE);
  ASSERT_EQ(f.size(), 512u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), Bytes(all.begin(), all.begin() + 16));
  EXPECT_EQ(Bytes(f.begin() + 100, f.begin() + 116), Bytes(all.begin() + 100, all.begin() + 116));
  EXPECT_EQ(Bytes(f.begin() + 300, f.begin() + 304), Bytes(all.begin() + 300, all.begin() + 304));
  EXPECT_EQ(cfg_pending(session_, 4).cfg_num, 0);
}

// Two tools at once, each in its own session, sending chunks of different blocks in turn:
// each save persists its own block only, whichever saves first, and each answer is its own.
TEST_F(CfgData, TwoSessionsInterleaveChunkedWritesOfTheirOwnBlocks) {
  const Bytes pid = pid_adr_table();
  Bytes modules(48, 0);
  modules[0] = modules[16] = modules[32] = MODULE_END;
  for (bool pid_saves_first : {true, false}) {
    SCOPED_TRACE(pid_saves_first ? "PID tool saves first" : "module tool saves first");
    write_rooted(SYS_PID_FILE, Bytes(512, 0));
    write_rooted(SYS_IOM_FILE, Bytes(2048, 0));
    CfgSession a, b;
    const Bytes steps[][2] = {
        {req(4, 2, 0, Bytes(pid.begin(), pid.begin() + 200)), req(2, 2, 1024, Bytes(modules.begin(), modules.begin() + 16))},
        {req(4, 2, 200, Bytes(pid.begin() + 200, pid.begin() + 400)), req(2, 2, 1040, Bytes(modules.begin() + 16, modules.end()))},
    };
    for (const auto& step : steps) {
      EXPECT_EQ(call(a, step[0]), Bytes(step[0].begin(), step[0].begin() + 8));
      EXPECT_EQ(call(b, step[1]), Bytes(step[1].begin(), step[1].begin() + 8));
    }
    EXPECT_EQ(cfg_pending(a, 4).cfg_start, 0);
    EXPECT_EQ(cfg_pending(a, 4).cfg_num, 400);
    EXPECT_EQ(cfg_pending(a, 2).cfg_num, 0) << "the other tool's block is not this session's";
    EXPECT_EQ(cfg_pending(b, 2).cfg_start, 1024);
    EXPECT_EQ(cfg_pending(b, 2).cfg_num, 48);

    const Bytes save_pid = req(4, 4, 400, Bytes(pid.begin() + 400, pid.end()));
    const Bytes save_modules = req(2, 4, 2032, Bytes(16, 0));  // the last entry, unused
    Bytes want_iom(2048, 0);
    std::copy(modules.begin(), modules.end(), want_iom.begin() + 1024);
    if (pid_saves_first) {
      EXPECT_EQ(call(a, save_pid), Bytes(save_pid.begin(), save_pid.begin() + 8));
      EXPECT_EQ(file(SYS_PID_FILE), pid);
      EXPECT_EQ(file(SYS_IOM_FILE), Bytes(2048, 0)) << "the module tool has not saved yet";
      EXPECT_EQ(cfg_pending(b, 2).cfg_num, 48);
      EXPECT_EQ(call(b, save_modules), Bytes(save_modules.begin(), save_modules.begin() + 8));
    } else {
      EXPECT_EQ(call(b, save_modules), Bytes(save_modules.begin(), save_modules.begin() + 8));
      EXPECT_EQ(file(SYS_IOM_FILE), want_iom);
      EXPECT_EQ(file(SYS_PID_FILE), Bytes(512, 0)) << "the PID tool has not saved yet";
      EXPECT_EQ(cfg_pending(a, 4).cfg_num, 400);
      EXPECT_EQ(call(a, save_pid), Bytes(save_pid.begin(), save_pid.begin() + 8));
    }
    EXPECT_EQ(file(SYS_PID_FILE), pid);
    EXPECT_EQ(file(SYS_IOM_FILE), want_iom);
    for (uint8_t block : {2, 4}) {
      EXPECT_EQ(cfg_pending(a, block).cfg_num, 0);
      EXPECT_EQ(cfg_pending(b, block).cfg_num, 0);
      EXPECT_EQ(cfg_unsaved(block).cfg_num, 0);
    }
  }
}

// Bytes acknowledged to one tool survive another tool's save of the same block, and to a
// tool gone from its connection slot; a tool's own save still persists all of its own range.
TEST_F(CfgData, ASaveKeepsWhatOtherSessionsWroteToItsBlock) {
  const Bytes all = pid_adr_table();
  auto slice = [&](size_t from, size_t n) { return Bytes(all.begin() + from, all.begin() + from + n); };
  CfgSession a, b;
  EXPECT_EQ(call(a, req(4, 2, 0, slice(0, 16))).size(), 8u);
  EXPECT_EQ(call(b, req(4, 4, 300, slice(300, 16))).size(), 8u);
  Bytes f = file(SYS_PID_FILE);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), slice(0, 16)) << "acknowledged to the other tool";
  EXPECT_EQ(Bytes(f.begin() + 300, f.begin() + 316), slice(300, 16));
  EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 300), Bytes(284, 0)) << "nothing between the two ranges";
  EXPECT_EQ(cfg_unsaved(4).cfg_num, 0);
  EXPECT_EQ(cfg_pending(a, 4).cfg_num, 16) << "the first tool's save will persist its range again";

  write_rooted(SYS_PID_FILE, Bytes(512, 0));  // the file as it was before, to show what the next save puts in
  EXPECT_EQ(call(a, req(4, 4, 100, slice(100, 16))).size(), 8u);
  f = file(SYS_PID_FILE);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), slice(0, 16)) << "its whole own range";
  EXPECT_EQ(Bytes(f.begin() + 100, f.begin() + 116), slice(100, 16));
  EXPECT_EQ(Bytes(f.begin() + 300, f.begin() + 316), Bytes(16, 0)) << "saved by the other tool, not this one's";

  // A connection slot taken by a new tool: the old tool's unsaved bytes go in with the next save.
  EXPECT_EQ(call(a, req(4, 2, 200, slice(200, 16))).size(), 8u);
  cfg_session_reset(a);
  EXPECT_EQ(cfg_pending(a, 4).cfg_num, 0);
  EXPECT_EQ(call(b, req(4, 4, 400, slice(400, 4))).size(), 8u);
  f = file(SYS_PID_FILE);
  EXPECT_EQ(Bytes(f.begin() + 200, f.begin() + 216), slice(200, 16));
  EXPECT_EQ(Bytes(f.begin() + 400, f.begin() + 404), slice(400, 4));
}

// UDP peers by address and port; a new peer when all are taken gets the least recently
// heard one's session, emptied, and that peer's bytes stay unsaved bytes of their block.
TEST_F(CfgData, UdpPeersGetTheirOwnSessionsLeastRecentlyHeardReused) {
  constexpr uint32_t HOST = 0x0100A8C0, OTHER = 0x0200A8C0;
  CfgPeerSessions peers;
  CfgSession* first[CFG_UDP_PEERS];
  for (int i = 0; i < CFG_UDP_PEERS; ++i) {
    first[i] = &peers.of(HOST, static_cast<uint16_t>(40000 + i));
    EXPECT_EQ(call(*first[i], req(4, 2, static_cast<uint16_t>(16 * i), {0x41, 0x9C})).size(), 8u);
  }
  for (int i = 0; i < CFG_UDP_PEERS; ++i) EXPECT_EQ(&peers.of(HOST, static_cast<uint16_t>(40000 + i)), first[i]);
  EXPECT_EQ(&peers.of(HOST, 40000), first[0]);  // heard again: 40001 is now the oldest
  CfgSession& other = peers.of(OTHER, 40000);
  EXPECT_EQ(&other, first[1]) << "another address is another peer, in the oldest one's place";
  EXPECT_EQ(cfg_pending(other, 4).cfg_num, 0) << "a reused session starts empty";
  EXPECT_EQ(cfg_pending(*first[0], 4).cfg_num, 2) << "the other peers keep theirs";
  EXPECT_EQ(&peers.of(HOST, 40001), first[2]) << "the dropped peer comes back as a new one";
  EXPECT_EQ(cfg_unsaved(4).cfg_start, 0);
  EXPECT_EQ(cfg_unsaved(4).cfg_num, 16 * (CFG_UDP_PEERS - 1) + 2) << "the dropped peers' bytes are still unsaved";
}

// Two tools on two threads writing and saving their own blocks over and over: every round
// of each ends up in its own file, nothing of the other's.
TEST_F(CfgData, SessionsOnTwoThreadsEachSaveTheirOwnBlock) {
  constexpr int ROUNDS = 20;
  auto tool = [](uint8_t block, uint16_t ofs, uint8_t base) {
    CfgSession s;
    for (int round = 0; round < ROUNDS; ++round) {
      Bytes data(32);
      for (size_t i = 0; i < data.size(); i += 2) {  // holding registers 40001.. for the PID table
        data[i] = static_cast<uint8_t>(0x41 + base + round);
        data[i + 1] = 0x9C;
      }
      if (call(s, req(block, 2, ofs, Bytes(data.begin(), data.begin() + 16))).size() != 8u) return false;
      if (call(s, req(block, 4, static_cast<uint16_t>(ofs + 16), Bytes(data.begin() + 16, data.end()))).size() != 8u)
        return false;
    }
    return true;
  };
  bool ok_a = false, ok_b = false;
  std::thread ta([&] { ok_a = tool(4, 64, 0); });
  std::thread tb([&] { ok_b = tool(5, 128, 100); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  const Bytes adr = file(SYS_PID_FILE), value = file(SYS_PID_VALUE_FILE);
  for (size_t i = 0; i < 32; i += 2) {
    EXPECT_EQ(adr[64 + i], 0x41 + ROUNDS - 1);
    EXPECT_EQ(value[128 + i], 0x41 + 100 + ROUNDS - 1);
  }
  EXPECT_EQ(Bytes(adr.begin(), adr.begin() + 64), Bytes(64, 0));
  EXPECT_EQ(Bytes(value.begin(), value.begin() + 128), Bytes(128, 0));
  EXPECT_EQ(Bytes(adr.begin() + 96, adr.end()), Bytes(512 - 96, 0));
  EXPECT_EQ(Bytes(value.begin() + 160, value.end()), Bytes(1024 - 160, 0));
}

// This table's file has 16 bytes in front of the 2048 table bytes, so block offset 16 lands at
// file offset 32. Successful answers carry 1 in both the target and block bytes, while an error
// answer keeps the target it was sent.
TEST_F(CfgData, ExtraModuleTable) {
  clear_all_extra_module();
  // The write below covers entries 1 and 2, so the error count set in entry 0 shows that a save
  // clears counts outside the written range too.
  IOM_EXTRA_PARA_ADDR[0].err_count = 5;
  Bytes data = seq(32);
  for (int i : {12, 13, 14, 28, 29, 30}) data[i] = 0;  // error counts and states, cleared on save
  Bytes r = req(226, 4, 16, data);
  Bytes a = call(r);
  ASSERT_EQ(a.size(), 8u);
  Bytes want(r.begin(), r.begin() + 8);
  want[2] = want[3] = 1;
  EXPECT_EQ(a, want);
  EXPECT_EQ(IOM_EXTRA_PARA_ADDR[0].err_count, 0) << "errors cleared on save";
  Bytes f = file(SYS_IOM_EXTRA_FILE);
  ASSERT_EQ(f.size(), 2064u);
  // The file starts with the request's header as received, still with target 254 and block 226,
  // and not with the altered header of the answer.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), Bytes(r.begin(), r.begin() + 8));
  EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 64), data);

  Bytes read = call(rd(226, 16, 32));
  ASSERT_EQ(read.size(), 40u);
  EXPECT_EQ(read[2], 1);
  EXPECT_EQ(read[3], 1);
  EXPECT_EQ(Bytes(read.begin() + 8, read.end()), data);

  Bytes over = call(req(226, 2, 2040, Bytes(16, 0)));
  EXPECT_EQ(over[2], 254);
  EXPECT_EQ(over[3], 0x80);
}

TEST_F(CfgData, EventAreaAlarmDateCheck) {
  // The clock is in 2024, a leap year.
  struct Case {
    uint8_t lab, month, day, hour, minute, second;
    bool stored;
  };
  // In the label byte 0x80 enables the alarm, and 0x10, 0x08, 0x04, 0x02 and 0x01 select month,
  // day, hour, minute and second. 0x87 therefore checks just the time of day, and 0x1F, lacking
  // the enable bit, lets 30 February through.
  const Case cases[] = {{0x9F, 2, 30, 0, 0, 0, false}, {0x9F, 2, 29, 0, 0, 0, true},  {0x9F, 13, 1, 0, 0, 0, false},
                        {0x9F, 0, 1, 0, 0, 0, false},  {0x9F, 4, 31, 0, 0, 0, false}, {0x87, 1, 1, 24, 0, 0, false},
                        {0x87, 1, 1, 23, 60, 0, false}, {0x87, 1, 1, 23, 59, 60, false}, {0x1F, 2, 30, 0, 0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.month) + "-" + std::to_string(c.day) + " " + std::to_string(c.hour));
    // Settings and file are reset for each case; otherwise an accepted alarm would remain and make
    // a later refusal look stored.
    event_para_init();
    write_rooted(SYS_PARA_FILE, Bytes(256, 0));
    Bytes ev(32, 0);
    ev[2] = 1;
    ev[8] = c.lab;
    ev[9] = c.month;
    ev[10] = c.day;
    ev[11] = c.hour;
    ev[12] = c.minute;
    ev[13] = c.second;
    Bytes a = call(req(3, 4, 0, ev));
    // A bad date sent to the event block is dropped without an answer, unlike the same kind of
    // mistake sent through the system block, which gets the value error.
    EXPECT_EQ(a.size(), c.stored ? 8u : 0u);
    EXPECT_EQ(EVENT_PARA_ADDR->rtc_alarm_lab, c.stored ? c.lab : 0);
    Bytes f = file(SYS_PARA_FILE);
    // The event area is part of the system parameter file, starting at byte 192.
    EXPECT_EQ(Bytes(f.begin() + 192, f.begin() + 224), c.stored ? ev : Bytes(32, 0));
  }
}

TEST_F(CfgData, SystemInformationClockAndErrorWord) {
  // The first byte of the record is a command: 1 sets the clock from the bytes after it, and 2
  // clears the error words. The year is sent as an offset from 2000, so 2024 becomes 24.
  auto set_time = [&](int y, int mo, int d, int h, int mi, int s) {
    Bytes info(64, 0);
    info[0] = 1;
    info[1] = static_cast<uint8_t>(h);
    info[2] = static_cast<uint8_t>(mi);
    info[3] = static_cast<uint8_t>(s);
    info[4] = static_cast<uint8_t>(y - 2000);
    info[5] = static_cast<uint8_t>(mo);
    info[6] = static_cast<uint8_t>(d);
    return call(req(6, 2, 0, info));
  };
  const time_t before = board_.now;
  EXPECT_EQ(set_time(2024, 2, 30, 12, 0, 0).size(), 0u);
  EXPECT_EQ(set_time(2024, 2, 29, 24, 0, 0).size(), 0u);
  EXPECT_EQ(board_.now, before);
  EXPECT_EQ(set_time(2024, 2, 29, 12, 34, 56).size(), 8u);
  EXPECT_EQ(board_.now, utc(2024, 2, 29, 12, 34, 56));
  // Counts one set, so the two refused dates never reached the board's clock.
  EXPECT_EQ(board_.rtc_sets, 1);

  Sys_Err = 0x12345;
  Sys_Err_Save = 7;
  Init_State = 0x302;
  sys_ad_buf.ad2_p = 0x1234;
  sys_ad_buf.ad3_f = 25.5f;
  Bytes a = call(rd(6, 0, 64));
  ASSERT_EQ(a.size(), 72u);
  EXPECT_EQ(a[7], 64);
  SysInfo info;
  std::memcpy(&info, a.data() + 8, 64);
  // Reads back as 0 although 1 was written there: the command byte is not kept as state.
  EXPECT_EQ(info.t_state, 0);
  EXPECT_EQ(Bytes(a.begin() + 9, a.begin() + 16), (Bytes{12, 34, 56, 24, 2, 29, 4})) << "a Thursday";
  EXPECT_EQ(info.ad2_p, 0x1234);
  EXPECT_EQ(info.ad3_f, 25.5f);
  // The record has 16 bits for the error word, so 0x12345 is reported by its low half.
  EXPECT_EQ(info.sys_err, 0x2345);
  EXPECT_EQ(info.sys_err_save, 7);
  EXPECT_EQ(info.sys_state, 1);
  // 0x302 + 48 is 0x332, and the one-byte field keeps 0x32.
  EXPECT_EQ(info.init_state, static_cast<uint8_t>(0x302 + 3 * 16));

  Bytes clear(64, 0);
  clear[0] = 2;
  EXPECT_EQ(call(req(6, 2, 0, clear)).size(), 8u);
  EXPECT_EQ(Sys_Err, 0u);
  EXPECT_EQ(Sys_Err_Save, 0);
}

TEST_F(CfgData, SilentRequests) {
  // These get no answer at all instead of an error: blocks 8 and 160, calibration addressed to
  // target 17 instead of 255, a length byte of 32 with 16 bytes behind it, and a request shorter
  // than the header.
  for (const Bytes& r : {rd(8, 0, 4), req(8, 4, 0, Bytes(4, 1)), req(160, 1, 0, {}, 0, 255), req(161, 1, 0, {}, 0, 17),
                         req(2, 2, 0, Bytes(16, 1), 32) /* data cut short */, Bytes{1, 0x89, 254, 1}}) {
    Bytes before = map_bytes();
    EXPECT_EQ(call(r).size(), 0u);
    EXPECT_EQ(map_bytes(), before);
  }
}

TEST_F(CfgData, IdentityText) {
  Bytes a = call(rd(128, 0, 0));
  std::string t = text(a);
  EXPECT_EQ(a[7], t.size());
  // rfind with position 0 can match just at the start, so this is a "begins with" test.
  EXPECT_EQ(t.rfind("Configuration:\r\nNET0/NET1/CAN/RS485/RS485/RS232/RS232/AI6/DI8/DO4\r\nCore Program:\r\n", 0), 0u)
      << t;
  EXPECT_NE(t.find("\r\nFunBlock Ver : 1.0.1\r\n"), std::string::npos) << t;
}

TEST_F(CfgData, ChannelBlockSavesAndSetsPortProtocols) {
  for (auto& u : SYS_PARA_ADDR->us) u.protocol = 1;
  Bytes head = {2, 0, 0, 0, 0, 0, 0x10, 0x27};  // carried on Ethernet 1
  EXPECT_EQ(call(req(18, 4, 0, head)).size(), 8u);
  EXPECT_EQ(posted(), std::vector<SdnpMsg>{SdnpMsg::ChannelReplaced});
  EXPECT_EQ(SYS_PARA_ADDR->net[1].protocol, 3);
  EXPECT_EQ(SYS_PARA_ADDR->net[0].protocol, 0);
  Bytes f = file(SDNP_CHNL0_FILE);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), head);
  EXPECT_EQ(file(SYS_PARA_FILE)[64 + 16 + 13], 3);
}

// Each carrier code, the protocol codes of the ports it gives, and the code they give back.
TEST_F(CfgData, ChannelCarrierAndPortProtocolsAgree) {
  struct Row {
    uint8_t code;
    int us[3], net[2];
    uint8_t back;
  };
  constexpr Row kRows[] = {
      {0, {1, 1, 1}, {0, 0}, 0}, {1, {1, 1, 1}, {3, 0}, 1}, {2, {1, 1, 1}, {0, 3}, 2}, {3, {3, 1, 1}, {0, 0}, 3},
      {4, {1, 3, 1}, {0, 0}, 4}, {5, {1, 1, 3}, {0, 0}, 5}, {6, {1, 1, 1}, {0, 0}, 0},
  };
  for (const Row& r : kRows) {
    SDNP_CHNL0_ADDR->port = r.code;
    cfg_dnp_from_dnp();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SYS_PARA_ADDR->us[i].protocol, r.us[i]) << int(r.code);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(SYS_PARA_ADDR->net[i].protocol, r.net[i]) << int(r.code);
    cfg_dnp_from_sys();
    EXPECT_EQ(SDNP_CHNL0_ADDR->port, r.back);
    EXPECT_EQ(posted(), std::vector<SdnpMsg>{SdnpMsg::CarrierChanged});
  }
  // Two ports that say DNP3: a serial port before an Ethernet port, the lower number first.
  SYS_PARA_ADDR->us[1].protocol = 3;
  SYS_PARA_ADDR->us[2].protocol = 3;
  SYS_PARA_ADDR->net[0].protocol = 3;
  cfg_dnp_from_sys();
  EXPECT_EQ(SDNP_CHNL0_ADDR->port, 4);
  EXPECT_EQ(file(SDNP_CHNL0_FILE)[0], 4);
  SYS_PARA_ADDR->us[1].protocol = SYS_PARA_ADDR->us[2].protocol = 1;
  SYS_PARA_ADDR->net[1].protocol = 3;
  cfg_dnp_from_sys();
  EXPECT_EQ(SDNP_CHNL0_ADDR->port, 1);
}

TEST_F(CfgData, PasswordAndKeyNeverLeave) {
  OtherCfg& o = SDNP_CHNL0_ADDR->OTHER;
  std::strcpy(o.UserName, "admin");
  std::strcpy(o.PassWord, "s3cret");
  o.AuthenticationKey = 0xA1B2C3D4;
  Bytes a = call(rd(20, 0, 116));
  ASSERT_EQ(a.size(), 124u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data()) + 8 + 96), "admin");
  EXPECT_EQ(Bytes(a.begin() + 8 + 104, a.end()), Bytes(12, 0));
  Bytes chnl = call(rd(18, 5136 + 96, 20));
  EXPECT_EQ(Bytes(chnl.begin() + 16, chnl.end()), Bytes(12, 0));

  // Writing back what was read keeps the secrets; a new password replaces the old one.
  Bytes rec(a.begin() + 8, a.end());
  rec[0] = 'X';
  EXPECT_EQ(call(req(20, 4, 0, rec)).size(), 8u);
  EXPECT_EQ(posted(), std::vector<SdnpMsg>{SdnpMsg::IdentityReplaced});
  EXPECT_STREQ(o.PassWord, "s3cret");
  EXPECT_EQ(o.AuthenticationKey, 0xA1B2C3D4u);
  EXPECT_EQ(o.LocationName[0], 'X');
  Bytes f = file(SDNP_CHNL0_FILE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data()) + 5136 + 104), "s3cret");
  std::memcpy(rec.data() + 104, "newpw\0\0\0", 8);
  EXPECT_EQ(call(req(20, 2, 0, rec)).size(), 8u);
  EXPECT_STREQ(o.PassWord, "newpw");
}

TEST_F(CfgData, PidValuesSavedThenFilledIntoRegisters) {
  PIDAdrConfig& adr = PID_PARA_ADDR->adr[0];
  adr.enable = 1;
  adr.Tt_adr = 40001;
  adr.Sp_adr = 40002;
  adr.Kp_adr = 40003;
  PIDConfig v{};
  v.Tt = 77;
  v.Sp = 123.9f;
  v.Kp = 1.5f;
  Bytes data(64);
  std::memcpy(data.data(), &v, 64);
  EXPECT_EQ(call(req(5, 4, 0, data)).size(), 8u);
  // The save let go of the loops: a pass reads its run flag from the register again.
  adr.St_adr = 40010;
  write_reg_n(40010, 1);
  cal_reg_pid(0);
  EXPECT_EQ(PID_PARA_ADDR->value[0].St, 1);
  Bytes f = file(SYS_PID_VALUE_FILE);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 64), data);
  EXPECT_EQ(read_reg_n(40001), 77);
  EXPECT_EQ(read_reg_n(40002), 123);
  EXPECT_EQ(read_reg_f(40003, 0), 1.5f);
}

TEST_F(CfgData, CalibrationService) {
  for (int i = 0; i < AI_CHANNELS; ++i) ai_org[i] = static_cast<uint16_t>(0x100 * i + 1);
  Bytes a = call(req(161, 1, 0, {}, 0, 255));
  ASSERT_EQ(a.size(), 24u);
  // Raw readings are two bytes per channel, low byte first: channel 3 holds 0x0301 and starts at
  // data byte 6.
  EXPECT_EQ(a[8 + 6], 0x01);
  EXPECT_EQ(a[8 + 7], 0x03);

  Bytes para = ai_table();
  Bytes w = req(161, 4, 0, para, 0, 255);
  EXPECT_EQ(call(w).size(), 8u);
  EXPECT_EQ(file(AI_PARA_FILE), para);
  EXPECT_EQ(0, std::memcmp(Ai_Para, para.data(), 256));
  Bytes r = call(req(161, 3, 0, {}, 0, 255));
  ASSERT_EQ(r.size(), 264u);
  EXPECT_EQ(Bytes(r.begin() + 8, r.end()), para);
  // The length byte is 0 for this table and cannot reveal the cut, so the received size has to
  // decide.
  EXPECT_EQ(call(Bytes(w.begin(), w.begin() + 100)).size(), 0u) << "calibration data cut short";

  // Operation 5 carries no data and replaces the calibration just written: n1 of channel 0 goes
  // from 6000 to 54079.
  EXPECT_EQ(call(req(161, 5, 0, {}, 0, 255)).size(), 8u);
  EXPECT_EQ(Ai_Para[0].n1, 54079);
}

// A failed save does not change the answer and does not undo the write in memory, so an
// acknowledgement is no proof that the file was updated.
TEST_F(CfgData, MissingFileStillAnswers) {
  std::remove(rooted(SYS_PID_FILE).c_str());
  EXPECT_EQ(call(req(4, 4, 0, Bytes(32, 1))).size(), 8u);
  EXPECT_EQ(PID_PARA_ADDR->adr[0].St_adr, 0x0101);
  EXPECT_TRUE(file(SYS_PID_FILE).empty()) << "a save never creates the file";
}

namespace {

// A device with factory settings in every block.
class CfgChecks : public CfgData {
 protected:
  // The defaults go in after the base set-up. With legal values all around, a refusal can be put
  // down to the bytes a case writes.
  void SetUp() override {
    CfgData::SetUp();
    sys_para_defaults();
    clear_all_module();
    clear_all_extra_module();
    sdnp_chnl_init();
    sdnp_db_init();
    set_Ai_Adjust_value();
  }
  // Low byte first, cut to n bytes: le(40001, 2) gives 41 9C.
  static Bytes le(uint64_t v, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  }
  static Bytes module(uint8_t type, uint8_t function, uint16_t count) {
    IOMConfig e{};
    e.module_type = type;
    e.module_address = 1;
    e.signal_type = function;
    e.scan_time = 0x21;
    e.reg_num = count;
    Bytes b(16);
    std::memcpy(b.data(), &e, sizeof e);
    return b;
  }
  // Copies the live calibration and replaces one float, so the other fields stay legal. It has to
  // run after the defaults are loaded.
  static Bytes ai_with(size_t channel, size_t field, float v) {
    Bytes b(reinterpret_cast<const uint8_t*>(Ai_Para), reinterpret_cast<const uint8_t*>(Ai_Para) + 256);
    std::memcpy(b.data() + channel * sizeof(AiPara) + field, &v, sizeof v);
    return b;
  }
};

// Writes that would leave a record unusable are refused with the error answer, and nothing
// of them is stored, in memory or on file; the same write with a legal value is taken.
TEST_F(CfgChecks, InvalidWritesAreRefusedAndStoreNothing) {
  const size_t us1 = offsetof(SysPara, us);
  struct Case {
    const char* what;
    uint8_t target, block, op;
    uint16_t offset;
    Bytes bad, good;
  };
  const Case cases[] = {
      {"serial1.baud 1234567", 254, 1, 4, us1 + 4, le(1234567, 4), le(19200, 4)},
      {"serial1.baud 12345", 254, 1, 4, us1 + 4, le(12345, 4), le(300, 4)},
      {"serial1.baud 4294967295", 254, 1, 4, us1 + 4, le(0xFFFFFFFF, 4), le(115200, 4)},
      {"serial1.parity 9", 254, 1, 4, us1 + 8, {9}, {0}},
      {"serial1.data_bits 77", 254, 1, 4, us1 + 9, {77}, {2}},
      {"serial1.port_type 0", 254, 1, 4, us1 + 11, {0}, {1}},
      {"net0.port 0", 254, 1, 4, offsetof(SysPara, net) + 10, {0, 0}, {2, 88}},
      {"dnp port 9", 254, 18, 4, 0, {9}, {1}},
      {"dnp confirmMode 3", 254, 18, 2, 10, {3}, {2}},
      {"session 0 event mode 4", 254, 18, 2, 16 + 33, {4}, {3}},
      {"session 0 di_num 201", 254, 18, 2, 16 + 64, le(201, 2), le(200, 2)},
      {"map.0.modbus_reg 65000", 254, 17, 4, 0, le(65000, 2), le(40001, 2)},
      {"pid St_adr 20000", 254, 4, 4, 0, le(20000, 2), le(40001, 2)},
      {"pid Kp_adr 49999 (a float needs two)", 254, 4, 4, 16, le(49999, 2), le(49998, 2)},
      {"extra module fn 16 count 0xFFFF", 254, 226, 2, 0, module(0xB8, 16, 0xFFFF), module(0xB8, 16, 120)},
      {"module table CAN count 257", 254, 2, 4, 0, module(144, 0x90, 257), module(144, 0x90, 2)},
      {"serial module count 121", 254, 2, 4, 0, module(160, 16, 121), module(160, 16, 120)},
      {"module fn 7", 254, 2, 2, 0, module(161, 7, 1), module(161, 6, 1)},
      {"extra module of the pass-through type", 254, 226, 2, 0, module(250, 3, 1), module(0xB8, 3, 1)},
      {"alarm on, month 13, in the system block", 254, 1, 4, offsetof(SysPara, event) + 8, {0x90, 13, 1, 0, 0, 0},
       {0x90, 12, 31, 23, 59, 59}},
      {"ai 0.a0 -1000", 255, 161, 4, 0, ai_with(0, offsetof(AiPara, a0), -1000), ai_with(0, offsetof(AiPara, a0), 0)},
      {"ai 0.a_max 1e30", 255, 161, 4, 0, ai_with(0, offsetof(AiPara, a_max), 1e30f),
       ai_with(0, offsetof(AiPara, a_max), 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes before = map_bytes();
    Bytes ai_before(reinterpret_cast<const uint8_t*>(Ai_Para), reinterpret_cast<const uint8_t*>(Ai_Para) + 256);
    std::vector<Bytes> files;
    for (const ParaFileSize& f : PARA_FILES) files.push_back(file(f.file));
    Bytes a = call(req(c.block, c.op, c.offset, c.bad, c.target == 255 ? 0 : -1, c.target));
    ASSERT_GT(a.size(), 8u);
    EXPECT_EQ(a[3], 0x80);
    EXPECT_EQ(text(a), "data value err!\r\n");
    EXPECT_EQ(map_bytes(), before);
    EXPECT_EQ(0, std::memcmp(Ai_Para, ai_before.data(), 256));
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(file(PARA_FILES[i].file), files[i]) << PARA_FILES[i].file;
    EXPECT_EQ(cfg_pending(session_, c.block).cfg_num, 0) << "a refused write is not pending either";

    Bytes r = req(c.block, c.op, c.offset, c.good, c.target == 255 ? 0 : -1, c.target);
    Bytes ok = call(r);
    ASSERT_EQ(ok.size(), 8u);
    EXPECT_NE(ok[3], 0x80);
    cfg_pending_clear();
  }
}

}  // namespace

// The status block answers reads by offset in chunks and refuses every other operation.
TEST_F(CfgData, StatusBlockIsReadOnly) {
  const uint16_t size = sizeof(StatusBlock);
  EXPECT_EQ(call(rd(STATUS_BLOCK, 0, 16)).size(), 8u + 16);
  EXPECT_EQ(call(rd(STATUS_BLOCK, static_cast<uint16_t>(size - 240), 240)).size(), 8u + 240);
  struct Case {
    Bytes r;
    const char* text;
  };
  const Case cases[] = {
      {req(STATUS_BLOCK, 0, 0, {}), "operation type err!\r\n"},
      {req(STATUS_BLOCK, 2, 0, {1, 2}), "operation type err!\r\n"},
      {req(STATUS_BLOCK, 4, 0, {1, 2}), "operation type err!\r\n"},
      {req(STATUS_BLOCK, 5, 0, {}), "operation type err!\r\n"},
      {rd(STATUS_BLOCK, static_cast<uint16_t>(size - 16), 17), "data overflow err!\r\n"},
  };
  for (const Case& c : cases) {
    Bytes before = map_bytes();
    Bytes a = call(c.r);
    ASSERT_GE(a.size(), 8u);
    EXPECT_EQ(a[3], 0x80);
    EXPECT_EQ(text(a), c.text);
    EXPECT_EQ(map_bytes(), before);
  }
}

// What the scan bookkeeping stored for an entry reaches the block: failures, a good poll,
// and nothing for an entry that never ran.
TEST_F(CfgData, StatusBlockCarriesModuleHealth) {
  clear_all_module();
  ASSERT_EQ(add_module(1, 5, 3, 0x21, 40001, 40001, 2), 0);
  ASSERT_EQ(add_module(1, 6, 3, 0x21, 40003, 40001, 2), 1);
  const ModuleJob job = module_job(ModuleTable::MODULES, 0);
  ASSERT_EQ(module_job_done(job, false), 1);
  ASSERT_EQ(module_job_done(job, false), 1);
  ASSERT_EQ(module_job_done(job, true), 1);
  StatusBlock s{};
  for (uint16_t at = 0; at < sizeof s; at = static_cast<uint16_t>(at + 240)) {
    const uint8_t n = static_cast<uint8_t>(std::min<size_t>(240, sizeof s - at));
    Bytes a = call(rd(STATUS_BLOCK, at, n));
    ASSERT_EQ(a.size(), 8u + n);
    std::memcpy(reinterpret_cast<uint8_t*>(&s) + at, a.data() + 8, n);
  }
  EXPECT_EQ(s.modules[0].failures, 2);
  EXPECT_EQ(s.modules[0].flags & (HEALTH_ANSWERED | HEALTH_FAILED | HEALTH_LAST_FAILED), HEALTH_ANSWERED | HEALTH_FAILED);
  EXPECT_NE(s.modules[0].good_ago_ms, HEALTH_NEVER);
  EXPECT_EQ(s.modules[1].good_ago_ms, HEALTH_NEVER);
  EXPECT_EQ(s.modules[1].failures, 0);
  EXPECT_EQ(s.modules[1].flags, 0);
  // A written table is other modules: what was known of its entries is forgotten.
  scan_table_written(false);
  EXPECT_EQ(module_health(ModuleTable::MODULES, 0).good_ago_ms, HEALTH_NEVER);
  EXPECT_EQ(module_health(ModuleTable::MODULES, 0).failures, 0);
}
