// Serial port driver: opens the four ports with their settings, keeps their descriptors,
// re-applies changed settings in place and asks the board's serial driver for the line
// mode (RS-485 direction control, or RS-232 with RTS/CTS lines).
#include "drivers/usart_driver.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "map/para_map.h"
#include "map/port_id.h"
#include "map/shared.h"
#include "platform/paths.h"
#include "platform/trace.h"

// Keeps one descriptor slot per port and sets the ports up in two ways. us_open runs stty on the
// device, opens it, fills the slot and asks for the line mode. us_config_valid works on a port
// that is already open: it reads the port's record from the shared parameters, checks it, then
// applies line mode, speed, character format and flow control through the stored descriptor. The
// slot has to be filled before com_set_rs485_mode runs, because that call takes the descriptor
// from it.
extern char** environ;

namespace {

struct US_DEV {
  int id;
  char dev[8];
};
const US_DEV us_device[4] = {{1, "ttyS1"}, {2, "ttyS2"}, {3, "ttyS3"}, {4, "ttyS4"}};

const serial_rs485_232 US0_CFG_DEF = {1, 2, 0, 100, 0};
const serial_rs485_232 US1_CFG_DEF = {2, 91, 0, 100, 0};
const serial_rs485_232 US2_CFG_DEF = {2, 32, 33, 100, 0};
const serial_rs485_232 US3_CFG_DEF = {2, 88, 89, 100, 0};

int usart_fd[SERIAL_PORTS] = {0, 0, 0, 0};

std::string dev_path(PortId p) { return platform::path((std::string("/dev/") + us_device[p.index].dev).c_str()); }

// Runs stty with an argument vector: the device path (under the board root) never passes
// through a shell. Exit status of stty, -1 when it could not be run.
int run_stty(const std::string& dev, uint32_t baud, const SttyWords& w) {
  // argv holds only pointers into these two strings, so they must stay alive until the spawn.
  std::string dev_arg = "-F" + dev;
  std::string baud_arg = std::to_string(baud);
  // The longest case fills this exactly: stty, device, speed, size, two parity words, stop word
  // and four mode words make 11, and the null makes 12. One more word needs a larger array.
  const char* argv[12];
  int k = 0;
  argv[k++] = "stty";
  argv[k++] = dev_arg.c_str();
  argv[k++] = baud_arg.c_str();
  argv[k++] = w.size;
  argv[k++] = w.parity[0];
  if (w.parity[1]) argv[k++] = w.parity[1];
  argv[k++] = w.stop;
  for (const char* a : {"-crtscts", "-echo", "cbreak", "raw"}) argv[k++] = a;
  argv[k] = nullptr;
  pid_t pid;
  if (posix_spawnp(&pid, "stty", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status;
  // A signal may interrupt the wait; waiting again still collects the exit status and leaves no
  // zombie.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// B0 marks a rate the table lacks, such as 14400. It must not reach the port, since termios takes
// B0 as an order to hang up.
speed_t speed_of(uint32_t baud) {
  static constexpr struct {
    uint32_t baud;
    speed_t speed;
  } kSpeeds[] = {{115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
                 {4800, B4800},     {2400, B2400},   {1200, B1200},   {600, B600},     {300, B300}};
  for (const auto& s : kSpeeds)
    if (s.baud == baud) return s.speed;
  return B0;
}

}  // namespace

// For example data_bits 3, parity 4 and stop_bits 0 give cs8, -parenb and -cstopb. A size above 3
// also gives cs8. Without parity the second parity word stays null and run_stty leaves it out.
SttyWords us_stty_words(const UsartConfig& cfg) {
  static constexpr const char* kSize[4] = {"cs5", "cs6", "cs7", "cs8"};
  SttyWords w{};
  w.size = kSize[cfg.data_bits < 3 ? cfg.data_bits : 3];
  if (cfg.parity == 0) {
    w.parity[0] = "parenb";
    w.parity[1] = "-parodd";
  } else if (cfg.parity == 1) {
    w.parity[0] = "parenb";
    w.parity[1] = "parodd";
  } else {
    w.parity[0] = "-parenb";
  }
  w.stop = cfg.stop_bits == 2 ? "cstopb" : "-cstopb";
  return w;
}

int us_open(int port, const UsartConfig* cfg) {
  const PortId p = PortId::serial(port);
  if (!p.valid() || !cfg) return 0;
  UsartConfig c = *cfg;
  trace(TRACE_MSG, "Open %s\n", us_device[p.index].dev);
  std::string dev = dev_path(p);
  if (run_stty(dev, c.baud, us_stty_words(c)) != 0) return 0;
  int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  st(usart_fd[p.index], fd);
  if (fd < 0) {
    trace(TRACE_MSG, "Open US%d error.\r\n", p.index);
    return 0;
  }
  com_set_rs485_mode(port, c);
  return 1;
}

void us_close(int port) {
  const PortId p = PortId::serial(port);
  if (!p.valid()) return;
  int fd = ld(usart_fd[p.index]);
  // Forget the descriptor too: its number is free for the next open of any file.
  st(usart_fd[p.index], 0);
  if (fd > 0) close(fd);
}

int get_us_fd(int port) {
  const PortId p = PortId::serial(port);
  if (!p.valid()) return 0;
  int fd = ld(usart_fd[p.index]);
  return fd > 0 ? fd : 0;
}

void us_set_fd(int port, int fd) {
  if (const PortId p = PortId::serial(port); p.valid()) st(usart_fd[p.index], fd);
}

int us_get_config(int port, UsartConfig* out) {
  const PortId p = PortId::serial(port);
  if (!p.valid() || !out || !SYS_PARA_ADDR) return 0;
  // Serial port 4's record lies apart from the other three.
  *out = shared_copy_out(p.index < 3 ? SYS_PARA_ADDR->us[p.index] : SYS_PARA_ADDR->us3);
  return 1;
}

int com_set_rs485_mode(int port, UsartConfig cfg) {
  static const serial_rs485_232* kDefaults[SERIAL_PORTS] = {&US0_CFG_DEF, &US1_CFG_DEF, &US2_CFG_DEF,
                                                             &US3_CFG_DEF};
  const PortId p = PortId::serial(port);
  if (!p.valid()) return -1;
  serial_rs485_232 mode = *kDefaults[p.index];
  bool send;
  if (port <= 2) {
    send = cfg.port_type == 1;
    mode.flag = 1;
  } else {
    send = cfg.port_type == 0;
    if (cfg.duplex == 0) mode.flag = 2;
    if (cfg.duplex == 1) mode.flag = 4;
  }
  // Without a descriptor the request would land on whatever descriptor 0 is.
  int fd = ld(usart_fd[p.index]);
  if (send && fd > 0) platform::board().serial_line_mode(fd, mode);
  return 0;
}

int us_config_valid(int port) {
  static constexpr const char* kParamErr[SERIAL_PORTS] = {"COM0 : Parameter Err!\r\n", "COM1 : Parameter Err!\r\n",
                                                          "COM2 : Parameter Err!\r\n", "COM3 : Parameter Err!\r\n"};
  const PortId p = PortId::serial(port);
  UsartConfig c;
  if (!p.valid() || !us_get_config(port, &c)) return 0;
  bool bad = port <= 2 ? (c.duplex == 0 || c.port_type == 0) : c.port_type != 0;
  if (bad) {
    std::fputs(kParamErr[p.index], stderr);
    return 0;
  }
  com_set_rs485_mode(port, c);
  int fd = get_us_fd(port);
  if (fd <= 0) return 0;
  us_setspeed(fd, c.baud);
  us_setparity(fd, c.data_bits, c.stop_bits, c.parity);
  us_setduplex(port, fd, c.duplex);
  return 1;
}

int us_setspeed(int fd, uint32_t baud) {
  speed_t speed = speed_of(baud);
  if (speed == B0) return 0;
  struct termios t{};
  // Leaves the port alone when both directions already run at this speed.
  if (tcgetattr(fd, &t) == 0 && cfgetispeed(&t) == speed && cfgetospeed(&t) == speed) return 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    std::perror("Us_setspeed: tcsetattr failed.\r\n");
    return -1;
  }
  return 0;
}

int us_setparity(int fd, int data_bits, int stop_bits, int parity) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return -1;
  static constexpr tcflag_t kSize[4] = {CS5, CS6, CS7, CS8};
  t.c_cflag = (t.c_cflag & ~CSIZE) | kSize[data_bits >= 0 && data_bits < 3 ? data_bits : 3];
  switch (parity) {
    case 0:
      t.c_cflag = (t.c_cflag | PARENB) & ~PARODD;
      t.c_iflag |= INPCK;
      break;
    case 1:
      t.c_cflag |= PARENB | PARODD;
      t.c_iflag |= INPCK;
      break;
    case 2:
      t.c_cflag &= ~(PARENB | CSTOPB);
      break;
    case 4:
      t.c_cflag &= ~PARENB;
      t.c_iflag &= ~INPCK;
      break;
    default:
      std::fputs("Us_setparity: Unsupported parity.\r\n", stderr);
      // Returns before tcsetattr, so an unsupported value leaves the port exactly as it was.
      return 0;
  }
  switch (stop_bits) {
    case 0: t.c_cflag &= ~CSTOPB; break;
    case 2: t.c_cflag |= CSTOPB; break;
    default:
      std::fputs("Us_setparity: Unsupported stop bits.\r\n", stderr);
      return 0;
  }
  t.c_iflag |= INPCK;
  // With VTIME 0 and VMIN 1 a blocking read waits without a time limit until at least one byte is
  // there.
  t.c_cc[VTIME] = 0;
  t.c_cc[VMIN] = 1;
  // Drops input received but not yet read, which arrived under the earlier format.
  tcflush(fd, TCIFLUSH);
  return tcsetattr(fd, TCSANOW, &t) == 0 ? 1 : -1;
}

// Port and duplex are ignored: RTS/CTS flow control is switched off in every case.
int us_setduplex(int, int fd, int) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return -1;
  t.c_cflag &= ~CRTSCTS;
  return tcsetattr(fd, TCSANOW, &t) == 0 ? 1 : -1;
}
