// Descriptor helpers that both the configuration transports (transport.cpp) and the Modbus
// links (modbus.cpp) use: an owning descriptor, deadlines, a wait for input, and a serial line
// opened raw at a baud rate.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rtuctl {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int n = -1);
};

Clock::time_point after(double s);
// Milliseconds until the deadline, 0 once it passed.
int ms_left(Clock::time_point deadline);
// Waits for input until the deadline; false when none came.
bool wait_in(int fd, Clock::time_point deadline);
// Waits for input until the deadline and appends one read of it to got; false once the
// deadline passed with nothing more.
bool read_more(int fd, Clock::time_point deadline, std::vector<uint8_t>& got);
// The line opened non-blocking, raw, at baud (1200 .. 115200); UsageError naming what failed.
int open_serial_line(const std::string& dev, int baud);
// A UDP socket connected to host:port ("udp://host:port" in its errors): UsageError when the
// name does not resolve, NoAnswer when there is no socket.
int open_udp(const std::string& host, int port);
// Sends frame with its CRC as one datagram and gives the first answer datagram, CRC checked
// and taken off, that accept(answer with CRC, frame) takes before the timeout; empty if none.
std::vector<uint8_t> udp_crc_exchange(int fd, const std::vector<uint8_t>& frame, double timeout_s,
                                      bool (*accept)(const std::vector<uint8_t>&, const std::vector<uint8_t>&));

}  // namespace rtuctl
