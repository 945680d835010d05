// One description of every stored record: for each field its name, place, width and what
// it may hold (a range, or named values, and a unit where there is one). Everything that
// judges a record reads it from here: the configuration service before it stores a write,
// start-up after it loads a parameter file, the scan scheduler before it queues an entry,
// and rtuctl for its names and checks. The tables are built from the layouts of
// records.h and para_map.h with offsetof/sizeof and checked against them at compile time.
//
// A field whose legal values this device does not restrict has the full range of its
// width. Judging a record never fails and never reads outside the bytes it is handed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "map/para_map.h"
#include "map/records.h"

enum class FieldKind : uint8_t {
  UINT,   // little-endian unsigned integer of 1, 2 or 4 bytes
  FLOAT,  // IEEE 754 single precision; must be a finite number
  TEXT,   // characters, NUL-padded
  BYTES,  // not interpreted (reserved, working data)
  IPV4,   // four octets, first octet first
  MAC,    // six octets
  BE16,   // unsigned 16-bit, high byte first
  REG,    // register-image address in Modbus numbering, 0 = none
  REG2,   // the same, for a value in two registers (the next one must exist too)
};

struct NamedValue {
  uint32_t value;
  const char* name;
};

struct FieldDesc {
  const char* name;
  uint16_t offset;
  uint8_t width;
  FieldKind kind;
  double min, max;                    // UINT, BE16, FLOAT: legal range, inclusive
  std::span<const NamedValue> names;  // values with a name
  bool only_named;                    // the named values are the only legal ones
  const char* unit;                   // null: none
};

struct Breach;

struct RecordDesc {
  const char* name;
  uint16_t size;
  std::span<const FieldDesc> fields;
  // A rule between fields, after every field has passed its own check; fills the breach.
  bool (*rule)(const uint8_t* rec, Breach* b);
};

// The first thing found wrong with a record.
struct Breach {
  const RecordDesc* record = nullptr;
  const FieldDesc* field = nullptr;  // null when a rule between fields failed
  const char* where = nullptr;       // the record as the block names it ("serial", "modules.")
  int number = -1;                   // with where: its number ("serial" 1, "modules." 0); -1 none
  size_t at = 0;                     // offset of the record in its block
  size_t index = 0;                  // tables: entry number (0-based)
  double value = 0;
  char legal[120] = {};              // what would be legal, as text
};

// The field's value as a number (UINT, BE16, FLOAT, REG, REG2); 0 for the others.
double field_value(const FieldDesc& f, const uint8_t* rec);
bool field_ok(const FieldDesc& f, const uint8_t* rec);
// "one of 0 (even), 1 (odd), ...", "1..120", "0 or a register number (1-4096, ...)".
void describe_legal(const FieldDesc& f, char* out, size_t n);
// Checks every field, then the rule; fills b (when not null) with the first breach.
bool record_ok(const RecordDesc& r, const uint8_t* rec, Breach* b = nullptr);
// "serial2: parity = 9, legal: ..." or the rule's text, at most n - 1 characters.
void describe_breach(const Breach& b, char* out, size_t n);

// Register numbers of the image (Modbus numbering) and 0-based index spaces.
bool modbus_reg_ok(uint32_t reg);

// The stored records. Serial ports 1 and 2 are RS-485 lines, 3 and 4 RS-232.
extern const RecordDesc USART_485_DESC, USART_232_DESC, NET_DESC, IP_DESC, FC_DESC, EVENT_DESC, IOM_DESC,
    PID_ADR_DESC, PID_VALUE_DESC, AI_DESC, SDNP_CHNL_DESC, SDNP_SESN_DESC, SDNP_OTHER_DESC, SDNP_DB_DESC;

// Module entries: whether a table entry is ever transacted (the module table polls only
// its serial and CAN types, the extra table every entry before its end), and whether one
// that is can be.
bool module_entry_polled(const IOMConfig& e, bool extra);
// Whether a serial port in master mode polls its module entries with this protocol (Modbus
// RTU or ASCII); on any other it takes their jobs and sends nothing.
bool serial_master_polls(uint8_t protocol);
bool module_entry_ok(const IOMConfig& e, Breach* b = nullptr);

// The records of one stored block, by its configuration block code (1 system, 2 module
// table, 4 PID addresses, 5 PID values, 17 DNP3 mapping, 18 DNP3 channel, 20 DNP3 identity,
// 226 extra module table, 161 analog calibration).
struct BlockRecords {
  uint16_t at;  // offset of the first record in the block
  const RecordDesc* desc;
  uint16_t count;     // records of this kind, one after another
  const char* name;   // how the user names them: "serial" 1.., "net" 0.., "modules." 0..
  int first;          // the number of the first; -1: a single record named by name alone
};
struct BlockDesc {
  uint8_t code;
  const char* name;
  uint16_t size;
  std::span<const BlockRecords> records;
  int8_t module_table;  // -1 no; 0 module table; 1 extra module table
};
const BlockDesc* block_desc(uint8_t code);

// Judges the records of a block image (size bytes, the whole block) that overlap
// [from, from + len): module table entries only when in use (before the table's end and
// polled). Returns the number of breaches found, up to max written to out (out may be
// null with max 0 to count them).
size_t block_breaches(const BlockDesc& d, const uint8_t* img, size_t from, size_t len, Breach* out, size_t max);
