// rtuctl's side of the 0x89 configuration protocol: request framing, answer checks, the
// device's blocks as named fields, and JSON for them. The block sizes and what every stored
// field may hold come from the firmware's record descriptions (map/record_desc.h), the ones
// the device judges a write by: rtuctl refuses what the device would refuse, naming the
// field as the user wrote it, before it writes anything.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct FieldDesc;

namespace rtuctl {

using Bytes = std::vector<uint8_t>;
using nlohmann::ordered_json;

// The device did not answer after every try.
struct NoAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The device answered with one of its error texts.
struct DeviceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A request the user wrote that cannot be sent.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint16_t crc16(const uint8_t* p, size_t n);
// Appends the Modbus CRC, low byte first.
Bytes with_crc(Bytes frame);
bool crc_ok(const Bytes& frame);

std::string to_hex(const Bytes& b, const char* sep = " ");
Bytes from_hex(const std::string& s);
// Little-endian fields of n bytes (1-4) at an offset of a block; out of range throws.
uint32_t get_le(const Bytes& b, size_t at, size_t n);
void put_le(Bytes& b, size_t at, size_t n, uint32_t v);
// The same for a 4-byte float.
float get_f32(const Bytes& b, size_t at);
void put_f32(Bytes& b, size_t at, float x);

enum : uint8_t { OP_CLEAR = 0, OP_READ = 1, OP_WRITE = 2, OP_CAL_FILE = 3, OP_SAVE = 4, OP_CAL_DEFAULT = 5 };
inline constexpr uint8_t TARGET_SETTINGS = 254, TARGET_CALIBRATION = 255;
inline constexpr int MAX_CHUNK = 240;

Bytes make_request(uint8_t station, uint8_t target, uint8_t block, uint8_t op, uint16_t offset, uint8_t length,
                   const Bytes& data = {});

// Moves one service request (as the device's service sees it, no framing) and gives the
// service answer. Each transport adds and strips its own framing; empty means no answer.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Bytes exchange(const Bytes& request, double timeout_s) = 0;
  virtual std::string where() const = 0;
};

struct LinkOptions {
  std::string kind = "udp";  // udp, tcp, serial
  std::string host = "192.168.100.75";
  int port = 0;  // 0: 500 on UDP, 502 on TCP
  std::string device;
  int baud = 9600;
  double timeout_s = 1.0;
  int retries = 2;
  uint8_t station = 1;
};
std::unique_ptr<Transport> open_transport(const LinkOptions& o);

// A device session: requests with retries and answer checks.
class Device {
 public:
  Device(std::unique_ptr<Transport> t, uint8_t station, double timeout_s, int retries)
      : t_(std::move(t)), station_(station), timeout_(timeout_s), retries_(retries) {}
  // Sends a request; an error answer throws DeviceError, silence NoAnswer.
  Bytes call(uint8_t target, uint8_t block, uint8_t op, uint16_t offset, uint8_t length, const Bytes& data = {});
  Bytes call_raw(const Bytes& request);
  // Bytes [from, from + size) of a block, read in chunks.
  Bytes read_block(uint8_t block, size_t size, size_t from = 0);
  // Writes [offset, offset + data.size()) of a block and saves it in the device's way.
  void write_block(uint8_t block, uint16_t offset, const Bytes& data);
  uint8_t station() const { return station_; }

 private:
  std::unique_ptr<Transport> t_;
  uint8_t station_;
  double timeout_;
  int retries_;
};

// One field of a record: its place in the block and how it reads as JSON.
enum class Kind { U8, U16, U32, F32, BE16, IPV4, MAC, STR, HIDDEN };
struct Field {
  const char* name;
  size_t ofs;
  Kind kind;
  size_t len = 0;  // STR and HIDDEN
};

// A named record of one block, or a table of equal records.
struct Record {
  const char* name;
  uint8_t block;
  size_t base;
  std::vector<Field> fields;
  size_t stride = 0;  // tables: record size
  size_t count = 0;   // tables: number of records
  // Tables: which entries "get" lists (all when absent).
  std::function<bool(const Bytes& block, size_t base)> in_use = nullptr;
};

struct BlockInfo {
  const char* name;
  uint8_t block;
  size_t size;
};
const std::vector<BlockInfo>& dump_blocks();
size_t block_size(uint8_t block);
const std::vector<Record>& records();
const Record* find_record(const std::string& name);

ordered_json decode_record(const Record& r, const Bytes& block, size_t base);
ordered_json decode(const Record& r, const Bytes& block);
// "rtuctl get": records by name ("serial1", "modules.3", "sys" for the system records
// together); one name gives that record alone, several an object of them by name.
ordered_json get_records(Device& d, const std::vector<std::string>& names);
// What a form needs to edit a record: each field's name, kind ("u8" .. "text", "secret" for
// one that is written and never read back), and from the firmware's description its range,
// named values (with their codes), unit and legal text.
ordered_json describe_record(const Record& r);
// Stores one field from its text; throws UsageError on a bad value, naming the field as
// shown (its own name when null).
// With the block's code, a field that has named values takes one of its names too.
void encode_field(const Field& f, const std::string& value, Bytes& block, size_t base, const char* shown = nullptr,
                  uint8_t code = 0);

