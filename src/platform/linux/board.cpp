// The Linux board: the device nodes of the RTU and their requests.
#include "platform/linux/board.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/rtc.h>
#include <linux/spi/spidev.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "platform/trace.h"

namespace platform {

namespace {
constexpr unsigned long kGpioConfig = 0x40046701;
constexpr unsigned long kTiocsrs485 = 0x542F;

// One record serves the three pin requests: value carries the mode for the configure ioctl and the
// pin's value for read and write. The methods must write "struct gpio_config", since the member
// function of that name hides the type inside the class.
struct gpio_config {
  uint16_t pin;
  uint16_t value;
};
static_assert(sizeof(gpio_config) == 4);
}  // namespace

int LinuxBoard::gpio_open() { return open(path("/dev/gpio").c_str(), O_RDWR); }

int LinuxBoard::gpio_config(int h, uint16_t pin, uint16_t mode) {
  struct gpio_config c{pin, mode};
  return ioctl(h, kGpioConfig, &c);
}

int LinuxBoard::gpio_read(int h, uint16_t pin, uint16_t* value) {
  struct gpio_config c{pin, 0};
  // The buffer goes in already holding the pin number, and the value comes back in the same
  // record. A short read leaves *value untouched.
  if (read(h, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) return -1;
  *value = c.value;
  return 0;
}

int LinuxBoard::gpio_write(int h, uint16_t pin, uint16_t value) {
  struct gpio_config c{pin, value};
  return write(h, &c, sizeof c) == static_cast<ssize_t>(sizeof c) ? 0 : -1;
}

void LinuxBoard::gpio_close(int h) {
  if (h > 0) close(h);
}

int LinuxBoard::spi_open() { return open(path("/dev/spi0").c_str(), O_RDWR); }

int LinuxBoard::spi_bits_per_word(int h, uint8_t bits) {
  return ioctl(h, SPI_IOC_WR_BITS_PER_WORD, &bits);
}

int LinuxBoard::spi_max_speed(int h, uint32_t hz) { return ioctl(h, SPI_IOC_WR_MAX_SPEED_HZ, &hz); }

int LinuxBoard::spi_transfer16(int h, uint16_t tx, uint16_t* rx) {
  uint16_t in = 0;
  struct spi_ioc_transfer t;
  // Zeroing leaves the speed field at 0, so the device's configured speed applies. The buffer
  // addresses travel as integers, and len counts bytes: 2 for the one 16-bit word.
  std::memset(&t, 0, sizeof t);
  t.tx_buf = reinterpret_cast<uintptr_t>(&tx);
  t.rx_buf = reinterpret_cast<uintptr_t>(&in);
  t.len = 2;
  t.bits_per_word = 16;
  if (ioctl(h, SPI_IOC_MESSAGE(1), &t) < 0) return -1;
  *rx = in;
  return 0;
}

int LinuxBoard::tmp_open() { return open(path("/dev/tmp100").c_str(), O_RDWR); }

// Sets the address that tmp_write's plain write goes to; tmp_read names the address in each
// message and does not depend on this call.
int LinuxBoard::tmp_select(int h, uint8_t addr) { return ioctl(h, I2C_SLAVE, static_cast<long>(addr)); }

int LinuxBoard::tmp_write(int h, const uint8_t* data, int n) {
  return write(h, data, n) == n ? 0 : -1;
}

int LinuxBoard::tmp_read(int h, uint8_t addr, uint8_t reg, uint8_t out[2]) {
  struct i2c_msg msgs[2];
  // The first message writes the one-byte register number, the second reads two bytes into out.
  // Sent in one request, they run as a single transaction with no stop between them.
  msgs[0] = {addr, 0, 1, &reg};
  msgs[1] = {addr, I2C_M_RD, 2, out};
  struct i2c_rdwr_ioctl_data d{msgs, 2};
  return ioctl(h, I2C_RDWR, &d) < 0 ? -1 : 0;
}

int LinuxBoard::adc_open() { return open(path("/dev/adc").c_str(), O_RDWR); }

int LinuxBoard::adc_read(int h, uint32_t* value) {
  return read(h, value, sizeof *value) == static_cast<ssize_t>(sizeof *value) ? 0 : -1;
}

int LinuxBoard::rtc_set(const struct tm& t) {
  int fd = open(path("/dev/rtc").c_str(), O_RDWR);
  if (fd < 0) return -1;
  struct rtc_time r;
  // Both structs count months from 0 and years from 1900, so 2024 goes over as 124 unchanged. The
  // one field not copied, tm_isdst, stays 0.
  std::memset(&r, 0, sizeof r);
  r.tm_sec = t.tm_sec;
  r.tm_min = t.tm_min;
  r.tm_hour = t.tm_hour;
  r.tm_mday = t.tm_mday;
  r.tm_mon = t.tm_mon;
  r.tm_year = t.tm_year;
  r.tm_wday = t.tm_wday;
  r.tm_yday = t.tm_yday;
  int rc = ioctl(fd, RTC_SET_TIME, &r);
  close(fd);
  return rc < 0 ? -1 : 0;
}

int LinuxBoard::clock_get(struct timespec* ts) { return clock_gettime(CLOCK_REALTIME, ts); }

int LinuxBoard::clock_set(const struct timespec* ts) {
  // A root prefix means a host, never the board: its clock is not ours to set.
  if (!root().empty()) {
    std::fprintf(stderr, "clock not set: RTU_ROOT names a host root; use RTU_BOARD=sim\n");
    return -1;
  }
  return clock_settime(CLOCK_REALTIME, ts);
}

int LinuxBoard::serial_line_mode(int fd, const serial_rs485_232& mode) {
  serial_rs485_232 m = mode;
  return ioctl(fd, kTiocsrs485, &m);
}

int LinuxBoard::can_open(const char* ifname) {
  int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (s < 0) {
    trace(TRACE_MSG, "can: create invalid socket\n");
    return -1;
  }
  struct ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  const char* err = nullptr;
  // The empty filter list must be set before bind: a new raw CAN socket accepts every data frame
  // by default, so once bound it would queue traffic that can_filter had not yet chosen.
  if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) err = "can: ioctrl err \n";
  else if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0) err = "can: setsockopt err \n";
  if (!err) {
    struct sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) err = "can: bind err \n";
  }
  if (!err) return s;
  trace(TRACE_MSG, "%s", err);
  close(s);
  return -1;
}

