// The three ways to a device: RTU-framed UDP datagrams, Modbus TCP framing, a serial line.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "line_io.h"
#include "proto.h"

namespace rtuctl {

void Fd::reset(int n) {
  if (fd >= 0) close(fd);
  fd = n;
}

// A fixed point in time, so that all the waits of one exchange share a single timeout: 0.25 s is
// 250000 microseconds from now.
Clock::time_point after(double s) { return Clock::now() + std::chrono::microseconds(static_cast<long>(s * 1e6)); }

// Stops at 0 because poll() takes a negative timeout as waiting without end.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for input until the deadline; false when none came.
bool wait_in(int fd, Clock::time_point deadline) {
  pollfd p = {fd, POLLIN, 0};
  // poll() also returns 1 on an error or hangup, so true means that a read will not block, not
  // that bytes are there; callers still check what the read gives.
  return poll(&p, 1, ms_left(deadline)) == 1;
}

bool read_more(int fd, Clock::time_point deadline, std::vector<uint8_t>& got) {
  while (wait_in(fd, deadline)) {
    uint8_t buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    got.insert(got.end(), buf, buf + n);
    return true;
  }
  return false;
}

namespace {
speed_t speed_of(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: throw UsageError("--baud " + std::to_string(baud) + " is not supported; legal: 1200 .. 115200");
  }
}
}  // namespace

