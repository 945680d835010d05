// Arbitrary stored blocks to the code that uses them. The input is cut into parts, each
// written over one parameter file (or the register image) as the factory left it:
//
//   part := tag, offset (2 bytes, low first), length (2 bytes, low first), bytes
//
// tag & 0x7F modulo 10 names the part: 0 module table, 1 extra module table (its file:
// 16 bytes before the table), 2 system block (serial, network, CAN, event records),
// 3 PID addresses, 4 PID working values, 5 DNP3 channel with its sessions and identity,
// 6 DNP3 mapping table, 7 analog calibration, 8 register image (MRAM bytes), 9 the field
// side (module answers, converter codes, which DNP3 requests come). With tag bit 0x80 a
// parameter file is not there at all and start-up makes it. A part cut short takes what
// is left; bytes past the end of its file are dropped.
//
// Then, in this process and on a board of the target's own (the clock a number, a CAN bus
// and a converter played here, no GPIO): the real start-up load (init_mem in a temporary
// RTU_ROOT), the factory fallback checked (every record of a loaded block valid, module
// entries apart), the settings consumers, the DNP3 channel and sessions opened from the
// blocks, main-loop passes (timer_task, scan_task, scan_extra_task), one transaction per
// queued entry on its serial port (us_master_pass against a module on a socket pair) or on
// CAN (fc_transaction against a module on the bus), both request builders and the answer
// store for every entry queued (and the builders for every entry in use, valid or not,
// into buffers of exactly their size), PID passes, converter passes, and DNP3 requests
// and event scans over the mapping table. The scan must never queue an entry the
// description refuses.
//
// No threads. The DNP3 stack's timers are not run: they go by the monotonic clock, so an
// input would not always do the same; the target scans the points itself instead. The
// waits a serial record asks for (time_delay before sending, the RTS/CTS handshake) are
// taken out of the record for the length of a transaction: they only sleep.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfg_data.h"
#include "common/event.h"
#include "common/modbus_frame.h"
#include "common/modbus_master.h"
#include "common/modbus_slave.h"
#include "common/module.h"
#include "common/module_queue.h"
#include "common/pid.h"
#include "common/timer.h"
#include "dnp/sdnp_link.h"
#include "dnp/sdnp_ring.h"
#include "dnp/sdnpdata.h"
#include "dnp/sdnpfsim.h"
#include "dnp3/sdnpdata.h"
#include "dnp3/stack.h"
#include "drivers/ai_driver.h"
#include "drivers/can_driver.h"
#include "drivers/net_driver.h"
#include "drivers/usart_driver.h"
#include "init/init.h"
#include "map/para_map.h"
#include "map/record_desc.h"
#include "map/register_image.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "platform/fake/board.h"
#include "platform/paths.h"
#include "task/fc_task.h"
#include "task/sdnp_task.h"
#include "task/task.h"
#include "task/usart_task.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum Part { MODULES, EXTRA_MODULES, SYSTEM, PID_ADR, PID_VALUE, DNP_CHANNEL, DNP_POINTS, AI_CAL, REGISTERS, FIELD,
            PARTS };
constexpr int FILE_PARTS = 8;
constexpr uint8_t MISSING = 0x80;
const char* const kFiles[FILE_PARTS] = {SYS_IOM_FILE,  SYS_IOM_EXTRA_FILE, SYS_PARA_FILE,  SYS_PID_FILE,
                                        SYS_PID_VALUE_FILE, SDNP_CHNL0_FILE, SDNP_DB_FILE, AI_PARA_FILE};

// The field side's bytes, one after another; zeros once they are used up.
struct Field {
  Bytes bytes;
  size_t at = 0;
  uint8_t next() { return at < bytes.size() ? bytes[at++] : 0; }
  uint16_t next16() { return static_cast<uint16_t>(next() | next() << 8); }
  void fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = next();
  }
};

// A CAN module on the bus: it takes a request in segments (asking for the next one while
// they come full), then answers in segments (the next one when the device asks for it). It
// answers every frame the device sends, so that the device never waits for its time-out.
struct CanModule {
  uint32_t address = 0;
  Bytes request;
  Bytes answer;  // payload and CRC as they go out
  size_t sent = 0;
  bool error_frame = false;
  std::deque<platform::CanFrame> to_device;
  int fd = -1;  // an eventfd (semaphore mode): readable while frames wait for the device