int LinuxBoard::can_filter(int fd, const CanFilter* f, int n, uint32_t err_mask) {
  struct can_filter kf[8];
  // kf holds 8 entries, so a longer list is refused before anything changes. With n 0 the null
  // list below stops all ordinary frames.
  if (n < 0 || n > 8) return errno = EINVAL, -1;
  for (int i = 0; i < n; ++i) kf[i] = {f[i].id, f[i].mask};
  can_err_mask_t em = err_mask;
  if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, n ? kf : nullptr, n * sizeof kf[0]) < 0) return -1;
  // Error frames have their own mask, applied apart from the identifier filters. If this call
  // fails, the new identifier filters are already in force.
  return setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &em, sizeof em);
}

int LinuxBoard::can_write(int fd, const CanFrame& f) {
  // The caller's frame goes to the kernel as it is, so the sizes must match. Success returns 16,
  // not 0.
  static_assert(sizeof(struct can_frame) == sizeof(CanFrame));
  return write(fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f) ? static_cast<int>(sizeof f) : -1;
}

int LinuxBoard::can_read(int fd, CanFrame* f) {
  // MSG_DONTWAIT makes just this call non-blocking; the socket's own mode, which can_write uses,
  // is unchanged.
  ssize_t n = recv(fd, f, sizeof *f, MSG_DONTWAIT);
  return n == static_cast<ssize_t>(sizeof *f) ? static_cast<int>(n) : -1;
}

}  // namespace platform
