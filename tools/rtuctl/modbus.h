// rtuctl's Modbus master side for live values: addresses in Modbus numbering, request and
// answer PDUs, the RTU and ASCII frames, and one client over UDP (an RTU frame a datagram),
// TCP (MBAP, through the configuration tool's TCP transport) or a serial line. The spaces'
// sizes are the register image's (map/register_image.h). A Modbus exception throws
// DeviceError with its name, silence NoAnswer, a bad address or value UsageError naming it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto.h"

namespace rtuctl::modbus {

enum class Space : uint8_t { Coil, Discrete, Input, Holding };

// The first Modbus number of a space (1, 10001, 30001, 40001) and how many it has.
unsigned space_base(Space s);
unsigned space_size(Space s);
const char* space_name(Space s);
bool is_bit(Space s);

// A run of addresses of one space; first is zero-based.
struct Range {
  Space space;
  uint16_t first;
  uint16_t count;
};
// "40001", "40001..40010", "1" (coil 1), "00001..00004".
Range parse_range(const std::string& text);
// The address as the user writes it: "40001", "00001".
std::string number(Space s, unsigned index);

// "40005=1234", "40005=-2", "40005=0x04D2", "00001=1" / "on" / "off".
struct Assign {
  Space space;
  uint16_t index;
  uint16_t value;
};
Assign parse_assign(const std::string& text);

// The device's own bounds on one request: it reads at most 1999 bits or 124 registers.
inline constexpr uint16_t MAX_READ_BITS = 1999, MAX_READ_REGS = 124;

// PDUs, function code first.
Bytes read_request(Space s, uint16_t first, uint16_t count);
Bytes write_request(Space s, uint16_t index, uint16_t value);
const char* exception_name(uint8_t code);
// The values an answer carries for a read request; a wrong or short answer throws
// NoAnswer (it is not the device speaking), an exception answer DeviceError.
std::vector<uint16_t> decode_read(const Bytes& request, const Bytes& answer);
void decode_write(const Bytes& request, const Bytes& answer);

// The length of a whole RTU answer frame (station, PDU, CRC) from its first bytes; 0 while
// they do not tell yet.
size_t rtu_answer_length(const Bytes& got);
// ":" hex(station, PDU, LRC) CR LF, and back; false when the line is no valid frame.
Bytes ascii_frame(const Bytes& adu);
bool ascii_unframe(const Bytes& line, Bytes& adu);

// Moves a station-and-PDU request and gives the station-and-PDU answer; empty when none came.
class Link {
 public:
  virtual ~Link() = default;
  virtual Bytes exchange(const Bytes& adu, double timeout_s) = 0;
};
std::unique_ptr<Link> open_link(const LinkOptions& o, bool ascii);

class Client {
 public:
  Client(std::unique_ptr<Link> l, const LinkOptions& o) : link_(std::move(l)), o_(o) {}
  // Every value of a range, in requests the device takes.
  std::vector<uint16_t> read(const Range& r);
  void write(const Assign& a);

 private:
  Bytes call(const Bytes& pdu);
  std::unique_ptr<Link> link_;
  LinkOptions o_;
};

}  // namespace rtuctl::modbus