  void queue(uint32_t id, const uint8_t* data, size_t n) {
    platform::CanFrame f{};
    f.can_id = id;
    f.can_dlc = static_cast<uint8_t>(n);
    if (n) std::memcpy(f.data, data, n);
    to_device.push_back(f);
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) != sizeof one) std::abort();
  }
  void next_answer_segment(uint32_t id) {
    size_t n = std::min<size_t>(8, answer.size() - sent);
    queue(id, answer.data() + sent, n);
    sent += n;
  }
  void request_done() {
    if (error_frame) {
      queue(platform::CAN_ERR | 0x04, nullptr, 0);  // a controller problem
      return;
    }
    sent = 0;
    next_answer_segment(0x0FE);
  }
  void from_device(const platform::CanFrame& f) {
    const uint32_t id = f.can_id & 0x7FF;
    const bool remote = f.can_id & platform::CAN_RTR;
    if (remote && id == 0x400 + address) {
      next_answer_segment(0x2FE);
      return;
    }
    if (remote || (id != address && id != 0x200 + address)) return;
    request.insert(request.end(), f.data, f.data + f.can_dlc);
    if (f.can_dlc == 8)
      queue(0x4FE, nullptr, 0);
    else
      request_done();
  }
  void reset(uint32_t addr) {
    address = addr & 0x7FF;
    request.clear();
    answer.clear();
    sent = 0;
    error_frame = false;
    to_device.clear();
    uint64_t n;
    while (read(fd, &n, sizeof n) == sizeof n) {
    }
  }
};

// The board of this target: FakeBoard's clock, a converter whose codes the field side
// gives, and one CAN socket with the module above on its bus.
class RecordsBoard : public platform::FakeBoard {
 public:
  CanModule can;
  uint16_t codes[9] = {};
  int spi_at = 0;
  std::vector<platform::CanFilter> filters;
  uint32_t err_mask = 0;

  const char* name() const override { return "records"; }
  int spi_open() override { return 7; }
  int spi_bits_per_word(int, uint8_t) override { return 0; }
  int spi_max_speed(int, uint32_t) override { return 0; }
  int spi_transfer16(int, uint16_t, uint16_t* rx) override {
    *rx = codes[spi_at++ % 9];
    return 0;
  }
  int can_open(const char*) override { return can.fd; }
  int can_filter(int, const platform::CanFilter* f, int n, uint32_t mask) override {
    filters.assign(f, f + n);
    err_mask = mask;
    return 0;
  }
  int can_write(int, const platform::CanFrame& f) override {
    can.from_device(f);
    return sizeof f;
  }
  int can_read(int, platform::CanFrame* f) override {
    for (;;) {
      if (can.to_device.empty()) {
        errno = EAGAIN;
        return -1;
      }
      uint64_t n;
      if (read(can.fd, &n, sizeof n) != sizeof n) std::abort();
      *f = can.to_device.front();
      can.to_device.pop_front();
      if (passes(*f)) return sizeof *f;
    }
  }

 private:
  bool passes(const platform::CanFrame& f) const {
    if (f.can_id & platform::CAN_ERR) return (f.can_id & err_mask) != 0;
    for (const platform::CanFilter& k : filters)
      if ((f.can_id & k.mask) == (k.id & k.mask)) return true;
    return false;
  }
};

RecordsBoard board;
std::string root;
Bytes factory[FILE_PARTS];
pfcmodel_t can_link_handle = nullptr;
uint8_t can_answer[FC_ANSWER_SIZE];
int pty_master[4] = {-1, -1, -1, -1}, pty_slave[4] = {-1, -1, -1, -1};
termios pty_fresh[4];
int line[4][2];  // per iteration: each serial port's line, the far end read and dropped
uint8_t dnp_seq = 0;
unsigned touched = 0;  // the parameter files the input wrote or left out
// The DNP3 file store and start-up's relative paths work in the working directory: the
// root while an input runs, the fuzzer's own between inputs (its corpus paths are relative).
int home_fd = -1, root_fd = -1;
// The firmware reports on standard error as it goes (an input would fill the log with
// them); those go nowhere, the target's own findings to the real standard error.
FILE* findings = stderr;