// What the user gave for bytes [at, at + len) of a block: the name and the value as written.
struct Written {
  size_t at, len;
  std::string name, value;
};
// Judges each stored field that lies wholly inside a written range on its own, by the
// firmware's description (img: an image of the whole block, other bytes not looked at).
// It needs nothing from the device, so it runs before the device is asked anything. Module
// table entries are left to judge_block: whether one is judged depends on the table.
void judge_fields(uint8_t block, const Bytes& img, const std::vector<Written>& written);
// Judges the records of a whole-block image that overlap [from, from + len) as the device
// will; the first breach throws UsageError with the field as written, the value and what
// would be legal.
void judge_block(uint8_t block, const Bytes& img, size_t from, size_t len, const std::vector<Written>& written);
// "; legal: ..." for the stored field of a block that lies inside [at, at + len) and has
// a range or named values; empty otherwise.
std::string legal_text(uint8_t block, size_t at, size_t len);
// The stored field of a block at [at, at + len) as its description has it; null if none.
const FieldDesc* field_desc(uint8_t block, size_t at, size_t len);
// A value by its name in the description (a name that is a number, such as data_bits 8,
// as that number), else the value itself; and back.
ordered_json named(const FieldDesc& f, uint32_t v);
bool by_name(const FieldDesc& f, const std::string& name, uint32_t* v);
// "even, odd, no, none": the names of a field, for messages.
std::string name_list(const FieldDesc& f);
// What changed between two images of a block, field by field, as "serial1.baud: 9600 ->
// 19200 (applies ...)": when the device puts each record to use.
std::vector<std::string> changes(uint8_t block, const Bytes& before, const Bytes& after);
std::string when_applied(uint8_t block, const std::string& record);
// The bytes in which two images of a block differ, as [first, end); {0, 0} when equal.
std::pair<size_t, size_t> changed(const Bytes& before, const Bytes& after);

// "serial1.baud=19200", "modules.3.reg_num=4"
struct Assignment {
  const Record* record;
  size_t index;  // tables
  const Field* field;
  std::string value;
};
Assignment parse_assignment(const std::string& text);

// Read-modify-write of every block the assignments touch; returns the blocks written and
// adds to what the changes (see changes()). Every value is judged on its own before the
// device is asked anything, and each block as it would be stored before it is written.
std::vector<uint8_t> apply_settings(Device& d, const std::vector<Assignment>& as,
                                    std::vector<std::string>* what = nullptr);

// Every block: readable (records and fields by name, table entries by number, the bytes no
// field covers in hex), or with hex as hexadecimal lines.
ordered_json dump(Device& d, bool hex = false);
// The readable dump with one record a line, so that two dumps compare line by line.
std::string dump_text(const ordered_json& j);
// Writes the blocks of either form that differ from the device (the system block last: it
// may move the device to another address), each judged over the bytes it changes before
// the first is written; returns the names written. A readable dump may leave out blocks,
// records and fields (the device's stay); a key it does not know is an error.
std::vector<std::string> restore(Device& d, const ordered_json& j);

// Clock of the device as "YYYY-MM-DDThh:mm:ssZ"; setting from ISO 8601 text or "now".
std::string get_time(Device& d);
void set_time(Device& d, const std::string& when);

ordered_json info(Device& d);
void clear_errors(Device& d);

// PID loops in readable form: register addresses as Modbus numbers, gains as numbers, the
// stored run flag and the working state. Without loop numbers, every enabled loop.
ordered_json pid_get(Device& d, const std::vector<int>& loops);
// "kp=0.5", "run_reg=40001", "run=1" ...: read-modify-write of the loop's records. The
// address record is saved when it changed; the working record always, so that the values
// the loop works with now are the ones it starts with after a restart. The device applies
// them at once. A value the running loop reads from a register (sp from sp_reg, ...) is
// refused while that register is none, since the loop would replace it; the device writes
// it into its register on saving. Adds to what the settings that changed.
void pid_set(Device& d, int loop, const std::vector<std::string>& assignments,
             std::vector<std::string>* what = nullptr);
// The names pid_set takes, with what each is.
std::vector<std::pair<std::string, std::string>> pid_keys();

// The module table in readable form: port (1-3, or "can"), unit, function, period ("100ms",
// "1s", "once", or the raw code as a number), local and module addresses in Modbus
// numbering, count; "get" adds the index and the last outcome (state, err_count).
ordered_json modules_get(Device& d);
// The same from the module table's bytes (block 2, as read).
ordered_json modules_list(const Bytes& table);
// Checks every entry, then writes and saves the whole table (end marker after the last).
// Port names are the description's ("serial1".."serial3", "can"; a number N for serialN),
// and so are the function's ("read-holding"; or its code, 3).
// Adds to what the fields that changed, and to warnings each entry on a serial port that
// is not a Modbus master, which is never polled, with the setting that makes it one.
void modules_load(Device& d, const ordered_json& entries, std::vector<std::string>* what = nullptr,
                  std::vector<std::string>* warnings = nullptr);

ordered_json ai_get(Device& d);
void ai_set(Device& d, const std::vector<std::string>& assignments);
void ai_defaults(Device& d);

}  // namespace rtuctl
