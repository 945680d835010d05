#include "modbus.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "line_io.h"
#include "map/register_image.h"

namespace rtuctl::modbus {

unsigned space_base(Space s) {
  switch (s) {
    case Space::Coil: return 1;
    case Space::Discrete: return 10001;
    case Space::Input: return 30001;
    case Space::Holding: return 40001;
  }
  return 0;
}

unsigned space_size(Space s) {
  switch (s) {
    case Space::Coil: return COIL_NUM;
    case Space::Discrete: return STATE_NUM;
    case Space::Input: return INPUT_NUM;
    case Space::Holding: return HOLD_NUM;
  }
  return 0;
}

const char* space_name(Space s) {
  switch (s) {
    case Space::Coil: return "coils";
    case Space::Discrete: return "discrete inputs";
    case Space::Input: return "input registers";
    case Space::Holding: return "holding registers";
  }
  return "";
}

bool is_bit(Space s) { return s == Space::Coil || s == Space::Discrete; }

std::string number(Space s, unsigned index) {
  char b[8];
  std::snprintf(b, sizeof b, "%05u", space_base(s) + index);
  return b;
}

namespace {

std::string legal(Space s) {
  return std::string(space_name(s)) + " are " + number(s, 0) + ".." + number(s, space_size(s) - 1);
}

// One Modbus number: its space and zero-based index.
std::pair<Space, uint16_t> parse_number(const std::string& t, const std::string& arg) {
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError("'" + arg + "': '" + t + "' is no Modbus number (00001.., 10001.., 30001.., 40001..)");
  unsigned n = static_cast<unsigned>(std::stoul(t));
  Space s;
  switch (n / 10000) {
    case 0: s = Space::Coil; break;
    case 1: s = Space::Discrete; break;
    case 3: s = Space::Input; break;
    case 4: s = Space::Holding; break;
    default: throw UsageError("'" + arg + "': " + t + " is in no space (00001.., 10001.., 30001.., 40001..)");
  }
  unsigned base = space_base(s);
  if (n < base || n - base >= space_size(s)) throw UsageError("'" + arg + "': " + t + " is out of range; " + legal(s));
  return {s, static_cast<uint16_t>(n - base)};
}

}  // namespace

Range parse_range(const std::string& text) {
  size_t dots = text.find("..");
  auto [s, first] = parse_number(text.substr(0, dots), text);
  if (dots == std::string::npos) return {s, first, 1};
  auto [s2, last] = parse_number(text.substr(dots + 2), text);
  if (s2 != s) throw UsageError("'" + text + "': both ends must be " + space_name(s));
  if (last < first) throw UsageError("'" + text + "': the range ends before it starts");
  return {s, first, static_cast<uint16_t>(last - first + 1)};
}

Assign parse_assign(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) throw UsageError("'" + text + "': write ADDRESS=VALUE, e.g. 40005=1234 or 00001=1");
  auto [s, index] = parse_number(text.substr(0, eq), text);
  const std::string v = text.substr(eq + 1);
  if (s == Space::Discrete || s == Space::Input)
    throw UsageError("'" + text + "': " + space_name(s) + " are read-only; write coils (00001..) or holding registers (40001..)");
  if (s == Space::Coil) {
    if (v == "1" || v == "on") return {s, index, 1};
    if (v == "0" || v == "off") return {s, index, 0};
    throw UsageError("'" + text + "': a coil is 0, 1, off or on");
  }
  const std::string bad = "'" + text + "': value '" + v + "' is not allowed; legal: 0..65535, -32768..-1 or 0x0000..0xFFFF";
  if (v.empty()) throw UsageError(bad);
  long n = 0;
  size_t used = 0;
  try {
    bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    if (!hex && v.find_first_not_of("-0123456789") != std::string::npos) throw UsageError(bad);
    n = std::stol(v, &used, hex ? 16 : 10);
  } catch (const std::logic_error&) {
    throw UsageError(bad);
  }
  if (used != v.size() || n < -32768 || n > 65535) throw UsageError(bad);
  return {s, index, static_cast<uint16_t>(n)};
}

