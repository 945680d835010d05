#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/modbus_slave.h"
#include "common/module.h"
#include "common/module_queue.h"
#include "drivers/can_driver.h"
#include "drivers/io_driver.h"
#include "common/modbus_frame.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "fixture.h"
#include "platform/sim/board.h"
#include "task/usart_task.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC high byte first, as CRC16 returns it already arranged for sending. For 1, 3, 0,
// 0, 0, 1 the frame therefore ends in 0x84, 0x0A.
Bytes with_crc(Bytes f) {
  u_short c = CRC16(f.data(), static_cast<u_short>(f.size()));
  f.push_back(static_cast<uint8_t>(c >> 8));
  f.push_back(static_cast<uint8_t>(c));
  return f;
}

// A board that records the line-mode requests.
class RecordingBoard : public platform::SimBoard {
 public:
  // Stores a copy of the request, so it can be examined after the caller's structure is gone. The
  // descriptor is ignored and -1 is returned, as no real line is switched.
  int serial_line_mode(int, const platform::serial_rs485_232& m) override {
    modes.push_back(m);
    return -1;
  }
  std::vector<platform::serial_rs485_232> modes;
};

// Ports served on one end of a socket pair; the test plays the master on the other.
class Usart : public FirmwareTest {
 protected:
  // The base fixture runs first because the paths from rooted() are used right after it. The board
  // must be installed before a port function asks for pins or line modes. In each pair, end 0 goes
  // to the device and end 1 stays with the test.
  void SetUp() override {
    FirmwareTest::SetUp();
    std::filesystem::create_directories(rooted("/dev"));
    ASSERT_EQ(platform::sim_board_create(rooted("/dev/board").c_str()), 0);
    board_ = new RecordingBoard();
    platform::set_board(board_);
    Io_Portfd = board_->gpio_open();
    for (int p = 1; p <= 4; ++p) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock_[p - 1]), 0);
      us_set_fd(p, sock_[p - 1][0]);
      cfg(p) = UsartConfig{1, 1, 0, p <= 2 ? uint8_t{1} : uint8_t{0}, 9600, 4, 3, 0, p <= 2 ? uint8_t{1} : uint8_t{0},
                           1, 0};
    }
    // The feeds append at us_wp, so a test has to begin with it at 0.
    fifo_.us_wp = 0;
  }
  // Undoes SetUp in reverse: the ports let go of their descriptors before these are closed, and
  // the board is uninstalled before it is deleted, so no port or global is left pointing at
  // something gone.
  void TearDown() override {
    for (int p = 1; p <= 4; ++p) {
      us_set_fd(p, 0);
      close(sock_[p - 1][0]);
      close(sock_[p - 1][1]);
    }
    board_->gpio_close(Io_Portfd);
    Io_Portfd = -1;
    platform::set_board(nullptr);
    delete board_;
    FirmwareTest::TearDown();
  }
  // Ports 1 to 3 are in the us array at port - 1; the settings of port 4 are in the separate
  // member us3.
  UsartConfig& cfg(int port) { return port == 4 ? SYS_PARA_ADDR->us3 : SYS_PARA_ADDR->us[port - 1]; }
  void rtu(const Bytes& piece, int port = 1) { rtu_slave_feed(port, cfg(port), fifo_, piece.data(), static_cast<int>(piece.size())); }
  void asc(const std::string& piece, int port = 1) {
    asc_slave_feed(port, cfg(port), fifo_, reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int>(piece.size()));
  }
  // Everything the device has sent on a port so far.
  Bytes sent(int port = 1) {
    // Reading drains the socket, so a second call returns just what was sent since the first.
    // MSG_DONTWAIT makes recv fail instead of block once nothing is waiting, which is what lets a
    // test assert silence.
    Bytes out;
    uint8_t b[1024];
    ssize_t n;
    while ((n = recv(sock_[port - 1][1], b, sizeof b, MSG_DONTWAIT)) > 0) out.insert(out.end(), b, b + n);
    return out;
  }
  void master_writes(const Bytes& b, int port = 1) {
    ASSERT_EQ(write(sock_[port - 1][1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  uint8_t pin(int n) { return board_->image()->pin_level[n]; }

  RecordingBoard* board_ = nullptr;
  int sock_[4][2];
  UsRxFifo fifo_;
};

// Reads one holding register at address 0 of station 1. A good answer has 7 bytes: station,
// function, byte count 2, two data bytes and the CRC.
const Bytes kReadHold = with_crc({1, 3, 0, 0, 0, 1});

// Both functions judge by the first seven bytes: one gives the length of a request, the other of
// an answer. A write of registers with byte count 4 is 9 + 4 = 13 bytes long, and a read answer
// with byte count 6 is 5 + 6 = 11. The expected values are kept to 8 bits, so 9 + 250 gives 3 and
// 5 + 251 gives 0. Function codes without a rule also give 0.
TEST_F(Usart, LengthRules) {
  const struct {
    Bytes frame;
    int slave, master;
  } cases[] = {
      {{1, 1, 2, 0, 0, 0, 0}, 8, 7},        {{1, 4, 6, 0, 0, 0, 0}, 8, 11},       {{1, 5, 0, 0, 0, 0, 0}, 8, 8},
      {{1, 6, 0, 0, 0, 0, 0}, 8, 8},        {{1, 15, 0, 0, 0, 9, 2}, 11, 8},      {{1, 16, 0, 0, 0, 2, 4}, 13, 8},
      {{1, 16, 0, 0, 0, 0, 250}, 3, 8},     {{1, 0x41, 0, 0, 0, 0, 0}, 0, 0},     {{1, 0x83, 2, 0, 0, 0, 0}, 0, 0},
      {{1, 3, 251, 0, 0, 0, 0}, 8, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(us_rtu_slave_rx_len(c.frame.data()), c.slave) << int(c.frame[1]);
    EXPECT_EQ(us_rtu_master_rx_len(c.frame.data()), c.master) << int(c.frame[1]);
  }
}

TEST_F(Usart, RtuRequestInPiecesIsAnswered) {
  write_hold(0, 0x1234, 0);
  rtu(Bytes(kReadHold.begin(), kReadHold.begin() + 5));
  EXPECT_EQ(fifo_.us_wp, 5);
  EXPECT_TRUE(sent().empty());
  rtu(Bytes(kReadHold.begin() + 5, kReadHold.end()));
  EXPECT_EQ(sent(), with_crc({1, 3, 2, 0x12, 0x34}));
  EXPECT_EQ(fifo_.us_wp, 0);

  // Writes two registers from address 10, one byte per call, so the length rule is also met with
  // too few bytes to decide. Register 11 takes the second pair, 0x0C0D.
  Bytes wr = with_crc({1, 16, 0, 10, 0, 2, 4, 0xA, 0xB, 0xC, 0xD});
  for (uint8_t b : wr) rtu({b});
  EXPECT_EQ(sent(), with_crc({1, 16, 0, 10, 0, 2}));
  EXPECT_EQ(read_hold(11, 0), 0x0C0D);
}

TEST_F(Usart, RtuFramesThatGetNoAnswer) {
  cfg(1).station = 1;
  // The bad CRC row has the right two bytes in swapped order.
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"other station", with_crc({2, 3, 0, 0, 0, 1})},
      {"broadcast", with_crc({0, 3, 0, 0, 0, 1})},
      {"bad CRC", {1, 3, 0, 0, 0, 1, 0x0A, 0x84}},
      {"function 0x41", with_crc({1, 0x41, 0, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    rtu(c.frame);
    EXPECT_EQ(fifo_.us_wp, 0) << c.what;
    // The next good request is answered on its own: nothing was left behind.
    rtu(kReadHold);
    EXPECT_EQ(sent(), with_crc({1, 3, 2, 0, 0})) << c.what;
  }
  // With the station itself set to 0, address 0 is the port's own and the same frame that was
  // dropped above is answered.
  cfg(1).station = 0;
  rtu(with_crc({0, 3, 0, 0, 0, 1}));
  EXPECT_EQ(sent(), with_crc({0, 3, 2, 0, 0}));
}

// An exception answer sets the top bit of the function code; 0x88 has it already, so the code
// comes back unchanged, followed by exception code 1.
TEST_F(Usart, RtuOldConfigFunctionGetsTheEngineException) {
  rtu(with_crc({1, 0x88, 0xFE, 1, 0, 0, 0, 0}));
  EXPECT_EQ(sent(), with_crc({1, 0x88, 1}));
}

TEST_F(Usart, ConfigFrameInPiecesIsAnsweredOnceItChecks) {
  Bytes req = with_crc({1, 0x89, 254, 250, 0, 0, 0, 0});  // unknown block: an error text
  rtu(Bytes(req.begin(), req.begin() + 5));
  rtu(Bytes(req.begin() + 5, req.begin() + 8));
  // Eight bytes would complete an ordinary read request, but this frame has ten. It must be kept
  // until its CRC checks, not dropped at eight.
  EXPECT_EQ(fifo_.us_wp, 8);
  EXPECT_TRUE(sent().empty());
  rtu(Bytes(req.begin() + 8, req.end()));
  Bytes a = sent();
  ASSERT_GT(a.size(), 10u);
  EXPECT_EQ(a[1], 0x89);
  EXPECT_EQ(a[3], 0x80);
  // Running the CRC over a frame together with its own CRC gives 0 when the frame is intact.
  EXPECT_EQ(CRC16(a.data(), static_cast<u_short>(a.size())), 0);
  // Targets below 254 belong to CAN modules: not answered here.
  rtu(with_crc({1, 0x89, 3, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fifo_.us_wp, 0);
}

TEST_F(Usart, AsciiRequestInPiecesIsAnswered) {
  write_hold(0, 0x00AB, 0);
  cfg(1).time_delay = 1000;  // the ASCII answer takes no pause: the test would hang 10 s
  asc(":01");
  EXPECT_TRUE(sent().empty());
  asc("0300000001FB\r\n");
  // The LRC is the two's complement of the byte sum: 01 + 03 + 02 + 00 + AB is B1, which gives 4F.
  EXPECT_EQ(sent(), Bytes({':', '0', '1', '0', '3', '0', '2', '0', '0', 'A', 'B', '4', 'F', '\r', '\n'}));
  EXPECT_EQ(fifo_.us_wp, 0);
}

TEST_F(Usart, AsciiFramesThatGetNoAnswer) {
  // In order: no carriage return before the line feed, another station, an LRC off by one, too
  // short, and no colon.
  const char* bad[] = {":010300000001FB\n", ":020300000001FA\r\n", ":010300000001FC\r\n", ":0103\r\n", "noise\r\n"};
  for (const char* f : bad) {
    asc(f);
    EXPECT_EQ(fifo_.us_wp, 0) << f;
    // Characters before the colon are skipped and lower-case hex digits are accepted.
    asc("junk:010300000001fb\r\n");
    EXPECT_EQ(sent(), Bytes({':', '0', '1', '0', '3', '0', '2', '0', '0', '0', '0', 'F', 'A', '\r', '\n'})) << f;
  }
}

TEST_F(Usart, OverflowEmptiesTheBuffer) {
  Bytes big(300, 1);
  rtu(big);
  rtu(big);
  EXPECT_EQ(fifo_.us_wp, 0);
  rtu(kReadHold);
  EXPECT_EQ(sent().size(), 7u);
}

TEST_F(Usart, SilenceDropsAPartialFrame) {
  master_writes(Bytes(kReadHold.begin(), kReadHold.begin() + 5));
  us_rx_pass(1, fifo_);
  EXPECT_EQ(fifo_.us_wp, 5);
  us_rx_pass(1, fifo_);  // nothing within time_out
  EXPECT_EQ(fifo_.us_wp, 0);
  // The late tail must not be joined to the head dropped above. It is held as a new partial frame
  // and then dropped by the second, silent pass.
  master_writes(Bytes(kReadHold.begin() + 5, kReadHold.end()));
  us_rx_pass(1, fifo_);
  us_rx_pass(1, fifo_);
  EXPECT_TRUE(sent().empty());
  master_writes(kReadHold);
  us_rx_pass(1, fifo_);
  EXPECT_EQ(sent().size(), 7u);
}

TEST_F(Usart, AModuleReplyGoesOutOnItsPortWithoutDisturbingAFrameComingIn) {
  // The CAN link hands the module's raw answer to the port that forwarded the request; the
  // port puts the target in byte 0 with a fresh CRC. Port 4 forwards without a reply route.
  rtu(with_crc({1, 0x89, 7, 1, 1, 0, 0, 4}));
  FcRequest r;
  uint8_t req[US_NET_TX_BUF_SIZE];
  ASSERT_EQ(fc_exchange_take(&r, req, sizeof req), 1);
  EXPECT_EQ(r.src_port, 3);
  master_writes(Bytes(kReadHold.begin(), kReadHold.begin() + 5));
  us_rx_pass(1, fifo_);
  EXPECT_EQ(fifo_.us_wp, 5);
  const Bytes raw = with_crc({0x89, 0x89, 0, 1, 1, 0, 0, 4, 9, 8, 7, 6});
  ASSERT_EQ(fc_exchange_answer(r, raw.data(), static_cast<uint16_t>(raw.size())), 1);
  master_writes(Bytes(kReadHold.begin() + 5, kReadHold.end()));
  us_rx_pass(1, fifo_);
  Bytes want = with_crc({7, 0x89, 0, 1, 1, 0, 0, 4, 9, 8, 7, 6});
  const Bytes answer = with_crc({1, 3, 2, 0, 0});
  want.insert(want.end(), answer.begin(), answer.end());
  EXPECT_EQ(sent(), want);

  rtu(with_crc({1, 0x89, 7, 1, 1, 0, 0, 4}), 4);
  ASSERT_EQ(fc_exchange_take(&r, req, sizeof req), 1);
  EXPECT_EQ(fc_exchange_answer(r, raw.data(), static_cast<uint16_t>(raw.size())), 0);
}

TEST_F(Usart, MasterSendsNothingForAnEntryWhoseRequestDoesNotFit) {
  // Each entry is polled once on port 1 in RTU and in ASCII; a request that fits is sent
  // (and times out), the others send nothing and count as failed all the same.
  struct Case {
    uint8_t fn;
    uint16_t count;
    Bytes rtu;
    std::string asc;
  };
  const Case cases[] = {
      {3, 2, with_crc({7, 3, 0, 0, 0, 2}), ":070300000002F4\r\n"},
      {3, 0, {}, ""},
      {16, 121, {}, ""},
      {0x90, 121, {}, ""},
      {16, 0xFFFF, {}, ""},
      {15, 4097, {}, ""},
  };
  module_init();
  cfg(1).state = 1;
  IOMConfig& live = IOM_PARA_ADDR[0];
  for (const Case& c : cases) {
    for (uint8_t protocol : {1, 2}) {
      const std::string what = std::to_string(c.fn) + " x " + std::to_string(c.count) + " protocol " +
                               std::to_string(protocol);
      cfg(1).protocol = protocol;
      live = IOMConfig{};
      live.module_type = MODULE_SERIAL1;
      live.module_address = 7;
      live.signal_type = c.fn;
      live.reg_num = c.count;
      st(Sys_Err, 0);
      const ModuleJob job = module_job(ModuleTable::MODULES, 0);
      EXPECT_EQ(send_us_module(1, &job), 1) << what;
      us_master_pass(1, fifo_);
      EXPECT_EQ(sent(1), protocol == 1 ? c.rtu : Bytes(c.asc.begin(), c.asc.end())) << what;
      EXPECT_EQ(live.state, 1) << what;
      EXPECT_EQ(live.err_count, 1) << what;
      EXPECT_NE(ld(Sys_Err) & us_fault_bit(1), 0u) << what;
    }
  }
  module_exit();
}

// Two equal entries of port 1, one answered and one left unanswered: each keeps its own
// outcome.
TEST_F(Usart, EqualEntriesPolledThroughThePortKeepTheirOwnOutcomes) {
  module_init();
  cfg(1).state = 1;
  cfg(1).protocol = 1;
  IOMConfig* t = IOM_PARA_ADDR;
  for (int i = 0; i < 2; ++i) {
    t[i] = IOMConfig{};
    t[i].module_type = MODULE_SERIAL1;
    t[i].module_address = 7;
    t[i].signal_type = 3;
    t[i].reg_num = 1;
  }
  t[0].state = 1;
  for (uint16_t i = 0; i < 2; ++i) {
    const ModuleJob job = module_job(ModuleTable::MODULES, i);
    ASSERT_EQ(send_us_module(1, &job), 1);
  }
  master_writes(with_crc({7, 3, 2, 0x12, 0x34}));
  us_master_pass(1, fifo_);
  EXPECT_EQ(read_hold(40001, 1), 0x1234);
  us_master_pass(1, fifo_);
  Bytes both = with_crc({7, 3, 0, 0, 0, 1});
  both.insert(both.end(), both.begin(), both.end());
  EXPECT_EQ(sent(1), both);
  EXPECT_EQ(t[0].state, 0);
  EXPECT_EQ(t[0].err_count, 0);
  EXPECT_EQ(t[1].state, 1);
  EXPECT_EQ(t[1].err_count, 1);
  module_exit();
}

TEST_F(Usart, DnpCarrierFeedsTheRing) {
  const Bytes frame = {0x05, 0x64, 5, 0xC9, 1, 0, 3, 0};
  // The first frame fills 2040 to 2047 and the second goes to 0 to 7, so the single read below
  // crosses the end of the ring and leaves read_p at 8.
  sdnp_rx_buf0.write_p = sdnp_rx_buf0.read_p = 2040;  // across the wrap
  cfg(2).protocol = 3;
  master_writes(frame, 2);
  us_rx_pass(2, fifo_);
  SDNP_CHNL0_ADDR->port = 3;  // serial port 1 carries DNP3 whatever its protocol says
  master_writes(frame, 1);
  us_rx_pass(1, fifo_);
  uint8_t out[64];
  ASSERT_EQ(sdnp_ring_read(&sdnp_rx_buf0, out, sizeof out), 16);
  EXPECT_EQ(Bytes(out, out + 8), frame);
  EXPECT_EQ(Bytes(out + 8, out + 16), frame);
  EXPECT_EQ(sdnp_rx_buf0.read_p, (2040 + 16) % 2048);
  EXPECT_TRUE(sent(1).empty());

  cfg(1).protocol = 2;  // an ASCII port stays ASCII
  master_writes({':', '0', '1', '0', '3', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'B', '\r', '\n'}, 1);
  us_rx_pass(1, fifo_);
  EXPECT_EQ(sdnp_ring_read(&sdnp_rx_buf0, out, sizeof out), 0);
  EXPECT_EQ(sent(1).size(), 15u);
}

TEST_F(Usart, RuntimePortHandsBytesToTheKernelBuffer) {
  cfg(3).protocol = 0;
  master_writes({9, 8, 7}, 3);
  us_rx_pass(3, fifo_);
  EXPECT_EQ(us_rtx_buf[2]->rx_num, 3);
  EXPECT_EQ(Bytes(us_rtx_buf[2]->rx_buf, us_rtx_buf[2]->rx_buf + 3), Bytes({9, 8, 7}));
}

TEST_F(Usart, TransmitHandshakeOnRs232Ports) {
  const Bytes data = {1, 2, 3};
  cfg(3).duplex = 1;
  cfg(3).time_out = 5;
  // CTS is active low: while it reads 1 the port may not send, and us_tx gives up with 0 and
  // leaves RTS high.
  board_->image()->pin_level[33] = 1;  // CTS never low
  EXPECT_EQ(us_tx(3, data.data(), 3), 0);
  EXPECT_TRUE(sent(3).empty());
  EXPECT_EQ(pin(32), 1);

  board_->image()->pin_level[33] = 0;
  EXPECT_EQ(us_tx(3, data.data(), 3), 3);
  EXPECT_EQ(sent(3), data);
  EXPECT_EQ(pin(32), 0);  // RTS stays asserted

  cfg(1).duplex = 1;
  cfg(1).port_type = 0;  // an invalid setting for an RS-485 port: nothing goes out
  EXPECT_EQ(us_tx(1, data.data(), 3), 0);
  EXPECT_TRUE(sent(1).empty());
  EXPECT_EQ(us_tx(4, data.data(), 0), 0);
  EXPECT_EQ(us_tx(4, data.data(), 3), 3);
  EXPECT_EQ(sent(4), data);
}

TEST_F(Usart, ReapplyChecksTheLineTypeAndSetsTheLineMode) {
  cfg(1).port_type = 0;
  EXPECT_EQ(us_config_valid(1), 0);
  cfg(3).port_type = 1;
  EXPECT_EQ(us_config_valid(3), 0);
  // A line type that does not suit the port is rejected before the board is asked for anything.
  EXPECT_TRUE(board_->modes.empty());

  cfg(3).port_type = 0;
  for (uint8_t duplex : {1, 0}) {
    cfg(3).duplex = duplex;
    us_config_valid(3);
  }
  cfg(1).port_type = 1;
  us_config_valid(1);
  // One entry per accepted call, in call order: port 3 with duplex 1, port 3 with duplex 0, then
  // port 1. The handshake pins 32 and 33 belong to the first.
  ASSERT_EQ(board_->modes.size(), 3u);
  EXPECT_EQ(board_->modes[0].flag, 4u);
  EXPECT_EQ(board_->modes[0].rts_def, 32u);
  EXPECT_EQ(board_->modes[0].cts_def, 33u);
  EXPECT_EQ(board_->modes[1].flag, 2u);
  EXPECT_EQ(board_->modes[2].flag, 1u);
  EXPECT_EQ(board_->modes[2].rts_def, 2u);
}

TEST_F(Usart, SttyWords) {
  // The settings are codes, not bit counts: data_bits 2 means cs7, and the out-of-range 7 falls
  // back to cs8. Without parity there is one parity word and the second pointer is null, hence the
  // test before it is appended.
  const struct {
    uint8_t data_bits, parity, stop_bits;
    std::string words;
  } cases[] = {{0, 0, 0, "cs5 parenb -parodd -cstopb"}, {2, 1, 2, "cs7 parenb parodd cstopb"},
               {7, 3, 1, "cs8 -parenb -cstopb"},         {3, 4, 0, "cs8 -parenb -cstopb"}};
  for (const auto& c : cases) {
    UsartConfig u{};
    u.data_bits = c.data_bits;
    u.parity = c.parity;
    u.stop_bits = c.stop_bits;
    SttyWords w = us_stty_words(u);
    std::string s = std::string(w.size) + " " + w.parity[0] + (w.parity[1] ? std::string(" ") + w.parity[1] : "") +
                    " " + w.stop;
    EXPECT_EQ(s, c.words);
  }
}

// A real terminal: us_open runs stty on it, us_config_valid changes it in place. (A pty
// takes no character size or parity other than 8N, so stop bits show the format.)
TEST_F(Usart, OpenAndReapplyOnAPty) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::filesystem::create_symlink(ptsname(master), rooted("/dev/ttyS3"));
  // Takes the socket out of the port so that us_open can install the terminal; TearDown still
  // closes the socket through sock_.
  us_set_fd(3, 0);
  cfg(3).baud = 19200;
  cfg(3).data_bits = 7;
  ASSERT_EQ(us_open(3, &cfg(3)), 1);
  int fd = get_us_fd(3);
  ASSERT_GT(fd, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));

  cfg(3).baud = 14400;  // not a rate of the table: speed kept, the rest applied
  cfg(3).stop_bits = 2;
  EXPECT_EQ(us_config_valid(3), 1);
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_TRUE(t.c_cflag & CSTOPB);

  cfg(3).baud = 9600;
  cfg(3).stop_bits = 1;  // unsupported: speed applied, character format kept
  EXPECT_EQ(us_config_valid(3), 1);
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B9600);
  // CSTOPB is still set from the previous step, which shows that the character format was left
  // alone.
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  us_close(3);
  EXPECT_EQ(get_us_fd(3), 0);
  // The master end stays open until here, since closing it hangs up the terminal and tcgetattr on
  // the port would fail.
  close(master);
}

}  // namespace