int open_serial_line(const std::string& dev, int baud) {
  const speed_t sp = speed_of(baud);
  const int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw UsageError("cannot open " + dev + ": " + std::strerror(errno));
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

namespace {
sockaddr_in resolve(const std::string& host, int port);
}  // namespace

int open_udp(const std::string& host, int port) {
  const sockaddr_in addr = resolve(host, port);
  Fd s;
  s.reset(socket(AF_INET, SOCK_DGRAM, 0));
  if (s.fd < 0 || connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw NoAnswer("udp://" + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
  const int fd = s.fd;
  s.fd = -1;
  return fd;
}

Bytes udp_crc_exchange(int fd, const Bytes& frame, double timeout_s, bool (*accept)(const Bytes&, const Bytes&)) {
  const Bytes out = with_crc(frame);
  if (send(fd, out.data(), out.size(), 0) < 0) return {};
  const auto deadline = after(timeout_s);
  uint8_t buf[2048];
  while (wait_in(fd, deadline)) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return {};  // e.g. nothing listens on the port
    const Bytes a(buf, buf + n);
    if (crc_ok(a) && accept(a, frame)) return Bytes(a.begin(), a.end() - 2);
  }
  return {};
}

namespace {

// IPv4 only: the AF_INET hint is what makes the copy into a sockaddr_in valid. The first address
// found is used.
sockaddr_in resolve(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
    throw UsageError("cannot resolve host '" + host + "'");
  sockaddr_in a;
  std::memcpy(&a, res->ai_addr, sizeof a);
  freeaddrinfo(res);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

class Udp : public Transport {
 public:
  Udp(const std::string& host, int port) : name_("udp://" + host + ":" + std::to_string(port)) {
    sock_.reset(open_udp(host, port));
  }
  Bytes exchange(const Bytes& req, double timeout_s) override {
    // A configuration answer has at least its 8 header bytes and the CRC.
    return udp_crc_exchange(sock_.fd, req, timeout_s, [](const Bytes& a, const Bytes&) { return a.size() >= 10; });
  }
  std::string where() const override { return name_; }

 private:
  std::string name_;
  Fd sock_;
};

class Tcp : public Transport {
 public:
  Tcp(const std::string& host, int port) : addr_(resolve(host, port)), name_("tcp://" + host + ":" + std::to_string(port)) {}
  // Connects on first use and keeps the connection for later calls; connecting counts against the
  // same timeout. A failed send or receive closes it, so the next call reconnects, while a mere
  // timeout leaves it open.
  Bytes exchange(const Bytes& req, double timeout_s) override {
    auto deadline = after(timeout_s);
    if (sock_.fd < 0 && !connect_by(deadline)) return {};
    ++tid_;
    // Transaction id, protocol 0 and length, high byte first, with no CRC. The first request, if 8
    // bytes long, gets 00 01 00 00 00 08.
    Bytes f = {static_cast<uint8_t>(tid_ >> 8), static_cast<uint8_t>(tid_), 0, 0, static_cast<uint8_t>(req.size() >> 8),
               static_cast<uint8_t>(req.size())};
    f.insert(f.end(), req.begin(), req.end());
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that ends the program.
    // After a partial send the stream would be out of step, so the connection is dropped.
    if (send(sock_.fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
      sock_.reset();
      return {};
    }
    Bytes got;
    while (true) {
      // TCP keeps no message borders, so bytes gather until a whole frame is there: a length of 8
      // needs 14 bytes.
      if (got.size() >= 6) {
        size_t len = static_cast<size_t>(got[4] << 8 | got[5]);
        if (got.size() >= 6 + len) {
          if (static_cast<unsigned>(got[0] << 8 | got[1]) == (tid_ & 0xFFFF)) return Bytes(got.begin() + 6, got.begin() + 6 + static_cast<long>(len));
          got.erase(got.begin(), got.begin() + 6 + static_cast<long>(len));  // an answer to an earlier try
          // The wanted answer may already be in the buffer, so look again before waiting.
          continue;
        }
      }
      if (!wait_in(sock_.fd, deadline)) return {};
      uint8_t buf[2048];
      ssize_t n = recv(sock_.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        sock_.reset();
        return {};
      }
      got.insert(got.end(), buf, buf + n);
    }
  }
  std::string where() const override { return name_; }

 private:
  bool connect_by(Clock::time_point deadline) {
    sock_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (sock_.fd < 0) return false;
    if (connect(sock_.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 && errno != EINPROGRESS) {
      sock_.reset();
      return false;
    }
    pollfd p = {sock_.fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (poll(&p, 1, ms_left(deadline)) != 1 || getsockopt(sock_.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
      sock_.reset();
      return false;
    }
    // Non-blocking mode served only to bound the connect; the sends rely on blocking mode to take
    // a whole frame.
    fcntl(sock_.fd, F_SETFL, fcntl(sock_.fd, F_GETFL) & ~O_NONBLOCK);
    return true;
  }
  sockaddr_in addr_;
  std::string name_;
  Fd sock_;
  unsigned tid_ = 0;
};


class Serial : public Transport {
 public:
  Serial(const std::string& dev, int baud) : name_(dev) {
    fd_.reset(open_serial_line(dev, baud));
  }
  Bytes exchange(const Bytes& req, double timeout_s) override {
    tcflush(fd_.fd, TCIFLUSH);
    Bytes frame = with_crc(req);
    if (write(fd_.fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
    auto deadline = after(timeout_s);
    Bytes got;
    while (read_more(fd_.fd, deadline, got))
      if (got.size() >= 10 && crc_ok(got)) return Bytes(got.begin(), got.end() - 2);
    return {};
  }
  std::string where() const override { return name_; }

 private:
  std::string name_;
  Fd fd_;
};

}  // namespace

// UDP and serial open their descriptor here, TCP only resolves the host, so an unreachable TCP
// device shows at the first exchange.
std::unique_ptr<Transport> open_transport(const LinkOptions& o) {
  if (o.kind == "udp") return std::make_unique<Udp>(o.host, o.port ? o.port : 500);
  if (o.kind == "tcp") return std::make_unique<Tcp>(o.host, o.port ? o.port : 502);
  if (o.kind == "serial") {
    if (o.device.empty()) throw UsageError("--transport serial needs --device (e.g. /dev/ttyUSB0)");
    return std::make_unique<Serial>(o.device, o.baud);
  }
  throw UsageError("unknown transport '" + o.kind + "' (udp, tcp or serial)");
}

}  // namespace rtuctl
