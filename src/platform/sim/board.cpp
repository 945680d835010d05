// The simulated board. Each device "node" is a descriptor on the board image file, so
// handles behave as on the board (open, fail when the image is missing, close); the data
// live in the one shared mapping.
#include "platform/sim/board.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "map/shared.h"
#include "platform/paths.h"
#include "platform/trace.h"

namespace platform {

namespace {
// Defined here so that the line mode needs no terminal header; serial_line_mode passes it as the
// ioctl request.
constexpr unsigned long kTiocsrs485 = 0x542F;
constexpr uint8_t kTmpAddr = 0x48;
}  // namespace

bool sim_netns_refused(const char* self_ns, const char* init_ns, bool allow) {
  if (allow || !self_ns || !init_ns || !*self_ns || !*init_ns) return false;
  return std::strcmp(self_ns, init_ns) == 0;
}

int SimBoard::start_check() {
  char self[64] = "", init[64] = "";
  ssize_t a = readlink("/proc/self/ns/net", self, sizeof self - 1);
  ssize_t b = readlink("/proc/1/ns/net", init, sizeof init - 1);
  // readlink does not terminate its result and returns -1 on failure. Clamping the index to 0
  // turns a failed read into an empty string, which the decision lets pass; the size less one in
  // the calls leaves room for this zero.
  self[a > 0 ? a : 0] = 0;
  init[b > 0 ? b : 0] = 0;
  const char* allow = std::getenv(kAllowHostNetEnv);
  if (!sim_netns_refused(self, init, allow && std::strcmp(allow, "1") == 0)) return 0;
  std::fprintf(stderr,
               "rtud: refusing to start the simulated board in the host's own network namespace (%s): "
               "it would replace the addresses and routes of the host's eth0/eth1. Start it with rtusim, "
               "or inside a network namespace of its own (ip netns exec, unshare --net); %s=1 overrides.\n",
               self, kAllowHostNetEnv);
  return -1;
}

// Every failure leaves img_ null and the object usable: calls that need the image return -1, while
// clock_get falls back to the host clock.
SimBoard::SimBoard() {
  std::string p = path("/dev/board");
  int fd = open(p.c_str(), O_RDWR);
  if (fd < 0) return;
  struct stat sb;
  // Touching a mapped page beyond the end of a shorter file would raise SIGBUS, so the size is
  // tested before mapping. A longer file is accepted.
  if (fstat(fd, &sb) == 0 && sb.st_size >= static_cast<off_t>(sizeof(sim::BoardImage))) {
    void* m = mmap(nullptr, sizeof(sim::BoardImage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      auto* img = static_cast<sim::BoardImage*>(m);
      if (std::memcmp(img->magic, sim::kBoardMagic, sizeof img->magic) == 0)
        img_ = img;
      else
        munmap(m, sizeof(sim::BoardImage));
    }
  }
  // The mapping outlives the descriptor it was made from; device handles get their own from
  // open_device.
  close(fd);
}

SimBoard::~SimBoard() {
  if (img_) munmap(img_, sizeof(sim::BoardImage));
}

// The descriptor is only a token: the device calls test that it is positive and move their data
// through img_.
int SimBoard::open_device() {
  if (!img_) return -1;
  return open(path("/dev/board").c_str(), O_RDWR | O_CLOEXEC);
}

int SimBoard::gpio_open() { return open_device(); }

int SimBoard::gpio_config(int h, uint16_t pin, uint16_t mode) {
  // The array holds one byte per pin, so its size is the pin count: 255 is accepted, 256 is not.
  if (!img_ || h <= 0 || pin >= sizeof img_->pin_mode) return -1;
  st(img_->pin_mode[pin], mode);
  return 0;
}

int SimBoard::gpio_read(int h, uint16_t pin, uint16_t* value) {
  if (!img_ || h <= 0 || pin >= sizeof img_->pin_level) return -1;
  *value = ld(img_->pin_level[pin]);
  return 0;
}

int SimBoard::gpio_write(int h, uint16_t pin, uint16_t value) {
  if (!img_ || h <= 0 || pin >= sizeof img_->pin_level) return -1;
  // Any nonzero value becomes 1; stored as it is, 0x100 would lose its set bit in the one-byte
  // level.
  st(img_->pin_level[pin], value ? 1 : 0);
  return 0;
}

void SimBoard::gpio_close(int h) {
  if (h > 0) close(h);
}

int SimBoard::spi_open() { return open_device(); }
// The word size and clock rate have no effect on the image, so only the handle is checked.
int SimBoard::spi_bits_per_word(int h, uint8_t) { return h > 0 ? 0 : -1; }
int SimBoard::spi_max_speed(int h, uint32_t) { return h > 0 ? 0 : -1; }

// Command words select a channel with the address bits 14-12, in the chip's order
// 0, 4, 1, 5, 2, 6, 3, 7 for channels 1..8; bit 15 starts a conversion.
int SimBoard::adc_channel_of(uint16_t command) {
  // For 0x9000 bit 15 is set and the address is 1, so the table gives index 2, the third channel.
  // The mask drops the start bit from the shifted value.
  if (!(command & 0x8000)) return -1;
  static constexpr int kByAddr[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  return kByAddr[(command >> 12) & 7];
}

// A result arrives one transfer late: after 0x9000, the next call returns adc_code[2] whatever it
// sends. The reply must be fetched before spi_pending_ is overwritten. The first transfer, or one
// after a word without the start bit, returns 0.
int SimBoard::spi_transfer16(int h, uint16_t tx, uint16_t* rx) {
  if (!img_ || h <= 0) return -1;
  // The reply clocks out the conversion the previous command asked for.
  *rx = spi_pending_ >= 0 ? ld(img_->adc_code[spi_pending_]) : 0;
  spi_pending_ = adc_channel_of(tx);
  st(img_->spi_transfers, ld(img_->spi_transfers) + 1);
  return 0;
}

int SimBoard::tmp_open() { return open_device(); }

// The address is kept in the board object, not per handle. tmp_write depends on it, whereas
// tmp_read goes by its own argument.
int SimBoard::tmp_select(int h, uint8_t addr) {
  if (h <= 0) return -1;
  tmp_addr_ = addr;
  return 0;
}

int SimBoard::tmp_write(int h, const uint8_t*, int n) { return h > 0 && tmp_addr_ == kTmpAddr ? (n > 0 ? 0 : -1) : -1; }

int SimBoard::tmp_read(int h, uint8_t addr, uint8_t reg, uint8_t out[2]) {
  if (!img_ || h <= 0 || addr != kTmpAddr || reg != 0) return -1;
  uint16_t code = ld(img_->tmp_code);
  // The high byte goes first. At 25 degrees the register is 25 * 16 shifted left by 4, 0x1900,
  // giving 0x19 and 0x00.
  out[0] = static_cast<uint8_t>(code >> 8);
  out[1] = static_cast<uint8_t>(code);
  return 0;
}

int SimBoard::adc_open() { return open_device(); }

int SimBoard::adc_read(int h, uint32_t* value) {
  if (!img_ || h <= 0) return -1;
  *value = ld(img_->battery);
  return 0;
}

int SimBoard::rtc_set(const struct tm& t) {
  if (!img_) return -1;
  // timegm may normalise the fields it is given, hence the copy. It reads them as UTC, and the
  // stored seconds do not move the device clock.
  struct tm c = t;
  st(img_->rtc_seconds, static_cast<int64_t>(timegm(&c)));
  return 0;
}

int SimBoard::clock_get(struct timespec* ts) {
  if (clock_gettime(CLOCK_REALTIME, ts) != 0) return -1;
  if (!img_) return 0;
  int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec + ld(img_->clock_offset_ns);
  ts->tv_sec = static_cast<time_t>(ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For ns
  // = -1 the result 0 s, -1 ns becomes -1 s, 999999999 ns, as a timespec requires.
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000;
    ts->tv_sec -= 1;
  }
  return 0;
}

// The host clock is left alone and only the difference is stored. Setting 160 s while the host
// shows 100 s stores 60000000000, and the device clock then follows the host at that distance.
int SimBoard::clock_set(const struct timespec* ts) {
  if (!img_) return -1;
  struct timespec host;
  if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
  int64_t want = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
  int64_t now = static_cast<int64_t>(host.tv_sec) * 1000000000 + host.tv_nsec;
  st(img_->clock_offset_ns, want - now);
  return 0;
}

int SimBoard::serial_line_mode(int fd, const serial_rs485_232& mode) {
  serial_rs485_232 m = mode;
  return ioctl(fd, kTiocsrs485, &m);
}

int SimBoard::can_open(const char* ifname) {
  // Looking up -1 finds a free slot. It is filled only after bind succeeds, so a failed open does
  // not use it up.
  CanSock* c = can_sock(-1);
  std::string dev = path("/run/") + ifname + ".dev";
  std::string bus = path("/run/") + ifname + ".bus";
  // Both paths are later copied with strcpy, so each must fit with its terminating zero. errno
  // tells a path that is too long from having no free slot.
  if (!c || dev.size() >= sizeof(sockaddr_un::sun_path) || bus.size() >= sizeof c->bus) {
    errno = c ? ENAMETOOLONG : EMFILE;
    return -1;
  }
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    trace(TRACE_MSG, "can: create invalid socket\n");
    return -1;
  }
  make_parents(dev);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(dev.c_str());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, dev.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    trace(TRACE_MSG, "can: bind err \n");
    close(s);
    return -1;
  }
  *c = CanSock{};
  c->fd = s;
  std::strcpy(c->bus, bus.c_str());
  return s;
}

// Unused slots hold -1, so callers that were handed a descriptor must also reject negative values
// or they would match a free slot.
SimBoard::CanSock* SimBoard::can_sock(int fd) {
  for (CanSock& c : can_)
    if (c.fd == fd) return &c;
  return nullptr;
}

int SimBoard::can_filter(int fd, const CanFilter* f, int n, uint32_t err_mask) {
  CanSock* c = can_sock(fd);
  // Eight is the capacity of the slot's filter array. The new list replaces the old one, and with
  // n = 0 can_read passes no data frame.
  if (!c || fd < 0 || n < 0 || n > 8) return errno = EINVAL, -1;
  std::copy(f, f + n, c->f);
  c->n = n;
  c->err_mask = err_mask;
  return 0;
}

int SimBoard::can_write(int fd, const CanFrame& f) {
  CanSock* c = can_sock(fd);
  if (!c || fd < 0) return errno = EBADF, -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, c->bus);
  // The send does not block: when the receiver's queue is full it fails and the caller gets -1.
  if (sendto(fd, &f, sizeof f, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
      static_cast<ssize_t>(sizeof f))
    return static_cast<int>(sizeof f);
  // No module on the bus: the frame goes out unanswered, as on a wire with nobody on it.
  if (errno == ENOENT || errno == ECONNREFUSED) return static_cast<int>(sizeof f);
  return -1;
}

// Rejected frames are consumed and the loop goes on until one passes or recv fails. A descriptor
// reported readable can therefore still end in -1 with EAGAIN.
int SimBoard::can_read(int fd, CanFrame* f) {
  CanSock* c = can_sock(fd);
  if (!c || fd < 0) return errno = EBADF, -1;
  for (;;) {
    ssize_t n = recv(fd, f, sizeof *f, MSG_DONTWAIT);
    if (n < 0) return -1;
    if (n != static_cast<ssize_t>(sizeof *f)) continue;  // not a frame record
    if (f->can_id & CAN_ERR) {
      if (f->can_id & c->err_mask) return static_cast<int>(n);
      continue;
    }
    // One matching filter is enough. With id 0x0FE and mask 0x7FF only that standard id passes; a
    // zero mask passes every data frame.
    for (int i = 0; i < c->n; ++i)
      if ((f->can_id & c->f[i].mask) == (c->f[i].id & c->f[i].mask)) return static_cast<int>(n);
  }
}

// An existing file is not truncated, but its first 4096 bytes are replaced, so earlier field
// values are lost.
int sim_board_create(const char* file) {
  int fd = open(file, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return -1;
  sim::BoardImage img;
  std::memset(&img, 0, sizeof img);
  std::memcpy(img.magic, sim::kBoardMagic, sizeof img.magic);
  img.version = sim::kBoardVersion;
  img.size = sizeof img;
  // Inputs idle high (active low), outputs idle high: nothing lit, nothing on.
  std::memset(img.pin_level, 1, sizeof img.pin_level);
  bool ok = write(fd, &img, sizeof img) == static_cast<ssize_t>(sizeof img);
  close(fd);
  return ok ? 0 : -1;
}

}  // namespace platform