Bytes read_request(Space s, uint16_t first, uint16_t count) {
  static constexpr uint8_t fc[] = {1, 2, 4, 3};
  return {fc[static_cast<int>(s)], static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

Bytes write_request(Space s, uint16_t index, uint16_t value) {
  if (s == Space::Coil) return {5, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index), value ? uint8_t{0xFF} : uint8_t{0}, 0};
  return {6, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

const char* exception_name(uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown exception";
  }
}

namespace {

void check_function(const Bytes& req, const Bytes& ans) {
  if (ans.size() >= 2 && ans[0] == (req[0] | 0x80))
    throw DeviceError(std::string(exception_name(ans[1])) + " (exception " + std::to_string(ans[1]) + ")");
  if (ans.empty() || ans[0] != req[0]) throw NoAnswer("answer of another function");
}

}  // namespace

std::vector<uint16_t> decode_read(const Bytes& req, const Bytes& ans) {
  check_function(req, ans);
  const unsigned count = static_cast<unsigned>(req[3] << 8 | req[4]);
  const bool bits = req[0] == 1 || req[0] == 2;
  const size_t bytes = bits ? (count + 7) / 8 : 2 * count;
  if (ans.size() != 2 + bytes || ans[1] != bytes) throw NoAnswer("answer of the wrong length");
  std::vector<uint16_t> v(count);
  for (unsigned i = 0; i < count; ++i)
    v[i] = bits ? static_cast<uint16_t>(ans[2 + i / 8] >> (i % 8) & 1) : static_cast<uint16_t>(ans[2 + 2 * i] << 8 | ans[3 + 2 * i]);
  return v;
}

void decode_write(const Bytes& req, const Bytes& ans) {
  check_function(req, ans);
  if (ans != req) throw NoAnswer("write answer that does not echo the request");
}

size_t rtu_answer_length(const Bytes& got) {
  if (got.size() < 2) return 0;
  const uint8_t fc = got[1];
  if (fc & 0x80) return 5;
  if (fc == 5 || fc == 6 || fc == 15 || fc == 16) return 8;
  if (got.size() < 3) return 0;
  return 5 + got[2];
}

Bytes ascii_frame(const Bytes& adu) {
  static constexpr char hex[] = "0123456789ABCDEF";
  uint8_t sum = 0;
  Bytes out = {':'};
  auto put = [&](uint8_t b) {
    out.push_back(static_cast<uint8_t>(hex[b >> 4]));
    out.push_back(static_cast<uint8_t>(hex[b & 15]));
  };
  for (uint8_t b : adu) {
    sum = static_cast<uint8_t>(sum + b);
    put(b);
  }
  put(static_cast<uint8_t>(0 - sum));
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

bool ascii_unframe(const Bytes& line, Bytes& adu) {
  auto digit = [](uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (line.size() < 7 || line[0] != ':' || line[line.size() - 2] != '\r' || line.back() != '\n' || line.size() % 2 == 0)
    return false;
  Bytes raw;
  uint8_t sum = 0;
  for (size_t i = 1; i + 2 < line.size(); i += 2) {
    int hi = digit(line[i]), lo = digit(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw.push_back(static_cast<uint8_t>(hi << 4 | lo));
    sum = static_cast<uint8_t>(sum + raw.back());
  }
  if (sum != 0) return false;  // the LRC makes the sum of every byte zero
  adu.assign(raw.begin(), raw.end() - 1);
  return true;
}

namespace {

// One RTU frame a datagram, as the device's UDP port takes them.
class UdpLink : public Link {
 public:
  UdpLink(const std::string& host, int port) { sock_.reset(open_udp(host, port)); }
  Bytes exchange(const Bytes& adu, double timeout_s) override {
    // An answer has station, function and CRC at least, from the station asked.
    return udp_crc_exchange(sock_.fd, adu, timeout_s,
                            [](const Bytes& a, const Bytes& req) { return a.size() >= 5 && a[0] == req[0]; });
  }

 private:
  Fd sock_;
};

// Modbus TCP: the configuration tool's transport already frames MBAP with the station as unit.
class TcpLink : public Link {
 public:
  explicit TcpLink(std::unique_ptr<Transport> t) : t_(std::move(t)) {}
  Bytes exchange(const Bytes& adu, double timeout_s) override { return t_->exchange(adu, timeout_s); }

 private:
  std::unique_ptr<Transport> t_;
};


// RTU frames end where their length says; ASCII frames at LF.
class SerialLink : public Link {
 public:
  SerialLink(const std::string& dev, int baud, bool ascii) : ascii_(ascii) {
    fd_.reset(open_serial_line(dev, baud));
  }
  Bytes exchange(const Bytes& adu, double timeout_s) override {
    tcflush(fd_.fd, TCIFLUSH);
    Bytes frame = ascii_ ? ascii_frame(adu) : with_crc(adu);
    if (write(fd_.fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
    auto deadline = after(timeout_s);
    Bytes got;
    while (read_more(fd_.fd, deadline, got)) {
      if (ascii_) {
        size_t colon = 0;
        while (colon < got.size() && got[colon] != ':') ++colon;
        got.erase(got.begin(), got.begin() + static_cast<long>(colon));
        if (got.empty() || got.back() != '\n') continue;
        Bytes a;
        if (ascii_unframe(got, a) && a.size() >= 2) return a;
        got.clear();
        continue;
      }
      size_t len = rtu_answer_length(got);
      if (len && got.size() >= len) {
        Bytes a(got.begin(), got.begin() + static_cast<long>(len));
        if (crc_ok(a)) return Bytes(a.begin(), a.end() - 2);
        got.clear();  // noise: wait for the next frame
      }
    }
    return {};
  }

 private:
  Fd fd_;
  bool ascii_;
};

}  // namespace

std::unique_ptr<Link> open_link(const LinkOptions& o, bool ascii) {
  if (ascii && o.kind != "serial") throw UsageError("--ascii is for --transport serial");
  if (o.kind == "udp") return std::make_unique<UdpLink>(o.host, o.port ? o.port : 500);
  if (o.kind == "serial" && o.device.empty()) throw UsageError("--transport serial needs --device (e.g. /dev/ttyUSB0)");
  if (o.kind == "serial") return std::make_unique<SerialLink>(o.device, o.baud, ascii);
  return std::make_unique<TcpLink>(open_transport(o));
}

Bytes Client::call(const Bytes& pdu) {
  Bytes adu(pdu.size() + 1, o_.station);
  std::copy(pdu.begin(), pdu.end(), adu.begin() + 1);
  for (int attempt = 0; attempt <= o_.retries; ++attempt) {
    Bytes a = link_->exchange(adu, o_.timeout_s);
    if (a.size() >= 2 && a[0] == o_.station) return Bytes(a.begin() + 1, a.end());
  }
  throw NoAnswer("no answer from station " + std::to_string(o_.station) + " after " + std::to_string(o_.retries + 1) +
                 " tries");
}

std::vector<uint16_t> Client::read(const Range& r) {
  const uint16_t most = is_bit(r.space) ? MAX_READ_BITS : MAX_READ_REGS;
  std::vector<uint16_t> out;
  for (unsigned done = 0; done < r.count;) {
    uint16_t n = static_cast<uint16_t>(std::min<unsigned>(most, r.count - done));
    Bytes req = read_request(r.space, static_cast<uint16_t>(r.first + done), n);
    try {
      auto v = decode_read(req, call(req));
      out.insert(out.end(), v.begin(), v.end());
    } catch (const DeviceError& e) {
      throw DeviceError(number(r.space, r.first + done) + ".." + number(r.space, r.first + done + n - 1) + ": " + e.what());
    }
    done += n;
  }
  return out;
}

void Client::write(const Assign& a) {
  Bytes req = write_request(a.space, a.index, a.value);
  try {
    decode_write(req, call(req));
  } catch (const DeviceError& e) {
    throw DeviceError(number(a.space, a.index) + ": " + e.what());
  }
}

}  // namespace rtuctl::modbus