[[noreturn]] void fail(const char* what) {
  std::fprintf(findings, "fuzz_records: %s\n", what);
  std::abort();
}

Bytes read_whole(const std::string& p) {
  Bytes b;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

void write_whole(const std::string& p, const Bytes& b) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size()) fail("cannot write a file of the root");
  std::fclose(f);
}

void open_ptys() {
  for (int p = 0; p < 4; ++p) {
    pty_master[p] = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (pty_master[p] < 0 || grantpt(pty_master[p]) != 0 || unlockpt(pty_master[p]) != 0) fail("no pty");
    pty_slave[p] = open(ptsname(pty_master[p]), O_RDWR | O_NOCTTY);
    if (pty_slave[p] < 0 || tcgetattr(pty_slave[p], &pty_fresh[p]) != 0) fail("no pty");
  }
}

bool setup() {
  // Nothing of this target reaches the host's log or standard output.
  setlogmask(LOG_MASK(LOG_EMERG));
  setenv("RTU_TRACE", "0", 1);
  // Start-up opens serial port 4 for the boot console through stty; that port has no
  // device here, and no input starts a program: stty is not found.
  setenv("PATH", "/nonexistent", 1);
  findings = fdopen(dup(STDERR_FILENO), "w");
  setvbuf(findings, nullptr, _IONBF, 0);
  stderr = std::fopen("/dev/null", "w");
  // On a memory file system when there is one: every input rewrites the parameter files.
  char shm[] = "/dev/shm/rtu-fuzz-records-XXXXXX", tmp[] = "/tmp/rtu-fuzz-records-XXXXXX";
  const char* made = mkdtemp(shm);
  if (!made) made = mkdtemp(tmp);
  if (!made) fail("no temporary root");
  root = made;
  std::atexit([] { std::filesystem::remove_all(root); });
  platform::set_root(root);
  platform::set_board(&board);
  home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_fd < 0 || root_fd < 0) fail("no working directory");
  std::filesystem::create_directories(root + "/dev/shm");
  std::filesystem::create_directories(root + "/etc/init.d");
  write_whole(root + MRAM_DEV, Bytes(MRAM_SIZE, 0));
  const char mac[] = "00:50:c2:10:20:fe 00:50:c2:10:20:fd\n";
  write_whole(root + MAC_FILE, Bytes(mac, mac + sizeof mac - 1));
  board.can.fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE);
  if (board.can.fd < 0) fail("no eventfd");
  open_ptys();
  ai_init();
  // The factory blocks: what the first start on an empty root writes.
  if (fchdir(root_fd) != 0) fail("cannot enter the root");
  Init_State = 0;
  if (init_mem() != 0) fail("the first start-up failed");
  close_mem();
  for (int i = 0; i < FILE_PARTS; ++i) {
    factory[i] = read_whole(platform::path(kFiles[i]));
    if (factory[i].empty()) fail("start-up made no file");
  }
  can_link_handle = static_cast<pfcmodel_t>(std::calloc(1, sizeof(fcmodel) + 512));
  can_link_handle->size = 512;
  can_link_handle->id = 1;
  can_link_handle->sock_fd = create_can_socket(1);
  if (can_link_handle->sock_fd <= 0) fail("no CAN socket");
  add_filter(can_link_handle->sock_fd);
  add_err_filter(can_link_handle->sock_fd);
  if (fchdir(home_fd) != 0) fail("cannot leave the root");
  return true;
}

// Splits the input: the parameter files and the register image go to the root, the field
// side's bytes are returned.
Field lay_out(const uint8_t* data, size_t size) {
  Bytes files[FILE_PARTS];
  bool missing[FILE_PARTS] = {};
  for (int i = 0; i < FILE_PARTS; ++i) files[i] = factory[i];
  Bytes mram(MRAM_SIZE, 0);
  Field field;
  touched = 0;
  size_t at = 0;
  while (at + 5 <= size) {
    const uint8_t tag = data[at];
    const size_t ofs = data[at + 1] | data[at + 2] << 8;
    size_t len = data[at + 3] | data[at + 4] << 8;
    at += 5;
    len = std::min(len, size - at);
    const uint8_t* bytes = data + at;
    at += len;
    const int part = (tag & 0x7F) % PARTS;
    if (part == FIELD) {
      field.bytes.insert(field.bytes.end(), bytes, bytes + len);
      continue;
    }
    Bytes& dst = part == REGISTERS ? mram : files[part];
    if (part < FILE_PARTS) touched |= 1u << part;
    if (part < FILE_PARTS && (tag & MISSING)) missing[part] = true;
    for (size_t k = 0; k < len && ofs + k < dst.size(); ++k) dst[ofs + k] = bytes[k];
  }
  for (int i = 0; i < FILE_PARTS; ++i) {
    const std::string p = platform::path(kFiles[i]);
    if (missing[i])
      unlink(p.c_str());
    else
      write_whole(p, files[i]);
  }
  write_whole(root + MRAM_DEV, mram);
  return field;
}

// What the fuzzer may carry from one input to the next, put back as a fresh start has it.
void fresh_process_state() {
  st(Sys_Err, 0);
  st(Sys_Err_Save, 0);
  Init_State = 0;
  cfg_pending_clear();
  std::memset(ai_point, 0, sizeof ai_point);
  std::memset(ad_buf, 0, sizeof ad_buf);
  std::memset(sdnp_frz_time, 0, sizeof sdnp_frz_time);
  st(sdnp_rx_buf0.write_p, 0);
  st(sdnp_rx_buf0.read_p, 0);
  board.spi_at = 0;
  dnp_seq = 0;
  board.now = 1700000000;
  for (int p = 0; p < 4; ++p) tcsetattr(pty_slave[p], TCSANOW, &pty_fresh[p]);
  for (int p = 0; p < 4; ++p)
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, line[p]) != 0) fail("no socket pair");
}

void drop_line_bytes() {
  uint8_t sink[4096];
  for (int p = 0; p < 4; ++p)
    while (read(line[p][1], sink, sizeof sink) > 0) {
    }
}

void close_lines() {
  drop_line_bytes();
  for (int p = 0; p < 4; ++p) {
    us_set_fd(p + 1, 0);
    close(line[p][0]);
    close(line[p][1]);
  }
}

void lines_to_ports() {
  for (int p = 0; p < 4; ++p) us_set_fd(p + 1, line[p][0]);
}

// Start-up's promise: a loaded block holds no invalid record, module entries apart (they
// stay, and the scan holds them back). Blocks the input left as the factory made them are
// not judged again, but for the system block and the DNP3 channel, which start-up keeps in
// line with each other.
void check_judged() {
  struct Loaded {
    uint8_t code;
    const uint8_t* block;
    unsigned parts;
  } const loaded[] = {{1, reinterpret_cast<const uint8_t*>(SYS_PARA_ADDR), 1u << SYSTEM | 1u << DNP_CHANNEL},
                      {4, reinterpret_cast<const uint8_t*>(PID_PARA_ADDR->adr), 1u << PID_ADR},
                      {5, reinterpret_cast<const uint8_t*>(PID_PARA_ADDR->value), 1u << PID_VALUE},
                      {17, reinterpret_cast<const uint8_t*>(SDNP_DB_ADDR), 1u << DNP_POINTS},
                      {18, reinterpret_cast<const uint8_t*>(SDNP_CHNL0_ADDR), 1u << SYSTEM | 1u << DNP_CHANNEL},
                      {161, reinterpret_cast<const uint8_t*>(Ai_Para), 1u << AI_CAL}};
  for (const Loaded& l : loaded) {
    if (!(touched & l.parts)) continue;
    const BlockDesc* d = block_desc(l.code);
    Breach b;
    if (block_breaches(*d, l.block, 0, d->size, &b, 1) == 0) continue;
    char text[256];
    describe_breach(b, text, sizeof text);
    std::fprintf(findings, "fuzz_records: block %u after start-up: %s\n", l.code, text);
    std::abort();
  }
}

// The settings records through the code that applies or reads them (nothing that reaches
// the host's network: only the texts of the route commands are made).
void settings_consumers() {
  for (int p = 1; p <= 4; ++p) {
    UsartConfig c{};
    us_get_config(p, &c);
    (void)us_stty_words(c);
    us_set_fd(p, pty_slave[p - 1]);
    us_config_valid(p);
    us_set_fd(p, 0);
  }
  for (int p = 0; p < 2; ++p) {
    (void)IsNetCfgChange(p);
    (void)net_in_force(p);
    IPConfig ip;
    read_net_ip(p, &ip);
  }
  char cmds[16][128];
  const SysPara* s = SYS_PARA_ADDR;
  IPConfig ip0, ip1;
  std::memcpy(ip0.net_ip, s->net[0].net_ip, 4);
  std::memcpy(ip1.net_ip, s->net[1].net_ip, 4);
  net_route_commands(&ip0, &s->net0_gw, &ip1, &s->net1_gw, "eth0", "eth1", cmds, 16);
  FcConfig fc{};
  fc_get_config(0, &fc);
  const EventConfig ev = shared_copy_out(*EVENT_PARA_ADDR);
  for (time_t t : {time_t{0}, time_t{1700000000}, time_t{1709251199}, time_t{4102444799}}) {
    struct tm tm;
    gmtime_r(&t, &tm);
    (void)rtc_event_sems(ev, tm);
  }
}

// The two request builders into buffers of exactly n bytes (on the heap, so that a byte
// written past one is caught).
void build_requests(const IOMConfig& e) {
  for (size_t n : {size_t{6}, size_t{8}, size_t{64}, size_t{MODBUS_REQ_MAX}, size_t{US_BUF_SIZE}}) {
    Bytes out(n);
    if (modbus_command(&e, out) > n || rtu_master_tx(out, &e) > static_cast<int>(n) ||
        us_asc_master_tx(out, &e) > static_cast<int>(n) || fc_modbus_command(&e, out) > n)
      fail("a request builder gave a length past its buffer");
  }
}

// Every entry before each table's end that the tables poll, valid or not: the builders
// bound their output whatever entry they are handed.
void build_for_tables() {
  for (bool extra : {false, true}) {
    const IOMConfig* table = extra ? IOM_EXTRA_PARA_ADDR : IOM_PARA_ADDR;
    for (int i = 0; i < IOM_TABLE_ENTRIES && table[i].module_type != MODULE_END; ++i)
      if (module_entry_polled(table[i], extra)) build_requests(table[i]);
  }
}

void check_queued(const IOMConfig& e) {
  if (e.module_type == MODULE_TRIGGER || module_entry_ok(e)) return;
  Breach b;
  module_entry_ok(e, &b);
  char text[256];
  describe_breach(b, text, sizeof text);
  std::fprintf(findings, "fuzz_records: the scan queued an entry it must hold back: %s\n", text);
  std::abort();
}

int read_data_bytes(uint8_t f, uint16_t count) { return f == 1 || f == 2 ? (count + 7) / 8 : 2 * count; }

// The module's answer to a request (unit address on, no checksum): data for a read, the
// echo for a write, an exception, or bytes of the field side as they come.
Bytes module_answer(const IOMConfig& e, Field& field) {
  uint8_t req[MODBUS_REQ_MAX];
  const uint16_t n = modbus_command(&e, req);
  if (n < 6) return {};
  Bytes a;
  switch (field.next() % 4) {
    case 0:
      if (modbus_is_read(req[1])) {
        const int bc = read_data_bytes(req[1], get_be16(req + 4));
        a = {req[0], req[1], static_cast<uint8_t>(bc)};
        a.resize(3 + bc);
        field.fill(a.data() + 3, bc);
      } else {
        a.assign(req, req + 6);
      }
      break;
    case 1:
      a = {req[0], static_cast<uint8_t>(req[1] | 0x80), static_cast<uint8_t>(field.next() % 12)};
      break;
    case 2:
      a.resize(field.next());
      field.fill(a.data(), a.size());
      break;
    default:
      break;
  }
  // The answer store on its own, for whatever the module said.
  if (!a.empty()) modbus_save(&e, a.data(), static_cast<int>(a.size()));
  return a;
}

Bytes serial_frame(const Bytes& a, bool rtu) {
  if (a.empty()) return {};
  Bytes f(a);
  if (rtu) {
    f.resize(a.size() + 2);
    put_be16(&f[a.size()], CRC16(f.data(), static_cast<u_short>(a.size())));
    return f;
  }
  f.push_back(LRC(f.data(), static_cast<u_short>(f.size())));
  Bytes out(2 * f.size() + 3);
  out.resize(modbus_hex_asc(f.data(), out.data(), static_cast<u_short>(f.size())));
  return out;
}

IOMConfig queue_head(int slot) {
  const ModuleRTxBuf& q = module_addr[slot];
  return q.jobs[q.rd_p].entry;
}

// Port 1..3 in master mode: one transaction per queued entry, as the port task makes it,
// against a module whose answer waits on the line (which then hangs up, so that no wait
// runs its time).
void serve_serial(int port, Field& field) {
  const int slot = port - 1;
  UsRxFifo fifo{};
  while (module_queue_len(slot) > 0) {
    const IOMConfig e = queue_head(slot);
    check_queued(e);
    build_requests(e);
    UsartConfig& live = SYS_PARA_ADDR->us[port - 1];
    const UsartConfig saved = live;
    if (live.protocol != 1 && live.protocol != 2) {
      // The port task idles a second for such an entry; here it is just taken.
      ModuleJob taken;
      recv_us_module(port, &taken, 0);
      continue;
    }
    const Bytes answer = serial_frame(module_answer(e, field), live.protocol == 1);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("no socket pair");
    if (!answer.empty() && write(sv[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
      fail("the module's answer did not fit its line");
    shutdown(sv[1], SHUT_WR);
    us_set_fd(port, sv[0]);
    live.time_delay = 0;
    live.duplex = live.port_type == 0 ? 0 : live.duplex;
    us_master_pass(port, fifo);
    live = saved;
    us_set_fd(port, 0);
    uint8_t sent[2 * US_BUF_SIZE];
    if (read(sv[1], sent, sizeof sent) > US_BUF_SIZE) fail("a request longer than the port's buffer");
    close(sv[0]);
    close(sv[1]);
  }
}

// The CAN link task's part: one transaction per queued entry while the port is in use
// as module master.
void serve_can(Field& field) {
  FcConfig cfg{};
  fc_get_config(0, &cfg);
  if (cfg.state != 1) return;  // the task never takes an entry then
  while (module_queue_len(CAN_QUEUE) > 0) {
    ModuleJob job;
    if (recv_fc_module(&job, 0) != 1) break;
    if (cfg.protocol != 1) continue;
    const IOMConfig& e = job.entry;
    check_queued(e);
    build_requests(e);
    CanModule& m = board.can;
    m.reset(e.module_address);
    const uint8_t mode = field.next() % 5;
    Bytes payload;
    if (modbus_is_read(e.signal_type) && mode < 2)
      payload.resize(read_data_bytes(e.signal_type, e.reg_num) & 0xFFFF);
    else if (mode == 2)
      payload.resize(field.next() * 2u);
    else if (mode == 3)
      payload.resize(600);  // longer than the answer buffer
    else
      payload.resize(4);
    field.fill(payload.data(), std::min<size_t>(payload.size(), 256));
    fc_modbus_save(&e, payload.data(), static_cast<int>(payload.size()));
    m.answer = payload;
    const u_short crc = CRC16(payload.data(), static_cast<u_short>(payload.size()));
    m.answer.push_back(static_cast<uint8_t>(mode == 1 ? ~crc >> 8 : crc >> 8));
    m.answer.push_back(static_cast<uint8_t>(crc));
    m.error_frame = mode == 4;
    fc_module_job(can_link_handle, job, can_answer);
    m.reset(0);
  }
}

void serve_queues(Field& field) {
  for (int port = 1; port <= 3; ++port) serve_serial(port, field);
  serve_can(field);
}

// A DNP3 link frame from a master: header, then the data in blocks of 16, each with its CRC.
uint16_t dnp_crc(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = crc & 1 ? static_cast<uint16_t>((crc >> 1) ^ 0xA6BC) : crc >> 1;
  }
  return static_cast<uint16_t>(~crc);
}

Bytes dnp_frame(uint16_t dest, uint16_t src, const Bytes& data) {
  Bytes f = {0x05, 0x64, static_cast<uint8_t>(5 + data.size()), 0xC4, static_cast<uint8_t>(dest),
             static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(src), static_cast<uint8_t>(src >> 8)};
  auto crc = [&f](size_t from) {
    const uint16_t c = dnp_crc(f.data() + from, f.size() - from);
    f.push_back(static_cast<uint8_t>(c));
    f.push_back(static_cast<uint8_t>(c >> 8));
  };
  crc(0);
  for (size_t at = 0; at < data.size(); at += 16) {
    const size_t from = f.size();
    f.insert(f.end(), data.begin() + at, data.begin() + std::min(data.size(), at + 16));
    crc(from);
  }
  return f;
}

// Application requests that reach every point callback: reads of all classes, of the
// attributes, a freeze-and-clear of the counters, controls of the outputs, a write of a
// string, and a read of the events the scans made.
const char* const kDnpRequests[] = {
    "01 3c01 06",                                       // class 0
    "01 3c02 06 3c03 06 3c04 06",                       // classes 1-3
    "01 00fe 06",                                       // every attribute
    "09 1400 06",                                       // freeze and clear
    "05 0c01 28 0100 0000 03 01 64000000 64000000 00",  // direct operate, first binary output
    "05 2902 28 0100 0000 e803 00",                     // direct operate, first analog output
    "01 0200 06 2000 06 1600 06 6f00 06",               // events of binary inputs, analogs, counters, strings
    "01 1400 06 1500 06 6e00 06 2800 06 0a00 06",       // counters, frozen, strings, outputs
    "03 2902 28 0100 0000 e803 00",                     // select, first analog output
    "02 6e05 28 0100 0000 68656c6c6f",                  // write the first string
    "05 0c02 07 01 03 01 64000000 64000000 00 0c03 00 00 07 a5",  // pattern control of outputs 0-7
};

Bytes hex(const char* s) {
  Bytes b;
  for (const char* p = s; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return b;
}

void dnp_requests(Field& field) {
  if (!IsOpenChannel || !pApplContext) return;
  const uint16_t which = field.next16();
  const uint16_t outstation = ld(SDNP_CHNL0_ADDR->slaver_station);
  for (SDNPSESN* s : pSession) {
    if (!s) continue;
    const uint16_t master = ld(static_cast<SdnpSensCfg*>(sdnpsesn_getUserHandle(s))->master_station);
    for (size_t r = 0; r < std::size(kDnpRequests); ++r) {
      if (!(which & (1u << r))) continue;
      Bytes data = {static_cast<uint8_t>(0xC0 | (dnp_seq & 0x3F)), static_cast<uint8_t>(0xC0 | (dnp_seq & 0x0F))};
      ++dnp_seq;
      const Bytes appl = hex(kDnpRequests[r]);
      data.insert(data.end(), appl.begin(), appl.end());
      const Bytes f = dnp_frame(outstation, master, data);
      sdnp_ring_write(&sdnp_rx_buf0, f.data(), static_cast<int>(f.size()));
      dnpappl_checkForInput(pApplContext);
      drop_line_bytes();
    }
  }
}

// What the stack's event scans and reads ask of the point callbacks, for every point of
// every open session.
void dnp_scan() {
  for (SDNPSESN* s : pSession) {
    if (!s) continue;
    void* h = sdnpsesn_getUserHandle(s);
    uint8_t flags = 0;
    DNPDATA_ANALOG_VALUE v{};
    uint32_t c = 0;
    uint8_t buf[DNP_MAX_STRING];
    uint8_t len = 0;
    for (uint16_t n = 0, q = sdnpdata_binInQuantity(h); n < q; ++n)
      if (void* p = sdnpdata_binInGetPoint(h, n)) {
        sdnpdata_binInRead(p, &flags);
        sdnpdata_binInChanged(s, n, p, &flags);
        (void)sdnpdata_binInEventClass(p);
      }
    for (uint16_t n = 0, q = sdnpdata_binOutQuantity(h); n < q; ++n)
      if (void* p = sdnpdata_binOutGetPoint(h, n)) {
        sdnpdata_binOutRead(p, &flags);
        (void)sdnpdata_binOutSelect(p, 0x41, 1, 0, 0);
      }
    for (uint16_t n = 0, q = sdnpdata_anlgInQuantity(h); n < q; ++n)
      if (void* p = sdnpdata_anlgInGetPoint(h, n)) {
        sdnpdata_anlgInRead(p, &v, &flags);
        sdnpdata_anlgInChanged(s, n, p, &v, &flags);
      }
    for (uint16_t n = 0, q = sdnpdata_anlgOutQuantity(h); n < q; ++n)
      if (void* p = sdnpdata_anlgOutGetPoint(h, n)) sdnpdata_anlgOutRead(p, &v, &flags);
    for (uint16_t n = 0, q = sdnpdata_binCntrQuantity(h); n < q; ++n)
      if (void* p = sdnpdata_binCntrGetPoint(h, n)) {
        sdnpdata_binCntrRead(p, &c, &flags);
        sdnpdata_binCntrChanged(s, n, p, &c, &flags);
        sdnpdata_binCntrFreeze(s, n, p, n % 2 == 1);
      }
    for (uint16_t n = 0, q = sdnpdata_frznCntrQuantity(h); n < q; ++n)
      if (void* p = sdnpdata_frznCntrGetPoint(h, n)) {
        DNPDTIME t{};
        sdnpdata_frznCntrRead(p, &c, &flags, &t);
        sdnpdata_frznCntrChanged(p, &c, &flags);
      }
    for (uint16_t n = 0, q = sdnpdata_strQuantity(h); n < q; ++n)
      if (void* p = sdnpdata_strGetPoint(h, n)) {
        sdnpdata_strRead(p, DNP_MAX_STRING, buf, &len);
        sdnpdata_strChanged(s, n, p, DNP_MAX_STRING, buf, &len);
      }
    for (uint16_t n = 0, q = sdnpdata_deviceAttrQuantity(h); n < q; ++n) {
      void* p = sdnpdata_deviceAttrGetPoint(h, n);
      uint8_t var = 0, next = 0, property = 0;
      for (int k = 0; p && k < 256 && sdnpdata_deviceAttrNext(p, var, &next, &property); ++k, var = next) {
        DNPDATA_ATTRIBUTE_VALUE a{};
        if (void* attr = sdnpdata_deviceAttrGetVar(p, next)) sdnpdata_deviceAttrRead(attr, &a);
      }
    }
    (void)sdnpxml2_saveDatabaseGetSize(s);
  }
}

void dnp_close() {
  for (SDNPSESN*& s : pSession) {
    if (s) sdnpsesn_closeSession(s);
    s = nullptr;
  }
  if (pSclChannel0) dnpchnl_closeChannel(pSclChannel0);
  pSclChannel0 = nullptr;
  IsOpenChannel = false;
  sdnpfsim_initDb(&pFDBHandle);
}

// One pass of the main loop as main() runs it, with the entries it queued transacted.
void main_loop_pass(Field& field) {
  if (*sys_para_net0_lab || *sys_para_net1_lab) fail("a pass would apply network settings to the host");
  timer_task();
  scan_task();
  scan_extra_task();
  serve_queues(field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (fchdir(root_fd) != 0) fail("cannot enter the root");
  fresh_process_state();
  Field field = lay_out(data, size);
  for (uint16_t& c : board.codes) c = field.next16();

  if (init_mem() != 0) fail("start-up refused files of the right sizes");
  check_judged();
  settings_consumers();
  module_init();
  scan_init();
  lines_to_ports();
  sdnp_init();
  sdnp_carrier(true);

  build_for_tables();
  for (int pass = 0; pass < 3; ++pass) {
    lines_to_ports();
    main_loop_pass(field);
    lines_to_ports();
    dnp_requests(field);
    // From the second pass on every configured loop is told to run.
    for (int n = 0; n < PID_LOOPS; ++n) set_pid_state(n, 1);
  }
  for (int k = 0; k < 4; ++k) User_Program_10ms();
  for (int n = 0; n < PID_LOOPS; ++n) {
    PIDConfig w;
    get_pid_para(n, &w);
  }
  int rt = 1;
  for (const AiPara& a : Ai_Para) rt = std::max<int>(rt, a.rt == 0 || a.rt > 127 ? 128 : a.rt);
  for (int k = 0; k < rt; ++k) ai_input();
  for (const AiPara& a : Ai_Para) (void)ai_scale(a, field.next16());

  dnp_scan();
  sdnp_reconfigure();
  lines_to_ports();
  dnp_requests(field);
  dnp_scan();

  dnp_close();
  module_exit();
  close_lines();
  close_mem();
  if (fchdir(home_fd) != 0) fail("cannot leave the root");
  return 0;
}
