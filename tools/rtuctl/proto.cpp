#include "proto.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>

#include "map/port_id.h"
#include "map/record_desc.h"
#include "map/sys_err.h"

namespace rtuctl {

uint16_t crc16(const uint8_t* p, size_t n) {
  // The CRC of Modbus RTU: start value 0xFFFF, and the reflected polynomial 0xA001 with bits taken
  // from the low end.
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
  }
  return crc;
}

Bytes with_crc(Bytes frame) {
  uint16_t c = crc16(frame.data(), frame.size());
  // Low byte first. crc_ok relies on this order, because the CRC over a frame and its own CRC is 0
  // just when the bytes are appended this way.
  frame.push_back(static_cast<uint8_t>(c));
  frame.push_back(static_cast<uint8_t>(c >> 8));
  return frame;
}

// The smallest frame is one byte and its CRC, hence 3.
bool crc_ok(const Bytes& f) { return f.size() >= 3 && crc16(f.data(), f.size()) == 0; }

std::string to_hex(const Bytes& b, const char* sep) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += sep;
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

Bytes from_hex(const std::string& s) {
  Bytes out;
  // -1 means that a byte's first digit is awaited. Separators are skipped anywhere, even between
  // two digits of a byte, so "0 1" is the single byte 0x01.
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == ':' || c == '-' || c == ',' || c == '\n' || c == '\t') continue;
    int v = std::isxdigit(static_cast<unsigned char>(c)) ? std::stoi(std::string(1, c), nullptr, 16) : -1;
    if (v < 0) throw UsageError(std::string("not a hexadecimal digit: '") + c + "'");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A first digit left over has no partner; guessing a zero for it would shift the meaning of the
  // frame.
  if (hi >= 0) throw UsageError("odd number of hexadecimal digits");
  return out;
}

Bytes make_request(uint8_t station, uint8_t target, uint8_t block, uint8_t op, uint16_t offset, uint8_t length,
                   const Bytes& data) {
  // The frame without CRC. The offset goes high byte first, unlike the values inside blocks, which
  // get_le and put_le keep low byte first. length is separate from data.size() because a read asks
  // for bytes without sending data.
  Bytes r(8 + data.size());
  const uint8_t head[8] = {station, 0x89, target, block, op, static_cast<uint8_t>(offset >> 8),
                           static_cast<uint8_t>(offset), length};
  std::copy(head, head + 8, r.begin());
  std::copy(data.begin(), data.end(), r.begin() + 8);
  return r;
}

// An answer echoes the request's operation and offset, and its block (error answers carry
// 0x80 there, block 226 answers 1). Anything else is a late answer to an earlier try.
static bool answers(const Bytes& req, const Bytes& a) {
  // A header has 8 bytes, and checking the size first lets call() index the header and subtract 8
  // from the size without wrapping.
  if (a.size() < 8 || a[0] != req[0] || a[1] != 0x89) return false;
  if (req.size() < 8) return true;
  return a[4] == req[4] && a[5] == req[5] && a[6] == req[6] && (a[3] == req[3] || a[3] == 0x80 || req[3] == 226);
}

Bytes Device::call_raw(const Bytes& request) {
  // At least one try is made, even if retries_ were negative.
  int tries = std::max(1, retries_ + 1);
  int late = 0;
  for (int i = 0; i < tries; ++i) {
    Bytes a = t_->exchange(request, timeout_);
    if (answers(request, a)) return a;
    // A whole frame that does not match gives its try back, at most 8 times in a call. From the
    // ninth on it costs a try like silence does, so a stream of old answers cannot keep the loop
    // running for ever.
    if (a.size() >= 8 && ++late <= 8) --i;  // a late answer does not use up a try
  }
  throw NoAnswer("no answer from " + t_->where() + " (station " + std::to_string(request[0]) + ") after " +
                 std::to_string(tries) + (tries == 1 ? " try" : " tries"));
}

Bytes Device::call(uint8_t target, uint8_t block, uint8_t op, uint16_t offset, uint8_t length, const Bytes& data) {
  Bytes a = call_raw(make_request(station_, target, block, op, offset, length, data));
  // Block 128 answers carry 0x80 in byte 3 as every error answer does.
  if (a[3] == 0x80 && block != 128) {
    // The text length is the smaller of what byte 7 claims and what really arrived, so a wrong
    // length cannot read past the answer.
    size_t n = std::min<size_t>(a[7], a.size() - 8);
    std::string text(a.begin() + 8, a.begin() + 8 + static_cast<long>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    throw DeviceError("device refused block " + std::to_string(block) + " operation " + std::to_string(op) +
                      " at offset " + std::to_string(offset) + ": " + text);
  }
  return a;
}

Bytes Device::read_block(uint8_t block, size_t size, size_t from) {
  Bytes out;
  // ofs is an offset in the block, while the result starts at index 0 for the byte at from.
  // MAX_CHUNK must fit the one-byte length field. The last chunk is the remainder.
  for (size_t ofs = from; ofs < from + size; ofs += MAX_CHUNK) {
    uint8_t n = static_cast<uint8_t>(std::min<size_t>(MAX_CHUNK, from + size - ofs));
    Bytes a = call(TARGET_SETTINGS, block, OP_READ, static_cast<uint16_t>(ofs), n);
    // The answer must hold the header and all n bytes. A shorter one is an error, because
    // appending less would shift the data of the chunks behind it.
    if (a.size() < 8u + n) throw NoAnswer("short answer from " + t_->where() + " reading block " + std::to_string(block));
    out.insert(out.end(), a.begin() + 8, a.begin() + 8 + n);
  }
  return out;
}

static bool accumulating(uint8_t block) {
  // The blocks for which write_block sends plain writes and saves with the last chunk; in the
  // others a chunk is saved as it arrives.
  return block == 2 || block == 4 || block == 5 || block == 17 || block == 18 || block == 226;
}

void Device::write_block(uint8_t block, uint16_t offset, const Bytes& data) {
  struct Chunk {
    uint16_t ofs;
    Bytes data;
  };
  std::vector<Chunk> chunks;
  // Chunks are cut from the start of data and keep their absolute offsets, so they can be sent in
  // another order below.
  for (size_t i = 0; i < data.size(); i += MAX_CHUNK)
    chunks.push_back({static_cast<uint16_t>(offset + i),
                      Bytes(data.begin() + static_cast<long>(i),
                            data.begin() + static_cast<long>(std::min(data.size(), i + MAX_CHUNK)))});
  if (chunks.empty()) return;
  if (!accumulating(block)) {
    // Each chunk is saved on its own. The system block's first chunk carries the network
    // settings: sent last, so that its answer still comes from where the device was.
    std::reverse(chunks.begin(), chunks.end());
    for (const Chunk& c : chunks) call(TARGET_SETTINGS, block, OP_SAVE, c.ofs, static_cast<uint8_t>(c.data.size()), c.data);
    return;
  }
  // An empty save first closes whatever range an interrupted transfer left pending.
  call(TARGET_SETTINGS, block, OP_SAVE, offset, 0);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    // Just the last chunk carries the save. If a chunk before it fails, call() throws and no save
    // is sent for this transfer.
    call(TARGET_SETTINGS, block, i + 1 == chunks.size() ? OP_SAVE : OP_WRITE, c.ofs,
         static_cast<uint8_t>(c.data.size()), c.data);
  }
}

uint32_t get_le(const Bytes& b, size_t at, size_t n) {
  uint32_t v = 0;
  // Low byte first: the bytes 34 12 (hexadecimal) give 0x1234. at() throws on an offset past the
  // block, so a wrong table entry does not read foreign memory. n is at most 4, the width of the
  // result.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(b.at(at + i)) << (8 * i);
  return v;
}
void put_le(Bytes& b, size_t at, size_t n, uint32_t v) {
  for (size_t i = 0; i < n; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
float get_f32(const Bytes& b, size_t at) {
  uint32_t u = get_le(b, at, 4);
  float x;
  // The bits are copied through an integer, so the stored order is low byte first whatever the
  // order of this computer.
  std::memcpy(&x, &u, 4);
  return x;
}
void put_f32(Bytes& b, size_t at, float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  put_le(b, at, 4, u);
}

// Judging by the firmware's record descriptions.
namespace {

const BlockDesc& described(uint8_t block) {
  const BlockDesc* d = block_desc(block);
  // A logic_error and not a UsageError: asking for a block without a description is a mistake in
  // the program, not in the input, and main has no handler for it.
  if (!d) throw std::logic_error("no description of block " + std::to_string(block));
  return *d;
}

// A record of a block: its description, where it starts and its number among its kind.
struct Place {
  const RecordDesc* desc;
  size_t at, index;
  const BlockRecords* kind = nullptr;
};

std::vector<Place> places(const BlockDesc& d, size_t from, size_t len) {
  std::vector<Place> out;
  for (const BlockRecords& br : d.records)
    for (size_t k = 0; k < br.count; ++k) {
      const size_t at = br.at + k * br.desc->size;
      if (at < from + len && at + br.desc->size > from) out.push_back({br.desc, at, k, &br});
    }
  return out;
}

// Both ranges exclude their ends, so neighbours that merely touch do not overlap: bytes 0 to 3 and
// a field at 4 are apart.
bool overlaps(size_t a, size_t n, size_t b, size_t m) { return a < b + m && b < a + n; }

std::string num(double v) {
  char b[32];
  // Nine significant digits are enough to tell any two float values apart, and whole numbers still
  // print without a fraction.
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}

// rtuctl's name of the stored field at byte at of a block ("modules.3.d_address"), or of
// the record starting there when field is null; the description's names where rtuctl has none.
std::string stored_name(uint8_t block, const Place& p, const FieldDesc* field) {
  const size_t at = p.at + (field ? field->offset : 0);
  for (const Record& r : records()) {
    if (r.block != block) continue;
    // A single record has count 0 and still needs one pass, hence the minimum of 1.
    for (size_t i = 0; i < std::max<size_t>(r.count, 1); ++i) {
      const size_t base = r.base + i * r.stride;
      const std::string path = std::string(r.name) + (r.count ? "." + std::to_string(i) : "");
      // Without a field, a table's entry matches when the place lies within its stride. Single
      // records do not match here and fall back to the description's name.
      if (!field && r.count && at >= base && at < base + r.stride) return path;
      if (field)
        for (const Field& f : r.fields)
          if (base + f.ofs == at) return path + "." + f.name;
    }
  }
  return std::string(p.desc->name) + "." + std::to_string(p.index) + (field ? std::string(".") + field->name : "");
}

std::string what_kind_refuses(const FieldDesc& f) {
  if (f.kind == FieldKind::REG) return " is no Modbus number of this device";
  if (f.kind == FieldKind::REG2) return " cannot hold a float: no pair of registers of this device";
  return " is not allowed";
}

std::string refusal(uint8_t block, const Bytes& img, const Place& p, const Breach& b,
                    const std::vector<Written>& written) {
  const uint8_t* rec = img.data() + p.at;
  std::string legal = b.legal;
  // Breach text is replaced when the field is illegal on its own. When it is legal alone and fails
  // against other fields, the breach's own text says what the combination allows, so it is kept.
  if (b.field && !field_ok(*b.field, rec)) {
    char full[512];  // named values may not fit the breach's own text
    describe_legal(*b.field, full, sizeof full);
    legal = full;
  }
  std::string given;
  std::set<std::string> listed;
  for (const Written& w : written) {
    const std::string one = w.name + "=" + w.value;
    // Settings that touch the record are listed once, though a point list is noted twice, for its
    // counts and for its slots.
    if (overlaps(w.at, w.len, p.at, p.desc->size) && listed.insert(one).second)
      given += (given.empty() ? "" : ", ") + one;
  }
  if (!b.field) {
    // The description names its records as the user does ("session.1"); rtuctl otherwise.
    const std::string rec = b.where ? b.where + (b.number >= 0 ? std::to_string(b.number) : "")
                                    : stored_name(block, p, nullptr);
    return rec + ": " + num(b.value) + " is not allowed; legal: " + legal +
           (given.empty() ? "" : " (given " + given + ")");
  }
  const size_t at = p.at + b.field->offset;
  // The first setting the user wrote over the refused field is named in the message. If none
  // covers it, the value was already stored or follows from others, and the message after the loop
  // uses the stored name.
  for (const Written& w : written) {
    if (!overlaps(w.at, w.len, at, b.field->width)) continue;
    std::string s = w.name + "=" + w.value + what_kind_refuses(*b.field) + "; legal: " + legal;
    const std::string own = b.field->name;
    // The stored name and value are added when the user's name does not end in the field's own. If
    // the description calls it baud, serial1.baud needs no addition; a name of rtuctl's own making
    // does.
    if (w.name.size() < own.size() || w.name.compare(w.name.size() - own.size(), own.size(), own) != 0)
      s += " (stored as " + own + " = " + num(b.value) + ")";
    return s;
  }
  return stored_name(block, p, b.field) + "=" + num(b.value) + what_kind_refuses(*b.field) + "; legal: " + legal +
         (given.empty() ? "" : " (given " + given + ")");
}

}  // namespace

void judge_fields(uint8_t block, const Bytes& img, const std::vector<Written>& written) {
  const BlockDesc& d = described(block);
  if (img.size() != d.size) throw std::logic_error("block " + std::to_string(block) + " image of the wrong size");
  // Blocks with a module table are not judged field by field; for them judge_block decides on the
  // finished image.
  if (d.module_table >= 0) return;
  for (const Written& w : written)
    for (const Place& p : places(d, w.at, w.len))
      for (const FieldDesc& f : p.desc->fields) {
        const size_t at = p.at + f.offset;
        // Just fields lying wholly inside a written range are tested. The image is mostly zeros at
        // this stage, and a zero in a field nobody gave must not be refused.
        if (at < w.at || at + f.width > w.at + w.len || field_ok(f, img.data() + p.at)) continue;
        // Filled by hand to the form that block_breaches would give, so that refusal() serves both
        // ways of judging.
        Breach b;
        b.record = p.desc;
        b.field = &f;
        b.at = p.at;
        b.index = p.index;
        b.value = field_value(f, img.data() + p.at);
        throw UsageError(refusal(block, img, p, b, written));
      }
}

void judge_block(uint8_t block, const Bytes& img, size_t from, size_t len, const std::vector<Written>& written) {
  const BlockDesc& d = described(block);
  if (img.size() != d.size) throw std::logic_error("block " + std::to_string(block) + " image of the wrong size");
  Breach b;
  if (block_breaches(d, img.data(), from, len, &b, 1) == 0) return;
  const Place p = {b.record, b.at, b.index, nullptr};
  throw UsageError(refusal(block, img, p, b, written));
}

std::string legal_text(uint8_t block, size_t at, size_t len) {
  const BlockDesc* d = block_desc(block);
  // An undescribed block gives no text instead of an error, because this function merely lengthens
  // a message that is already on its way.
  if (!d) return "";
  for (const Place& p : places(*d, at, len))
    for (const FieldDesc& f : p.desc->fields) {
      const size_t fa = p.at + f.offset;
      const bool ranged = f.kind == FieldKind::UINT || f.kind == FieldKind::BE16 || f.kind == FieldKind::FLOAT ||
                          f.kind == FieldKind::REG || f.kind == FieldKind::REG2;
      // The field must lie wholly in the range asked for. Kinds outside ranged give no text.
      if (fa < at || fa + f.width > at + len || !ranged) continue;
      char legal[512];
      describe_legal(f, legal, sizeof legal);
      return std::string("; legal: ") + legal;
    }
  return "";
}

std::pair<size_t, size_t> changed(const Bytes& before, const Bytes& after) {
  const size_t n = std::min(before.size(), after.size());
  // The result is a half-open range. For 1 2 3 4 against 1 9 3 4, lo stops at 1 and hi comes down
  // from 4 to 2, giving {1, 2}. If the sizes differ, hi stays at the end of the longer one, so the
  // extra bytes count as changed.
  size_t lo = 0, hi = std::max(before.size(), after.size());
  while (lo < n && before[lo] == after[lo]) ++lo;
  // Equal contents give {0, 0}; callers test lo against hi to see whether there is anything to
  // judge or write.
  if (lo == hi) return {0, 0};
  while (hi > lo && hi <= n && before[hi - 1] == after[hi - 1]) --hi;
  return {lo, hi};
}

// Names of the descriptions: a field with named values reads and is written by name.
namespace {

bool digits(const char* t) {
  if (!*t) return false;
  for (; *t; ++t)
    if (!std::isdigit(static_cast<unsigned char>(*t))) return false;
  return true;
}

}  // namespace

std::string name_list(const FieldDesc& f) {
  std::string out;
  for (const NamedValue& n : f.names) out += (out.empty() ? "" : ", ") + std::string(n.name);
  return out;
}

const FieldDesc* field_desc(uint8_t block, size_t at, size_t len) {
  const BlockDesc* d = block_desc(block);
  if (!d) return nullptr;
  for (const BlockRecords& br : d->records) {
    if (at < br.at) continue;
    const size_t k = (at - br.at) / br.desc->size, ofs = at - br.at - k * br.desc->size;
    if (k >= br.count) continue;
    for (const FieldDesc& f : br.desc->fields)
      if (f.offset == ofs && f.width == len) return &f;
  }
  return nullptr;
}

ordered_json named(const FieldDesc& f, uint32_t v) {
  for (const NamedValue& n : f.names)
    if (n.value == v) return digits(n.name) ? ordered_json(std::stoul(n.name)) : ordered_json(n.name);
  return v;
}

bool by_name(const FieldDesc& f, const std::string& text, uint32_t* v) {
  for (const NamedValue& n : f.names)
    if (text == n.name) {
      *v = n.value;
      return true;
    }
  return false;
}

namespace {

// A stored field's value as the changes show it.
std::string shown(const FieldDesc& f, const Bytes& img, size_t rec) {
  const uint8_t* p = img.data() + rec;
  char buf[40];
  switch (f.kind) {
    case FieldKind::UINT:
    case FieldKind::BE16: return named(f, static_cast<uint32_t>(field_value(f, p))).dump();
    case FieldKind::FLOAT:
    case FieldKind::REG:
    case FieldKind::REG2: return num(field_value(f, p));
    case FieldKind::IPV4:
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[f.offset], p[f.offset + 1], p[f.offset + 2], p[f.offset + 3]);
      return buf;
    case FieldKind::TEXT: {
      std::string t;
      for (size_t i = 0; i < f.width && p[f.offset + i]; ++i) t += static_cast<char>(p[f.offset + i]);
      return ordered_json(t).dump();
    }
    default: return to_hex(Bytes(p + f.offset, p + f.offset + f.width), "");
  }
}

}  // namespace

std::string when_applied(uint8_t block, const std::string& record) {
  auto is = [&](const char* r) { return record.rfind(r, 0) == 0; };
  switch (block) {
    case 1:
      if (is("serial")) return "applies about 0.5 s after the save, when the port is opened again";
      if (is("can")) return "applies after a restart: the CAN link reads it when it starts";
      if (is("net")) return "applies now: the port takes its address and its servers move at once";
      return "applies now";
    case 2:
    case 226: return "applies now: the scan takes the table at once";
    case 4:
    case 5: return "applies now: the loop works with it from its next pass";
    case 17:
    case 18:
    case 20: return "applies now: the DNP3 outstation is configured again";
    default: return "applies now";
  }
}

namespace {

// A field written and never shown (the DNP3 password): its change is told without its value.
bool secret(uint8_t block, size_t at, size_t len) {
  for (const Record& r : records()) {
    if (r.block != block) continue;
    for (size_t i = 0; i < std::max<size_t>(r.count, 1); ++i)
      for (const Field& f : r.fields) {
        const size_t fa = r.base + i * r.stride + f.ofs;
        if (f.kind == Kind::HIDDEN && at < fa + f.len && fa < at + len) return true;
      }
  }
  return false;
}

}  // namespace

std::vector<std::string> changes(uint8_t block, const Bytes& before, const Bytes& after) {
  std::vector<std::string> out;
  const BlockDesc* d = block_desc(block);
  const auto [lo, hi] = changed(before, after);
  if (!d || lo == hi || before.size() != after.size()) return out;
  for (const Place& p : places(*d, lo, hi - lo)) {
    const bool own = block == 17 || block == 18;  // dnp set names records as the description does
    const std::string rec = own ? std::string(p.kind->name) + (p.kind->first >= 0 ? std::to_string(p.kind->first + p.index) : "")
                                : stored_name(block, p, nullptr);
    for (const FieldDesc& f : p.desc->fields) {
      const size_t at = p.at + f.offset;
      if (at + f.width > after.size() ||
          std::equal(before.begin() + at, before.begin() + at + f.width, after.begin() + at))
        continue;
      std::string name = own ? rec + "." + f.name : stored_name(block, p, &f);
      if (secret(block, at, f.width)) {
        out.push_back(name + ": set (" + when_applied(block, name) + ")");
        continue;
      }
      if (f.kind == FieldKind::BYTES && f.width > 8) {
        out.push_back(name + ": changed (" + when_applied(block, name) + ")");
        continue;
      }
      out.push_back(name + ": " + shown(f, before, p.at) + " -> " + shown(f, after, p.at) + " (" +
                    when_applied(block, name) + ")");
    }
  }
  return out;
}

namespace {

std::vector<Field> serial_fields() {
  return {{"station", 0, Kind::U8},   {"protocol", 1, Kind::U8},  {"state", 2, Kind::U8},
          {"duplex", 3, Kind::U8},    {"baud", 4, Kind::U32},     {"parity", 8, Kind::U8},
          {"data_bits", 9, Kind::U8}, {"stop_bits", 10, Kind::U8}, {"port_type", 11, Kind::U8},
          {"time_out", 12, Kind::U16}, {"time_delay", 14, Kind::U16}};
}

std::vector<Field> net_fields(size_t n) {
  // An interface's fields lie in two areas, each with a step of 16: for n = 1 the MAC is at 80,
  // the address at 86 and the netmask at 144. The offsets are therefore absolute and the records
  // net0 and net1 have base 0.
  size_t b = 64 + 16 * n, ip = 128 + 16 * n;
  return {{"mac", b, Kind::MAC},          {"ip", b + 6, Kind::IPV4},      {"port", b + 10, Kind::BE16},
          {"station", b + 12, Kind::U8},  {"protocol", b + 13, Kind::U8}, {"netmask", ip, Kind::IPV4},
          {"gateway", ip + 4, Kind::IPV4}};
}

std::vector<Field> module_fields() {
  return {{"module_type", 0, Kind::U8},  {"module_address", 1, Kind::U8}, {"signal_type", 2, Kind::U8},
          {"scan_time", 3, Kind::U8},    {"d_address", 4, Kind::U16},     {"s_address", 6, Kind::U16},
          {"reg_num", 8, Kind::U16},     {"err_count", 12, Kind::U16},    {"state", 14, Kind::U8},
          {"lab", 15, Kind::U8}};
}

std::vector<Record> make_records() {
  // A first byte of 255 marks an unused module entry. The test affects how a table is listed;
  // assignments can still reach such an entry.
  auto module_used = [](const Bytes& b, size_t base) { return b.at(base) != 255; };
  std::vector<Record> r;
  r.push_back({"serial1", 1, 16, serial_fields()});
  r.push_back({"serial2", 1, 32, serial_fields()});
  r.push_back({"serial3", 1, 48, serial_fields()});
  r.push_back({"serial4", 1, 160, serial_fields()});
  r.push_back({"net0", 1, 0, net_fields(0)});
  r.push_back({"net1", 1, 0, net_fields(1)});
  r.push_back({"can",
               1,
               176,
               {{"station", 0, Kind::U8},
                {"protocol", 1, Kind::U8},
                {"state", 2, Kind::U8},
                {"baud", 4, Kind::U32},
                {"time_out", 8, Kind::U16},
                {"time_delay", 10, Kind::U16},
                {"control_module", 12, Kind::U8}}});
  r.push_back({"event",
               3,
               0,
               {{"reset_lab", 0, Kind::U8},         {"rtc_ackupd_lab", 1, Kind::U8},  {"rtc_sec_lab", 2, Kind::U8},
                {"ms_switch_lab", 3, Kind::U8},     {"sys_err_lab", 4, Kind::U8},     {"rtc_alarm_lab", 8, Kind::U8},
                {"rtc_alarm_month", 9, Kind::U8},   {"rtc_alarm_day", 10, Kind::U8},  {"rtc_alarm_hour", 11, Kind::U8},
                {"rtc_alarm_minute", 12, Kind::U8}, {"rtc_alarm_second", 13, Kind::U8}, {"rtc_timev_lab", 14, Kind::U8},
                {"rtc_timev_type", 15, Kind::U8},   {"rtc_calev_lab", 16, Kind::U8},  {"rtc_calev_type", 17, Kind::U8}}});
  r.push_back({"dnp",
               18,
               0,
               {{"port", 0, Kind::U8},
                {"channelResponseTimeout", 6, Kind::U16},
                {"slaver_station", 8, Kind::U16},
                {"confirmMode", 10, Kind::U8},
                {"maxRetries", 11, Kind::U8},
                {"confirmTimeout", 12, Kind::U32}}});
  // Four records of 1280 bytes from offset 16. The fields di_num to str_num are the raw point
  // counts, which "dnp set" would write from the lists instead.
  r.push_back({"dnp_session",
               18,
               16,
               {{"master_station", 0, Kind::U16},     {"respondNeedTime", 4, Kind::U8},
                {"unsolAllowed", 5, Kind::U8},        {"unsolMaxRetries", 6, Kind::U8},
                {"deleteold", 7, Kind::U8},           {"clockValidPeriod", 8, Kind::U32},
                {"unsolClassMask", 12, Kind::U8},     {"unsolClass1MaxEvents", 13, Kind::U8},
                {"unsolClass2MaxEvents", 14, Kind::U8}, {"unsolClass3MaxEvents", 15, Kind::U8},
                {"unsolResponseDelay", 16, Kind::U16}, {"di_num", 64, Kind::U16},
                {"do_num", 66, Kind::U16},            {"ai_num", 68, Kind::U16},
                {"ao_num", 70, Kind::U16},            {"pi_num", 72, Kind::U16},
                {"str_num", 74, Kind::U16}},
               1280,
               4});
  // This block is not among dump_blocks(), so neither its texts nor the password get into a dump.
  // HIDDEN fields can be set but are left out when a record is decoded.
  r.push_back({"dnp_identity",
               20,
               0,
               {{"location", 0, Kind::STR, 32},
                {"outstation_name", 32, Kind::STR, 32},
                {"outstation_id", 64, Kind::STR, 32},
                {"user_name", 96, Kind::STR, 8},
                {"password", 104, Kind::HIDDEN, 8}}});
  r.push_back({"modules", 2, 0, module_fields(), 16, 128, module_used});
  r.push_back({"extra_modules", 226, 0, module_fields(), 16, 128, module_used});
  std::vector<Field> pid;
  const char* adr[] = {"St_adr", "Sk_adr", "Uk_adr", "Ek_adr", "Sp_adr", "Er_adr", "Umax_adr",
                       "Umin_adr", "Kp_adr", "Ti_adr", "Td_adr", "Tt_adr", "enable"};
  // Two bytes per name in this order, so the position in adr is the layout: enable is number 12
  // and lands at 24, the place the in_use test below reads.
  for (size_t i = 0; i < std::size(adr); ++i) pid.push_back({adr[i], 2 * i, Kind::U16});
  r.push_back({"pid", 4, 0, pid, 32, 16, [](const Bytes& b, size_t base) { return get_le(b, base + 24, 2) != 0; }});
  std::vector<Field> val = {{"St", 0, Kind::U16}, {"Tt", 2, Kind::U16}};
  const char* f[] = {"Sp", "Kp", "Ti", "Td", "Er", "Umax", "Umin", "Sk", "Ek", "Ek_1", "Uk", "PIDk"};
  // Twelve floats follow the two words at the start: Sp at 4, Sk (number 7) at 32, PIDk at 48.
  // Old_St then starts at 52, so a name added in the middle would move everything behind it.
  for (size_t i = 0; i < std::size(f); ++i) val.push_back({f[i], 4 + 4 * i, Kind::F32});
  val.push_back({"Old_St", 52, Kind::U16});
  val.push_back({"Tc", 54, Kind::U16});
  // Without a test for use, all 16 entries are listed.
  r.push_back({"pid_value", 5, 0, val, 64, 16, nullptr});
  r.push_back({"dnp_points",
               17,
               0,
               {{"modbus_reg", 0, Kind::U16},
                {"data_type", 2, Kind::U8},
                {"swap_type", 3, Kind::U8},
                {"event_class", 4, Kind::U8},
                {"signal_type", 6, Kind::U8},
                {"frz_val_changed", 7, Kind::U8}},
               16,
               400,
               [](const Bytes& b, size_t base) { return get_le(b, base, 2) != 0; }});
  return r;
}

const std::vector<Field>& ai_fields() {
  static const std::vector<Field> f = {{"state", 0, Kind::U16},  {"rt", 2, Kind::U16},     {"std_n0", 4, Kind::U16},
                                       {"std_n1", 6, Kind::U16}, {"n0", 8, Kind::U16},     {"n1", 10, Kind::U16},
                                       {"a0", 12, Kind::F32},    {"a1", 16, Kind::F32},    {"a_min", 20, Kind::F32},
                                       {"a_max", 24, Kind::F32}};
  return f;
}

unsigned long parse_uint(const std::string& v, unsigned long max, const char* what) {
  size_t used = 0;
  unsigned long x = 0;
  try {
    // std::stoul accepts a minus sign and wraps the value around, so it is refused before the
    // conversion.
    if (!v.empty() && v[0] == '-') throw std::invalid_argument("negative");
    x = std::stoul(v, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // used must reach the end of the text, so "12x" fails, and a failed conversion leaves it at 0.
  // Base 0 above lets "0x1F" through as 31.
  if (used == 0 || used != v.size() || x > max)
    throw UsageError(std::string(what) + ": '" + v + "' is not a number from 0 to " + std::to_string(max));
  return x;
}

}  // namespace

const std::vector<Record>& records() {
  // Built once and kept for the life of the program. find_record and Assignment hand out pointers
  // into this table, so it must not change afterwards.
  static const std::vector<Record> r = make_records();
  return r;
}

const Record* find_record(const std::string& name) {
  for (const Record& r : records())
    if (name == r.name) return &r;
  return nullptr;
}

const std::vector<BlockInfo>& dump_blocks() {
  static const std::vector<BlockInfo> b = [] {
    std::vector<BlockInfo> v;
    // restore writes in this order, so it matters: "sys" stands last because it can move the
    // device to another address, and behind the DNP3 channel, whose saving changes protocol codes
    // of the serial ports.
    for (const auto& [name, code] : std::initializer_list<std::pair<const char*, uint8_t>>{
             {"modules", 2}, {"extra_modules", 226}, {"pid", 4}, {"pid_value", 5},
             {"dnp_points", 17}, {"dnp_channel", 18}, {"sys", 1}})
      v.push_back({name, code, block_size(code)});
    return v;
  }();
  return b;
}

size_t block_size(uint8_t block) {
  const BlockDesc* d = block_desc(block);
  // 0 for a block without a description; a caller that reads that many bytes gets an empty result.
  return d ? d->size : 0;
}

static ordered_json decode_field(const Field& f, const Bytes& b, size_t at) {
  char buf[32];
  switch (f.kind) {
    case Kind::U8: return b.at(at);
    case Kind::U16: return get_le(b, at, 2);
    case Kind::U32: return get_le(b, at, 4);
    case Kind::F32: {
      const float x = get_f32(b, at);
      // JSON has no infinity or NaN, so such a value reads as null.
      if (!std::isfinite(x)) return nullptr;
      return static_cast<double>(x);
    }
    case Kind::BE16: return b.at(at) << 8 | b.at(at + 1);
    case Kind::IPV4:
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b.at(at), b.at(at + 1), b.at(at + 2), b.at(at + 3));
      return buf;
    case Kind::MAC:
      std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b.at(at), b.at(at + 1), b.at(at + 2),
                    b.at(at + 3), b.at(at + 4), b.at(at + 5));
      return buf;
    case Kind::STR: {
      std::string s;
      // The text ends at the first zero byte or at the field's length, so a field filled to the
      // end needs no terminator.
      for (size_t i = 0; i < f.len && b.at(at + i); ++i) s += static_cast<char>(b.at(at + i));
      return s;
    }
    case Kind::HIDDEN: return nullptr;
  }
  return nullptr;
}

static size_t field_len(const Field& f) {
  switch (f.kind) {
    case Kind::U8: return 1;
    case Kind::U16:
    case Kind::BE16: return 2;
    case Kind::U32:
    case Kind::F32:
    case Kind::IPV4: return 4;
    case Kind::MAC: return 6;
    case Kind::STR:
    case Kind::HIDDEN: return f.len;
  }
  return 0;
}

// The description of a field rtuctl reads as an integer, when it has named values.
static const FieldDesc* naming(uint8_t block, const Field& f, size_t at) {
  if (f.kind != Kind::U8 && f.kind != Kind::U16 && f.kind != Kind::U32 && f.kind != Kind::BE16) return nullptr;
  const FieldDesc* d = field_desc(block, at, field_len(f));
  return d && !d->names.empty() && (d->kind == FieldKind::UINT || d->kind == FieldKind::BE16) ? d : nullptr;
}

ordered_json decode_record(const Record& r, const Bytes& block, size_t base) {
  ordered_json o = ordered_json::object();
  for (const Field& f : r.fields) {
    if (f.kind == Kind::HIDDEN) continue;
    ordered_json v = decode_field(f, block, base + f.ofs);
    if (const FieldDesc* d = naming(r.block, f, base + f.ofs)) v = named(*d, v.get<uint32_t>());
    o[f.name] = v;
  }
  return o;
}

ordered_json describe_record(const Record& r) {
  static const char* const kinds[] = {"u8", "u16", "u32", "f32", "be16", "ipv4", "mac", "text", "secret"};
  ordered_json fields = ordered_json::array();
  for (const Field& f : r.fields) {
    if (f.kind == Kind::HIDDEN) {  // written, never shown: a form offers it empty
      fields.push_back({{"name", f.name}, {"kind", "secret"}, {"len", f.len}});
      continue;
    }
    ordered_json o = {{"name", f.name}, {"kind", kinds[static_cast<int>(f.kind)]}};
    if (f.kind == Kind::STR) o["len"] = f.len;
    if (const FieldDesc* d = field_desc(r.block, r.base + f.ofs, field_len(f))) {
      const bool ranged = d->kind == FieldKind::UINT || d->kind == FieldKind::BE16 || d->kind == FieldKind::FLOAT;
      if (ranged) {
        o["min"] = d->min;
        o["max"] = d->max;
      }
      if (d->kind == FieldKind::REG || d->kind == FieldKind::REG2) o["register"] = true;
      if (!d->names.empty() && (d->kind == FieldKind::UINT || d->kind == FieldKind::BE16)) {
        ordered_json names = ordered_json::array();
        ordered_json codes = ordered_json::array();
        for (const NamedValue& n : d->names) {
          names.push_back(named(*d, n.value));
          codes.push_back(n.value);
        }
        o["names"] = names;
        o["codes"] = codes;  // the stored value of each name
        o["only_named"] = d->only_named;
      }
      if (d->unit) o["unit"] = d->unit;
      if (ranged || d->kind == FieldKind::REG || d->kind == FieldKind::REG2) {
        char legal[512];
        describe_legal(*d, legal, sizeof legal);
        o["legal"] = legal;
      }
    }
    fields.push_back(o);
  }
  ordered_json j = {{"name", r.name}, {"block", r.block}, {"fields", fields}};
  if (r.count) j["count"] = r.count;
  return j;
}

ordered_json get_records(Device& d, const std::vector<std::string>& names) {
  std::map<uint8_t, Bytes> cache;
  auto block = [&](uint8_t b) -> const Bytes& {
    auto it = cache.find(b);
    if (it == cache.end()) it = cache.emplace(b, d.read_block(b, block_size(b))).first;
    return it->second;
  };
  ordered_json out = ordered_json::object();
  for (const std::string& n : names) {
    if (n == "sys") {
      ordered_json s = ordered_json::object();
      for (const char* r : {"serial1", "serial2", "serial3", "serial4", "net0", "net1", "can"})
        s[r] = decode(*find_record(r), block(1));
      Record ev = *find_record("event");
      s["event"] = decode_record(ev, block(1), 192);
      out["sys"] = s;
      continue;
    }
    // A table's entry by its number, as 'get --list' shows them: "modules.3".
    const size_t dot = n.find('.');
    const Record* r = find_record(n.substr(0, dot));
    if (!r || (dot != std::string::npos && !r->count))
      throw UsageError("'" + n + "': no such record (see 'rtuctl get --list')");
    if (dot == std::string::npos) {
      out[n] = decode(*r, block(r->block));
      continue;
    }
    const std::string num = n.substr(dot + 1);
    if (num.empty() || num.size() > 4 || num.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(num) >= r->count)
      throw UsageError("'" + n + "': entries of " + r->name + " are 0.." + std::to_string(r->count - 1));
    out[n] = decode_record(*r, block(r->block), r->base + std::stoul(num) * r->stride);
  }
  return names.size() == 1 ? out.begin().value() : out;
}

ordered_json decode(const Record& r, const Bytes& block) {
  // count 0 marks a single record and gives an object; a table gives a list of the entries in use.
  if (r.count == 0) return decode_record(r, block, r.base);
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < r.count; ++i) {
    size_t base = r.base + i * r.stride;
    if (r.in_use && !r.in_use(block, base)) continue;
    ordered_json o = ordered_json::object();
    // Since unused entries are skipped, the position in the list is not the entry's number. The
    // index is stored with it, and it is the one an assignment needs.
    o["index"] = i;
    o.update(decode_record(r, block, base));
    list.push_back(o);
  }
  return list;
}

void encode_field(const Field& f, const std::string& given, Bytes& b, size_t base, const char* shown, uint8_t code) {
  const size_t at = base + f.ofs;
  const char* name = shown ? shown : f.name;
  std::string v = given;
  if (const FieldDesc* d = code ? naming(code, f, at) : nullptr) {
    uint32_t x;
    if (by_name(*d, given, &x)) v = std::to_string(x);
    else if (given.empty() || !std::isdigit(static_cast<unsigned char>(given[0])))
      throw UsageError(std::string(name) + ": '" + given + "' is none of the names " + name_list(*d) +
                       (d->only_named ? "" : " nor a number"));
  }
  switch (f.kind) {
    case Kind::U8: b.at(at) = static_cast<uint8_t>(parse_uint(v, 0xFF, name)); return;
    case Kind::U16: put_le(b, at, 2, static_cast<uint32_t>(parse_uint(v, 0xFFFF, name))); return;
    case Kind::U32: put_le(b, at, 4, static_cast<uint32_t>(parse_uint(v, 0xFFFFFFFFul, name))); return;
    case Kind::BE16: {
      unsigned long x = parse_uint(v, 0xFFFF, name);
      b.at(at) = static_cast<uint8_t>(x >> 8);
      b.at(at + 1) = static_cast<uint8_t>(x);
      return;
    }
    case Kind::F32: {
      size_t used = 0;
      float x = 0;
      try {
        x = std::stof(v, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || used != v.size() || !std::isfinite(x)) throw UsageError(std::string(name) + ": '" + v + "' is not a number");
      put_f32(b, at, x);
      return;
    }
    case Kind::IPV4: {
      in_addr a;
      if (inet_pton(AF_INET, v.c_str(), &a) != 1) throw UsageError(std::string(name) + ": '" + v + "' is not an IPv4 address");
      std::memcpy(&b.at(at), &a, 4);
      return;
    }
    case Kind::MAC: throw UsageError("the MAC address comes from the device's MAC address file and cannot be set here");
    case Kind::STR:
    case Kind::HIDDEN:
      if (v.size() >= f.len)
        throw UsageError(std::string(name) + ": at most " + std::to_string(f.len - 1) + " characters");
      if (f.kind == Kind::HIDDEN && v.empty()) throw UsageError(std::string(name) + ": must not be empty");
      for (size_t i = 0; i < f.len; ++i) b.at(at + i) = i < v.size() ? static_cast<uint8_t>(v[i]) : 0;
      return;
  }
}

Assignment parse_assignment(const std::string& text) {
  // The split is at the first equals sign, so the value itself may contain more of them.
  auto eq = text.find('=');
  if (eq == std::string::npos) throw UsageError("'" + text + "': expected NAME.FIELD=VALUE");
  std::string path = text.substr(0, eq), value = text.substr(eq + 1);
  std::vector<std::string> parts;
  for (size_t s = 0;;) {
    size_t d = path.find('.', s);
    // At the last part d is npos, and the huge length simply takes what is left of the path.
    parts.push_back(path.substr(s, d - s));
    if (d == std::string::npos) break;
    s = d + 1;
  }
  const Record* r = find_record(parts[0]);
  if (!r) throw UsageError("'" + parts[0] + "': no such record (see 'rtuctl get --list')");
  size_t index = 0;
  // A table needs three parts, modules.3.state, and a single record two, serial1.baud. The index
  // may go up to count - 1.
  if (r->count) {
    if (parts.size() != 3) throw UsageError("'" + path + "': expected " + r->name + ".INDEX.FIELD=VALUE");
    index = parse_uint(parts[1], r->count - 1, "index");
  } else if (parts.size() != 2) {
    throw UsageError("'" + path + "': expected " + r->name + ".FIELD=VALUE");
  }
  for (const Field& f : r->fields)
    if (parts.back() == f.name) return {r, index, &f, value};
  std::string names;
  for (const Field& f : r->fields) names += std::string(names.empty() ? "" : ", ") + f.name;
  throw UsageError("'" + parts.back() + "': no such field of " + r->name + " (" + names + ")");
}

namespace {

std::string assignment_name(const Assignment& a) {
  return std::string(a.record->name) + (a.record->count ? "." + std::to_string(a.index) : "") + "." + a.field->name;
}

// Stores the assignments of one block into img; what the user wrote, by place.
std::vector<Written> encode_block(uint8_t blk, const std::vector<Assignment>& as, Bytes& img) {
  std::vector<Written> w;
  for (const Assignment& a : as) {
    if (a.record->block != blk) continue;
    const size_t at = a.record->base + a.index * a.record->stride + a.field->ofs;
    const std::string name = assignment_name(a);
    try {
      encode_field(*a.field, a.value, img, a.record->base + a.index * a.record->stride, name.c_str(), blk);
    } catch (const UsageError& e) {
      throw UsageError(e.what() + legal_text(blk, at, field_len(*a.field)));
    }
    w.push_back({at, field_len(*a.field), name, a.value});
  }
  return w;
}

}  // namespace

std::vector<uint8_t> apply_settings(Device& d, const std::vector<Assignment>& as, std::vector<std::string>* what) {
  std::set<uint8_t> blocks;
  for (const Assignment& a : as) blocks.insert(a.record->block);
  // The system block last: it may move the device to another address or port.
  std::vector<uint8_t> order(blocks.begin(), blocks.end());
  std::stable_partition(order.begin(), order.end(), [](uint8_t b) { return b != 1; });
  for (uint8_t blk : order) {
    Bytes probe(block_size(blk), 0);
    judge_fields(blk, probe, encode_block(blk, as, probe));
  }
  // Every block is judged as it would be stored before the first is written; then each is
  // read again just before its write, since saving one block may change another (the DNP3
  // channel gives the serial ports their protocol codes).
  Bytes before;
  auto updated = [&](uint8_t blk, Bytes* out) {
    before = d.read_block(blk, block_size(blk));
    *out = before;
    const std::vector<Written> w = encode_block(blk, as, *out);
    const auto [lo, hi] = changed(before, *out);
    if (lo != hi) judge_block(blk, *out, lo, hi - lo, w);
    return lo != hi;
  };
  Bytes img;
  if (order.size() > 1)
    for (uint8_t blk : order) updated(blk, &img);
  std::vector<uint8_t> written;
  for (uint8_t blk : order) {
    if (!updated(blk, &img)) continue;
    // Whole blocks, always: the saved files then depend only on the block's contents.
    d.write_block(blk, 0, img);
    written.push_back(blk);
    if (what)
      for (std::string& c : changes(blk, before, img)) what->push_back(std::move(c));
  }
  return written;
}

static ordered_json hex_lines(const Bytes& b) {
  ordered_json a = ordered_json::array();
  for (size_t i = 0; i < b.size(); i += 32)
    a.push_back(to_hex(Bytes(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(std::min(b.size(), i + 32))), ""));
  return a;
}

static Bytes ai_file(Device& d) {
  Bytes a = d.call(TARGET_CALIBRATION, 161, OP_CAL_FILE, 0, 0);
  // 8 bytes of header and 256 of data: 8 channels with records of 32 bytes.
  if (a.size() < 264) throw NoAnswer("short answer to the calibration read");
  return Bytes(a.begin() + 8, a.begin() + 264);
}

// The length byte stays 0, since 256 does not fit in it; the data itself travels whole in one
// frame.
static void ai_write(Device& d, const Bytes& para) { d.call(TARGET_CALIBRATION, 161, OP_SAVE, 0, 0, para); }

// The readable dump: each block by name, each record of its description by name (table
// entries by number) on one line, each field by name; bytes no field covers as "@OFFSET"
// in hex, so that a restore gives the same bytes.
namespace {

constexpr const char* RAW = "hex:";

std::string record_key(const BlockRecords& br, size_t k) {
  return std::string(br.name) + (br.first >= 0 ? std::to_string(br.first + static_cast<int>(k)) : "");
}

std::string gap_key(size_t at) { return "@" + std::to_string(at); }

ordered_json dump_field(const FieldDesc& f, const uint8_t* rec) {
  const uint8_t* p = rec + f.offset;
  const Bytes raw(p, p + f.width);
  char buf[40];
  switch (f.kind) {
    case FieldKind::UINT:
    case FieldKind::BE16: {
      const uint32_t v = static_cast<uint32_t>(field_value(f, rec));
      const ordered_json shown = named(f, v);
      uint32_t back = v;
      // A value without a name whose number is another value's name (data_bits 5) stays raw.
      if (!shown.is_number() || !by_name(f, std::to_string(v), &back) || back == v) return shown;
      break;
    }
    case FieldKind::REG:
    case FieldKind::REG2: return static_cast<uint32_t>(field_value(f, rec));
    case FieldKind::FLOAT: {
      float x;
      std::memcpy(&x, p, sizeof x);
      if (std::isfinite(x)) return static_cast<double>(x);
      break;
    }
    case FieldKind::IPV4:
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
      return buf;
    case FieldKind::MAC: return to_hex(raw, ":");
    case FieldKind::TEXT: {
      // Exact only when printable characters are followed by NULs alone.
      size_t n = 0;
      while (n < f.width && p[n] >= 0x20 && p[n] < 0x7F) ++n;
      const std::string t(p, p + n);
      if (std::all_of(p + n, p + f.width, [](uint8_t c) { return c == 0; }) && t.rfind(RAW, 0) != 0) return t;
      break;
    }
    case FieldKind::BYTES: return to_hex(raw, "");
  }
  return RAW + to_hex(raw, "");
}

// Stores a dumped field into rec; where names it for the messages.
void load_field(const FieldDesc& f, const ordered_json& v, uint8_t* rec, const std::string& where) {
  uint8_t* p = rec + f.offset;
  auto raw = [&](const std::string& hex) {
    const Bytes b = from_hex(hex);
    if (b.size() != f.width)
      throw UsageError(where + ": " + std::to_string(b.size()) + " bytes, expected " + std::to_string(f.width));
    std::copy(b.begin(), b.end(), p);
  };
  const std::string text = v.is_string() ? v.get<std::string>() : "";
  if (v.is_string() && text.rfind(RAW, 0) == 0 && f.kind != FieldKind::TEXT) return raw(text.substr(4));
  if (v.is_string() && text.rfind(RAW, 0) == 0 && f.kind == FieldKind::TEXT && text.size() == 4 + 2 * size_t{f.width})
    return raw(text.substr(4));
  switch (f.kind) {
    case FieldKind::UINT:
    case FieldKind::BE16:
    case FieldKind::REG:
    case FieldKind::REG2: {
      uint32_t x = 0;
      const std::string t = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : text;
      const bool ok = by_name(f, t, &x) || (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFull && (x = v.get<uint32_t>(), true));
      if (!ok || (f.width < 4 && x >> (8 * f.width)))
        throw UsageError(where + ": " + v.dump() + " is not allowed" +
                         (f.names.empty() ? "" : "; names: " + name_list(f)) + ", or a number that fits " +
                         std::to_string(f.width) + " bytes");
      if (f.kind == FieldKind::BE16) {
        p[0] = static_cast<uint8_t>(x >> 8);
        p[1] = static_cast<uint8_t>(x);
      } else {
        for (size_t i = 0; i < f.width; ++i) p[i] = static_cast<uint8_t>(x >> (8 * i));
      }
      return;
    }
    case FieldKind::FLOAT: {
      if (!v.is_number()) throw UsageError(where + ": " + v.dump() + " is not a number");
      const float x = v.get<float>();
      std::memcpy(p, &x, sizeof x);
      return;
    }
    case FieldKind::IPV4: {
      in_addr a;
      if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw UsageError(where + ": " + v.dump() + " is not an IPv4 address");
      std::memcpy(p, &a, 4);
      return;
    }
    case FieldKind::MAC:
    case FieldKind::BYTES:
      if (!v.is_string()) throw UsageError(where + ": " + v.dump() + " is not hexadecimal text");
      return raw(text);
    case FieldKind::TEXT:
      if (!v.is_string() || text.size() > f.width)
        throw UsageError(where + ": text of at most " + std::to_string(f.width) + " characters expected");
      for (size_t i = 0; i < f.width; ++i) p[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
      return;
  }
}

// Bytes [at, at + n) of img from the hexadecimal text of a gap.
void load_gap(const ordered_json& v, Bytes& img, size_t at, size_t end, const std::string& where) {
  if (!v.is_string()) throw UsageError(where + ": hexadecimal text expected");
  const Bytes b = from_hex(v.get<std::string>());
  if (at + b.size() > end) throw UsageError(where + ": beyond the end of its record or block");
  std::copy(b.begin(), b.end(), img.begin() + static_cast<long>(at));
}

size_t gap_at(const std::string& key, const std::string& where) {
  if (key.size() < 2 || key.find_first_not_of("0123456789", 1) != std::string::npos)
    throw UsageError(where + ": '" + key + "' is no record or field");
  return std::stoul(key.substr(1));
}

ordered_json dump_block(const BlockDesc& d, const Bytes& img) {
  ordered_json out = ordered_json::object();
  std::vector<bool> covered(img.size());
  for (const BlockRecords& br : d.records)
    for (size_t k = 0; k < br.count; ++k) {
      const size_t at = br.at + k * br.desc->size;
      if (at + br.desc->size > img.size()) continue;
      ordered_json rec = ordered_json::object();
      size_t end = 0;
      for (const FieldDesc& f : br.desc->fields) {
        if (f.offset > end) rec[gap_key(end)] = to_hex(Bytes(img.begin() + at + end, img.begin() + at + f.offset), "");
        rec[f.name] = dump_field(f, img.data() + at);
        end = f.offset + f.width;
      }
      if (end < br.desc->size)
        rec[gap_key(end)] = to_hex(Bytes(img.begin() + at + end, img.begin() + at + br.desc->size), "");
      std::fill(covered.begin() + at, covered.begin() + at + br.desc->size, true);
      out[record_key(br, k)] = rec;
    }
  for (size_t i = 0; i < img.size();) {
    if (covered[i]) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < img.size() && !covered[e]) ++e;
    out[gap_key(i)] = to_hex(Bytes(img.begin() + i, img.begin() + e), "");
    i = e;
  }
  return out;
}

// The dumped records of a block over img (the device's block: what the dump leaves out
// stays as it is).
void load_block(const BlockDesc& d, const ordered_json& j, Bytes& img) {
  const std::string block = d.name;
  if (!j.is_object()) throw UsageError(block + ": an object of records expected");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string where = block + "." + it.key();
    if (it.key()[0] == '@') {
      load_gap(it.value(), img, gap_at(it.key(), block), img.size(), where);
      continue;
    }
    const BlockRecords* kind = nullptr;
    size_t k = 0;
    for (const BlockRecords& br : d.records)
      for (size_t i = 0; i < br.count && !kind; ++i)
        if (record_key(br, i) == it.key()) kind = &br, k = i;
    if (!kind) throw UsageError(where + ": no such record of " + block);
    if (!it.value().is_object()) throw UsageError(where + ": an object of fields expected");
    const size_t at = kind->at + k * kind->desc->size;
    for (auto f = it.value().begin(); f != it.value().end(); ++f) {
      const std::string name = where + "." + f.key();
      if (f.key()[0] == '@') {
        load_gap(f.value(), img, at + gap_at(f.key(), where), at + kind->desc->size, name);
        continue;
      }
      const FieldDesc* fd = nullptr;
      for (const FieldDesc& x : kind->desc->fields)
        if (f.key() == x.name) fd = &x;
      if (!fd) throw UsageError(name + ": no such field");
      load_field(*fd, f.value(), img.data() + at, name);
    }
  }
}

}  // namespace

std::string dump_text(const ordered_json& j) {
  if (j.value("rtuctl_dump", 0) != 2) return j.dump(2);
  std::string out = "{";
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    out += std::string(first ? "" : ",") + "\n  " + ordered_json(it.key()).dump() + ": ";
    first = false;
    if (!it.value().is_object()) {
      out += it.value().dump();
      continue;
    }
    out += "{";
    bool one = true;
    for (auto r = it.value().begin(); r != it.value().end(); ++r) {
      out += std::string(one ? "" : ",") + "\n    " + ordered_json(r.key()).dump() + ": " + r.value().dump();
      one = false;
    }
    out += "\n  }";
  }
  return out + "\n}";
}

ordered_json dump(Device& d, bool hex) {
  ordered_json j = ordered_json::object();
  if (hex) {
    j["rtuctl_dump"] = 1;
    j["note"] = "block bytes as hexadecimal lines of 32 bytes; the DNP3 password and key are not included";
    ordered_json blocks = ordered_json::object();
    for (const BlockInfo& b : dump_blocks()) blocks[b.name] = hex_lines(d.read_block(b.block, b.size));
    blocks["ai"] = hex_lines(ai_file(d));
    j["blocks"] = blocks;
    return j;
  }
  j["rtuctl_dump"] = 2;
  j["note"] = "blocks by name, records by name, fields by name; \"@N\": bytes at offset N no field covers, "
              "\"hex:...\": a value kept as its bytes";
  for (const BlockInfo& b : dump_blocks()) j[b.name] = dump_block(described(b.block), d.read_block(b.block, b.size));
  j["ai"] = dump_block(described(161), ai_file(d));
  return j;
}

static Bytes dumped(const ordered_json& blocks, const char* name, size_t size) {
  if (!blocks.contains(name)) throw UsageError(std::string("the dump has no block '") + name + "'");
  std::string hex;
  // The lines are joined before decoding, so how the file breaks them does not matter; the total
  // size is what is checked.
  for (const auto& line : blocks.at(name)) hex += line.get<std::string>();
  Bytes b = from_hex(hex);
  if (b.size() != size)
    throw UsageError(std::string("block '") + name + "' has " + std::to_string(b.size()) + " bytes, expected " +
                     std::to_string(size));
  return b;
}

std::vector<std::string> restore(Device& d, const ordered_json& j) {
  const int form = j.is_object() ? j.value("rtuctl_dump", 0) : 0;
  if (form != 1 && form != 2)
    throw UsageError("not an rtuctl dump (no \"rtuctl_dump\": 1 or 2)");
  if (form == 1 && !j.contains("blocks")) throw UsageError("not an rtuctl dump (no \"blocks\")");
  // Check everything before anything is written.
  std::vector<Bytes> want;
  Bytes ai;
  std::vector<Bytes> had(dump_blocks().size());  // the readable form: the blocks as first read
  Bytes had_ai;
  if (form == 1) {
    const ordered_json& blocks = j.at("blocks");
    for (const BlockInfo& b : dump_blocks()) want.push_back(dumped(blocks, b.name, b.size));
    ai = dumped(blocks, "ai", 256);
  } else {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const bool known = it.key() == "rtuctl_dump" || it.key() == "note" || it.key() == "ai" ||
                         std::any_of(dump_blocks().begin(), dump_blocks().end(),
                                     [&](const BlockInfo& b) { return it.key() == b.name; });
      if (!known) throw UsageError("the dump's '" + it.key() + "' is no block (sys, modules, ..., ai)");
    }
    // What the dump leaves out stays as the device has it.
    for (const BlockInfo& b : dump_blocks()) {
      Bytes img = d.read_block(b.block, b.size);
      had[want.size()] = img;
      if (j.contains(b.name)) load_block(described(b.block), j.at(b.name), img);
      want.push_back(std::move(img));
    }
    ai = had_ai = ai_file(d);
    if (j.contains("ai")) load_block(described(161), j.at("ai"), ai);
  }

  // What differs from the device (as read above, when it was) is judged before anything is
  // written; each block is read again just before its write, since saving one block may
  // change another (the DNP3 channel gives the serial ports their protocol codes).
  auto judged = [&](const char* name, uint8_t block, const Bytes& img, const Bytes& read = {}) {
    Bytes now = !read.empty() ? read : block == 161 ? ai_file(d) : d.read_block(block, img.size());
    if (block == 1)  // the MAC addresses belong to the device
      for (size_t k = 0; k < 6; ++k) {
        now[64 + k] = img[64 + k];
        now[80 + k] = img[80 + k];
      }
    const auto [lo, hi] = changed(now, img);
    try {
      if (lo != hi) judge_block(block, img, lo, hi - lo, {});
    } catch (const UsageError& e) {
      throw UsageError(std::string("the dump's block ") + name + ": " + e.what());
    }
    return lo != hi;
  };
  judged("ai", 161, ai, had_ai);
  for (size_t i = 0; i < dump_blocks().size(); ++i)
    judged(dump_blocks()[i].name, dump_blocks()[i].block, want[i], had[i]);

  std::vector<std::string> written;
  if (judged("ai", 161, ai)) {
    ai_write(d, ai);
    written.push_back("ai");
  }
  for (size_t i = 0; i < dump_blocks().size(); ++i) {
    const BlockInfo& b = dump_blocks()[i];
    if (!judged(b.name, b.block, want[i])) continue;
    d.write_block(b.block, 0, want[i]);
    written.push_back(b.name);
  }
  return written;
}

// The system information (block 6) as answered: header and 64 bytes.
static Bytes system_information(Device& d) {
  Bytes a = d.call(TARGET_SETTINGS, 6, OP_READ, 0, 64);
  if (a.size() < 72) throw NoAnswer("short answer to the system information read");
  return a;
}

// The device clock in a system information answer.
static std::string clock_text(const Bytes& a) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", 2000 + a[12], a[13], a[14], a[9], a[10], a[11]);
  return buf;
}

std::string get_time(Device& d) { return clock_text(system_information(d)); }

// ISO 8601 date and time, "T" or space, optional seconds fraction, "Z" or +hh:mm / -hh:mm
// (no zone: UTC); "now" is this computer's clock.
static time_t parse_when(const std::string& s) {
  if (s == "now") return time(nullptr);
  int y, mo, d, h, mi, sec = 0, n = 0;
  char sep;
  // %n stores how many characters were read and is not counted in the result, hence 6 and not 7.
  // The separator is read as any character and checked afterwards.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &n) != 6 || (sep != 'T' && sep != ' '))
    throw UsageError("'" + s + "': expected YYYY-MM-DDThh:mm[:ss][Z|+hh:mm] or 'now'");
  const char* p = s.c_str() + n;
  if (*p == ':') {
    int k = 0;
    if (std::sscanf(p, ":%2d%n", &sec, &k) != 1) throw UsageError("'" + s + "': bad seconds");
    p += k;
    // A fraction of a second is skipped and dropped, as the device's clock is set in whole
    // seconds.
    if (*p == '.')
      for (++p; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
      }
  }
  long zone = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int zh, zm, k = 0;
    if (std::sscanf(p + 1, "%2d:%2d%n", &zh, &zm, &k) != 2) throw UsageError("'" + s + "': bad zone offset");
    // Seconds east of UTC, to be subtracted at the end: 12:00+02:00 gives 7200 and becomes 10:00
    // UTC.
    zone = (*p == '-' ? -1 : 1) * (zh * 3600L + zm * 60L);
    p += 1 + k;
  }
  if (*p) throw UsageError("'" + s + "': unexpected '" + std::string(p) + "'");
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  // timegm does not refuse 30 February but moves it into March. Converting back and comparing day
  // and month finds such dates.
  time_t u = timegm(&t);
  struct tm back;
  gmtime_r(&u, &back);
  if (back.tm_mday != d || back.tm_mon != mo - 1 || h > 23 || mi > 59 || sec > 59)
    throw UsageError("'" + s + "': no such date or time");
  return u - zone;
}

void set_time(Device& d, const std::string& when) {
  time_t u = parse_when(when);
  struct tm t;
  gmtime_r(&u, &t);
  // tm_year counts from 1900, and the test runs on the UTC time: 2000-01-01T00:00+01:00 is still
  // 1999 there and is refused. The year then fits the one byte that holds it as 0 to 99.
  if (t.tm_year < 100 || t.tm_year > 199) throw UsageError("the device keeps years 2000 to 2099 only");
  Bytes info(64, 0);
  // The first byte says what the write is for: 1 sets the clock from the bytes behind it, 2 in
  // clear_errors clears the errors.
  info[0] = 1;
  info[1] = static_cast<uint8_t>(t.tm_hour);
  info[2] = static_cast<uint8_t>(t.tm_min);
  info[3] = static_cast<uint8_t>(t.tm_sec);
  info[4] = static_cast<uint8_t>(t.tm_year - 100);
  info[5] = static_cast<uint8_t>(t.tm_mon + 1);
  info[6] = static_cast<uint8_t>(t.tm_mday);
  d.call(TARGET_SETTINGS, 6, OP_WRITE, 0, 64, info);
}

ordered_json info(Device& d) {
  Bytes id = d.call(TARGET_SETTINGS, 128, OP_READ, 0, 0);
  const Bytes a = system_information(d);
  Bytes s(a.begin() + 8, a.begin() + 72);
  ordered_json j = ordered_json::object();
  std::string text(id.begin() + 8, id.begin() + 8 + std::min<long>(id[7], static_cast<long>(id.size()) - 8));
  ordered_json lines = ordered_json::array();
  for (size_t s = 0; s < text.size();) {
    size_t e = text.find("\r\n", s);
    lines.push_back(text.substr(s, e == std::string::npos ? std::string::npos : e - s));
    s = e == std::string::npos ? text.size() : e + 2;
  }
  j["identity"] = lines;
  j["clock"] = clock_text(a);
  char err[16];
  std::snprintf(err, sizeof err, "0x%04x", get_le(s, 32, 2));
  j["sys_err"] = err;
  // The record carries the low 16 bits of the word.
  ordered_json bits = ordered_json::array();
  uint32_t rest = get_le(s, 32, 2);
  for (const SysErrBit& b : SYS_ERR_BITS)
    if (rest & b.bit) {
      bits.push_back(b.name);
      rest &= ~b.bit;
    }
  for (uint32_t b = 1; b && b <= rest; b <<= 1)
    if (rest & b) {
      std::snprintf(err, sizeof err, "0x%04x", b);
      bits.push_back(err);
    }
  j["sys_err_bits"] = bits;
  j["sys_err_save"] = get_le(s, 34, 2);
  j["init_state"] = s[38];
  j["sys_state"] = s[37];
  ordered_json ad = ordered_json::object();
  for (int i = 0; i < 4; ++i) {
    Field f = {"", static_cast<size_t>(16 + 4 * i), Kind::F32};
    ad["ad" + std::to_string(i)] = {{"raw", get_le(s, 8 + 2 * i, 2)}, {"value", decode_field(f, s, f.ofs)}};
  }
  j["ad"] = ad;
  return j;
}

void clear_errors(Device& d) {
  Bytes info(64, 0);
  info[0] = 2;
  d.call(TARGET_SETTINGS, 6, OP_WRITE, 0, 64, info);
}

ordered_json ai_get(Device& d) {
  Bytes raw = d.call(TARGET_CALIBRATION, 161, OP_READ, 0, 0);
  // A header of 8 bytes and a word for each of the 8 channels.
  if (raw.size() < 24) throw NoAnswer("short answer to the analog raw-value read");
  Bytes para = ai_file(d);
  ordered_json j = ordered_json::object();
  ordered_json chans = ordered_json::array();
  // Just the field list of this record is used; the base of the channel is passed to decode_record
  // directly.
  Record r = {"ai", 0, 0, ai_fields()};
  for (size_t i = 0; i < 8; ++i) {
    ordered_json o = ordered_json::object();
    o["channel"] = i;
    o["raw"] = raw[8 + 2 * i] | raw[9 + 2 * i] << 8;
    o.update(decode_record(r, para, 32 * i));
    chans.push_back(o);
  }
  j["channels"] = chans;
  return j;
}

void ai_set(Device& d, const std::vector<std::string>& assignments) {
  constexpr uint8_t AI_BLOCK = 161;
  // Stores the assignments into para; what the user wrote, by place.
  auto encode = [&](Bytes& para) {
    std::vector<Written> w;
    for (const std::string& s : assignments) {
      auto eq = s.find('='), dot = s.find('.');
      // The dot must stand before the equals sign: in "a0=4.0" the only dot belongs to the value,
      // and the channel is missing.
      if (eq == std::string::npos || dot == std::string::npos || dot > eq)
        throw UsageError("'" + s + "': expected CHANNEL.FIELD=VALUE, e.g. 0.a0=4.0");
      size_t ch = parse_uint(s.substr(0, dot), 7, "channel");
      std::string name = s.substr(dot + 1, eq - dot - 1);
      auto f = std::find_if(ai_fields().begin(), ai_fields().end(), [&](const Field& x) { return name == x.name; });
      if (f == ai_fields().end()) throw UsageError("'" + name + "': no such calibration field");
      const std::string shown = s.substr(0, eq);
      // Channel 2 starts at 64, so its a0 at offset 12 is byte 76 of the calibration data.
      const size_t at = 32 * ch + f->ofs, len = field_len(*f);
      try {
        encode_field(*f, s.substr(eq + 1), para, 32 * ch, shown.c_str());
      } catch (const UsageError& e) {
        throw UsageError(e.what() + legal_text(AI_BLOCK, at, len));
      }
      w.push_back({at, len, shown, s.substr(eq + 1)});
    }
    return w;
  };
  Bytes probe(block_size(AI_BLOCK), 0);
  // As in apply_settings, the values are tested alone in a zeroed image before the device is read.
  judge_fields(AI_BLOCK, probe, encode(probe));
  const Bytes before = ai_file(d);
  Bytes para = before;
  const std::vector<Written> w = encode(para);
  const auto [lo, hi] = changed(before, para);
  if (lo != hi) judge_block(AI_BLOCK, para, lo, hi - lo, w);
  // The whole calibration data is sent, with the other channels as they were just read; unlike in
  // apply_settings, this happens even if nothing changed.
  ai_write(d, para);
}

void ai_defaults(Device& d) { d.call(TARGET_CALIBRATION, 161, OP_CAL_DEFAULT, 0, 0); }

// PID loops: address records of 32 bytes in block 4, working records of 64 bytes in block 5.
namespace {

constexpr size_t PID_ADR_SIZE = 32, PID_VALUE_SIZE = 64, PID_COUNT = 16;

// The kind decides the storage: FLAG, REG, FLOAT_REG and PASSES are 16-bit words, while WORD, GAIN
// and TIME are floats of four bytes. encode_pid, decode_pid and the image in pid_set must agree on
// this split.
enum class PidKind { FLAG, REG, FLOAT_REG, WORD, GAIN, TIME, PASSES };
// block is 4 for the addresses and 5 for the working values, and ofs counts from the start of the
// loop's own record in that block.
struct PidKey {
  const char* name;
  uint8_t block;
  size_t ofs;
  PidKind kind;
  const char* help;
};

const std::vector<PidKey>& pid_key_table() {
  static const std::vector<PidKey> k = {
      {"enable", 4, 24, PidKind::FLAG, "on (1): the loop is configured, off (0): skipped"},
      {"run", 5, 0, PidKind::FLAG, "run flag, written into the run-flag register on saving (1 runs)"},
      {"run_reg", 4, 0, PidKind::REG, "run-flag register"},
      {"pv_reg", 4, 2, PidKind::REG, "measured-value register"},
      {"out_reg", 4, 4, PidKind::REG, "output register (written by the loop)"},
      {"err_reg", 4, 6, PidKind::REG, "absolute-error register (written by the loop)"},
      {"sp_reg", 4, 8, PidKind::REG, "set-point register"},
      {"band_reg", 4, 10, PidKind::REG, "dead-band register"},
      {"max_reg", 4, 12, PidKind::REG, "output upper-limit register"},
      {"min_reg", 4, 14, PidKind::REG, "output lower-limit register"},
      {"kp_reg", 4, 16, PidKind::FLOAT_REG, "proportional gain, float in two registers"},
      {"ti_reg", 4, 18, PidKind::FLOAT_REG, "integral time, float in two registers"},
      {"td_reg", 4, 20, PidKind::FLOAT_REG, "derivative time, float in two registers"},
      {"tt_reg", 4, 22, PidKind::REG, "sample-time register"},
      {"sp", 5, 4, PidKind::WORD, "set point, 0..65535"},
      {"kp", 5, 8, PidKind::GAIN, "proportional gain"},
      {"ti", 5, 12, PidKind::TIME, "integral time in 10 ms passes, 0 = no integral action"},
      {"td", 5, 16, PidKind::TIME, "derivative time in 10 ms passes"},
      {"band", 5, 20, PidKind::WORD, "dead band, 0..65535"},
      {"max", 5, 24, PidKind::WORD, "output upper limit, 0..65535"},
      {"min", 5, 28, PidKind::WORD, "output lower limit, 0..65535"},
      {"tt", 5, 2, PidKind::PASSES, "sample time in 10 ms passes (0 counts as 1): a computation every tt + 1 passes"},
  };
  return k;
}

// Register values read as integers; a working value that is no number reads as null.
ordered_json pid_number(float x) {
  if (!std::isfinite(x)) return nullptr;
  // 50.0 prints as 50. The bound of 1e9 keeps the conversion to an integer well within range;
  // larger values stay floating point.
  if (x == std::floor(x) && std::fabs(x) < 1e9f) return static_cast<long long>(x);
  return static_cast<double>(x);
}

double parse_pid_float(const std::string& v, const char* what) {
  size_t used = 0;
  double x = 0;
  try {
    x = std::stod(v, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The limit lies just under the largest float, so the later cast from double cannot overflow.
  if (used == 0 || used != v.size() || !std::isfinite(x) || std::fabs(x) > 3.4e38)
    throw UsageError(std::string(what) + ": '" + v + "' is not a number");
  return x;
}

void encode_pid(const PidKey& k, const std::string& v, Bytes& rec) {
  switch (k.kind) {
    case PidKind::FLAG: {
      const FieldDesc* f = field_desc(k.block, k.ofs, 2);
      uint32_t x;
      if (!f || !by_name(*f, v, &x)) x = static_cast<uint32_t>(parse_uint(v, 1, k.name));
      put_le(rec, k.ofs, 2, x);
      return;
    }
    case PidKind::PASSES: put_le(rec, k.ofs, 2, static_cast<uint32_t>(parse_uint(v, 0xFFFF, k.name))); return;
    case PidKind::REG:
    case PidKind::FLOAT_REG:  // which registers are legal, the description says
      put_le(rec, k.ofs, 2, static_cast<uint32_t>(parse_uint(v, 0xFFFF, k.name)));
      return;
    case PidKind::WORD: put_f32(rec, k.ofs, static_cast<float>(parse_uint(v, 0xFFFF, k.name))); return;
    case PidKind::GAIN: put_f32(rec, k.ofs, static_cast<float>(parse_pid_float(v, k.name))); return;
    case PidKind::TIME: {
      double x = parse_pid_float(v, k.name);
      if (x < 0) throw UsageError(std::string(k.name) + ": '" + v + "' is negative");
      put_f32(rec, k.ofs, static_cast<float>(x));
      return;
    }
  }
}

ordered_json decode_pid(size_t n, const Bytes& adr, const Bytes& val) {
  ordered_json o = ordered_json::object();
  o["loop"] = n;
  for (const PidKey& k : pid_key_table()) {
    const Bytes& rec = k.block == 4 ? adr : val;
    switch (k.kind) {
      case PidKind::FLAG:
        if (const FieldDesc* f = field_desc(k.block, k.ofs, 2)) {
          o[k.name] = named(*f, get_le(rec, k.ofs, 2));
          break;
        }
        [[fallthrough]];
      case PidKind::REG:
      case PidKind::FLOAT_REG:
      case PidKind::PASSES: o[k.name] = get_le(rec, k.ofs, 2); break;
      case PidKind::TIME:
      case PidKind::WORD:
      case PidKind::GAIN: o[k.name] = pid_number(get_f32(rec, k.ofs)); break;
    }
  }
  ordered_json st = ordered_json::object();
  st["pv"] = pid_number(get_f32(val, 32));
  st["error"] = pid_number(get_f32(val, 36));
  st["last_error"] = pid_number(get_f32(val, 40));
  st["out"] = pid_number(get_f32(val, 44));
  st["carry"] = pid_number(get_f32(val, 48));
  st["initialised"] = get_le(val, 52, 2) == 1;
  st["countdown"] = get_le(val, 54, 2);
  o["state"] = st;
  return o;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pid_keys() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PidKey& k : pid_key_table()) out.emplace_back(k.name, k.help);
  return out;
}

ordered_json pid_get(Device& d, const std::vector<int>& loops) {
  for (int n : loops)
    if (n < 0 || n >= static_cast<int>(PID_COUNT)) throw UsageError("loop " + std::to_string(n) + ": loops are 0 to 15");
  // One loop is read by its own two records and printed as an object. No loops or several read
  // both blocks whole and print a list.
  if (loops.size() == 1) {
    size_t n = static_cast<size_t>(loops[0]);
    return decode_pid(n, d.read_block(4, PID_ADR_SIZE, n * PID_ADR_SIZE),
                      d.read_block(5, PID_VALUE_SIZE, n * PID_VALUE_SIZE));
  }
  Bytes adr = d.read_block(4, PID_ADR_SIZE * PID_COUNT), val = d.read_block(5, PID_VALUE_SIZE * PID_COUNT);
  ordered_json list = ordered_json::array();
  for (size_t n = 0; n < PID_COUNT; ++n) {
    // Without numbers the enabled loops are shown; a loop asked for is shown even if disabled. The
    // result follows the loop numbers, whatever order they were given in, and a repeated number
    // appears once.
    bool wanted = loops.empty() ? get_le(adr, n * PID_ADR_SIZE + 24, 2) != 0
                                : std::find(loops.begin(), loops.end(), static_cast<int>(n)) != loops.end();
    if (!wanted) continue;
    list.push_back(decode_pid(n, Bytes(adr.begin() + static_cast<long>(n * PID_ADR_SIZE),
                                       adr.begin() + static_cast<long>((n + 1) * PID_ADR_SIZE)),
                              Bytes(val.begin() + static_cast<long>(n * PID_VALUE_SIZE),
                                    val.begin() + static_cast<long>((n + 1) * PID_VALUE_SIZE))));
  }
  return list;
}

void pid_set(Device& d, int loop, const std::vector<std::string>& assignments, std::vector<std::string>* what) {
  if (loop < 0 || loop >= static_cast<int>(PID_COUNT)) throw UsageError("loop " + std::to_string(loop) + ": loops are 0 to 15");
  std::vector<std::pair<const PidKey*, std::string>> as;
  for (const std::string& a : assignments) {
    auto eq = a.find('=');
    if (eq == std::string::npos) throw UsageError("'" + a + "': expected NAME=VALUE (see 'rtuctl pid set --help')");
    std::string name = a.substr(0, eq);
    auto k = std::find_if(pid_key_table().begin(), pid_key_table().end(), [&](const PidKey& x) { return name == x.name; });
    if (k == pid_key_table().end()) throw UsageError("'" + name + "': no such PID setting (see 'rtuctl pid set --help')");
    as.emplace_back(&*k, a.substr(eq + 1));
  }
  const size_t n = static_cast<size_t>(loop);
  // The loop's record of a block inside an image of the whole block, with what was written
  // into it, for the description to judge (the other loops are zeros and not judged).
  auto image = [&](uint8_t block, const Bytes& rec, std::vector<Written>* w) {
    const size_t base = n * rec.size();
    Bytes img(block_size(block), 0);
    std::copy(rec.begin(), rec.end(), img.begin() + static_cast<long>(base));
    for (const auto& [k, v] : as)
      if (k->block == block) {
        const bool word = k->kind == PidKind::WORD || k->kind == PidKind::GAIN || k->kind == PidKind::TIME;
        w->push_back({base + k->ofs, word ? 4u : 2u, k->name, v});
      }
    return img;
  };
  auto encode = [&](const PidKey& k, const std::string& v, Bytes& rec) {
    try {
      encode_pid(k, v, rec);
    } catch (const UsageError& e) {
      // The other keys are read in a form of rtuctl's own (flags, register values).
      const bool stored = k.kind == PidKind::REG || k.kind == PidKind::FLOAT_REG || k.kind == PidKind::PASSES;
      throw UsageError(e.what() + (stored ? legal_text(k.block, n * rec.size() + k.ofs, 2) : ""));
    }
  };
  auto judge = [&](uint8_t block, const Bytes& before, const Bytes& after) {
    std::vector<Written> w;
    const Bytes img = image(block, after, &w);
    const auto [lo, hi] = changed(before, after);
    if (lo != hi) judge_block(block, img, n * after.size() + lo, hi - lo, w);
  };
  // Every value is checked before the device is asked anything.
  Bytes probe_adr(PID_ADR_SIZE), probe_val(PID_VALUE_SIZE);
  for (const auto& [k, v] : as) encode(*k, v, k->block == 4 ? probe_adr : probe_val);
  auto judge_probe = [&](uint8_t block, const Bytes& rec) {
    std::vector<Written> w;
    const Bytes img = image(block, rec, &w);
    judge_fields(block, img, w);
  };
  judge_probe(4, probe_adr);
  judge_probe(5, probe_val);

  const Bytes adr0 = d.read_block(4, PID_ADR_SIZE, n * PID_ADR_SIZE);
  const Bytes val0 = d.read_block(5, PID_VALUE_SIZE, n * PID_VALUE_SIZE);
  Bytes adr = adr0, val = val0;
  for (const auto& [k, v] : as) encode(*k, v, k->block == 4 ? adr : val);
  if (get_f32(val, 28) > get_f32(val, 24))
    throw UsageError("min " + std::to_string(static_cast<long>(get_f32(val, 28))) + " is above max " +
                     std::to_string(static_cast<long>(get_f32(val, 24))));
  if (get_le(adr, 24, 2) != 0 && get_le(adr, 0, 2) == 0) throw UsageError("an enabled loop needs run_reg");
  // A running loop reads these from their registers (the set point and sample time every
  // pass, gains, band and limits at each computation), 0 from none: a value whose register
  // is none would not last. With a register, the device writes the value into it on saving.
  static constexpr std::pair<const char*, const char*> kFromRegister[] = {
      {"sp", "sp_reg"}, {"kp", "kp_reg"},   {"ti", "ti_reg"},   {"td", "td_reg"},
      {"band", "band_reg"}, {"max", "max_reg"}, {"min", "min_reg"}, {"tt", "tt_reg"}};
  auto key = [](const char* name) {
    return &*std::find_if(pid_key_table().begin(), pid_key_table().end(),
                          [&](const PidKey& x) { return std::string(name) == x.name; });
  };
  for (const auto& [k, v] : as)
    for (const auto& [value, reg] : kFromRegister) {
      if (std::string(k->name) != value || get_le(adr, key(reg)->ofs, 2) != 0) continue;
      const bool zero = k->kind == PidKind::PASSES ? get_le(val, k->ofs, 2) <= 1 : get_f32(val, k->ofs) == 0;
      if (!zero)
        throw UsageError(std::string(value) + "=" + v + ": the loop reads " + value + " from " + reg +
                         " while it runs, and " + reg + " is 0 (none), so it would work with 0; give " + reg +
                         "=REGISTER as well (the device then writes " + v + " into it)");
    }
  // The loop starts afresh from its output as it stands and the present error, now and
  // after a restart from the saved file: no bump from a carried term read a moment ago.
  put_le(val, 52, 2, 0);
  put_le(val, 54, 2, std::max<uint32_t>(get_le(val, 2, 2), 1));
  judge(4, adr0, adr);
  judge(5, val0, val);
  if (adr != adr0) d.write_block(4, static_cast<uint16_t>(n * PID_ADR_SIZE), adr);
  d.write_block(5, static_cast<uint16_t>(n * PID_VALUE_SIZE), val);
  if (!what) return;
  const ordered_json was = decode_pid(n, adr0, val0), is = decode_pid(n, adr, val);
  const bool on = get_le(adr, 24, 2) != 0;
  for (const PidKey& k : pid_key_table()) {
    if (was[k.name] == is[k.name]) continue;
    std::string line = "loop " + std::to_string(n) + " " + k.name + ": " + was[k.name].dump() + " -> " +
                       is[k.name].dump() + " (";
    const auto from = std::find_if(std::begin(kFromRegister), std::end(kFromRegister),
                                   [&](const auto& x) { return std::string(x.first) == k.name; });
    const uint32_t reg = from != std::end(kFromRegister) ? get_le(adr, key(from->second)->ofs, 2)
                         : std::string(k.name) == "run" ? get_le(adr, 0, 2) : 0;
    if (!on) line += "stored; the loop is off until enable=1";
    else if (reg) line += "written into " + std::to_string(reg) + " by the device on saving; applies now";
    else line += "applies now";
    what->push_back(line + ")");
  }
}

}  // namespace rtuctl

// The module table (block 2): 128 entries of 16 bytes.
namespace rtuctl {
namespace {

constexpr size_t IOM_SIZE = 16, IOM_COUNT = 128;
constexpr uint8_t IOM_END = 255, IOM_CAN = 144, IOM_SERIAL1 = 160;
// The length of one count, in ticks of 10 ms, for the eight units a period code can name: 1 is 10
// ms, 6000 is a minute and 3600000 is 10 hours.
constexpr uint32_t TICKS_PER_COUNT[8] = {1, 10, 100, 1000, 6000, 60000, 360000, 3600000};

// The first register of a function's registers in Modbus numbering, locally and on the
// module (coils 1, discrete inputs 10001, input registers 30001, holding registers 40001);
// 0 for a code that is no read or write function.
uint32_t register_base(unsigned f) {
  if (f == 1 || f == 5 || f == 15) return 1;
  if (f == 2) return 10001;
  if (f == 4) return 30001;
  if (f == 3 || f == 6 || f == 16 || (f >= 0x80 && f <= 0x9F)) return 40001;
  return 0;
}

std::string period_text(uint8_t code) {
  if (code == 0x00 || code == 0xFF) return "once";
  // The top three bits choose the unit and the low five are the count. 0x2A is unit 1 and count
  // 10: 10 * 10 * 10 = 1000 ms, printed as "1s" because the largest unit that divides evenly wins.
  unsigned long ms = 10ul * TICKS_PER_COUNT[code >> 5] * (code & 0x1F);
  if (ms && ms % 3600000 == 0) return std::to_string(ms / 3600000) + "h";
  if (ms && ms % 60000 == 0) return std::to_string(ms / 60000) + "min";
  if (ms && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

uint8_t period_code(const ordered_json& v) {
  // A number is taken as the raw code, not as a time: 100 means code 100, while "100ms" means a
  // period.
  if (v.is_number_unsigned() && v.get<unsigned long>() <= 255) return static_cast<uint8_t>(v.get<unsigned long>());
  if (!v.is_string()) throw UsageError("period: a text such as \"100ms\", \"2s\", \"once\", or a code 0..255");
  std::string t = v.get<std::string>();
  if (t == "once") return 0;
  size_t used = 0;
  unsigned long n = 0;
  try {
    n = std::stoul(t, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  std::string unit = used ? t.substr(used) : "";
  static const std::map<std::string, unsigned long> ms = {{"ms", 1}, {"s", 1000}, {"min", 60000}, {"h", 3600000}};
  auto u = ms.find(unit);
  // After the number the unit must follow at once and be known, and the time must be a whole
  // number of 10 ms ticks: "15ms" is refused.
  if (!used || u == ms.end() || (n * u->second) % 10 != 0)
    throw UsageError("period '" + t + "': a multiple of 10ms written as Nms, Ns, Nmin or Nh, or once");
  unsigned long ticks = n * u->second / 10;
  // The finest unit whose count fits five bits is taken. "1s" is 100 ticks, too many for unit 0,
  // but 10 counts of unit 1, so 1 << 5 | 10 = 42. "330ms" is 33 ticks, too many for unit 0 and no
  // multiple of 10, so no code exists.
  for (uint8_t k = 0; k < 8; ++k)
    if (ticks % TICKS_PER_COUNT[k] == 0 && ticks / TICKS_PER_COUNT[k] <= 31)
      return static_cast<uint8_t>(k << 5 | ticks / TICKS_PER_COUNT[k]);
  throw UsageError("period '" + t + "': no code gives it (count 0..31 of 10ms, 100ms, 1s, 10s, 1min, 10min, 1h, 10h)");
}

// An entry's number, from 0 to max; legal: what the description says of its field.
unsigned long number(const ordered_json& e, const char* key, unsigned long max, const std::string& legal,
                     size_t entry) {
  const std::string where = "entry " + std::to_string(entry) + ": " + key;
  if (!e.contains(key)) throw UsageError(where + " is missing");
  const ordered_json& v = e.at(key);
  // A negative number, a fraction or a text fails the type test, and the message then carries the
  // legal values passed in by the caller.
  if (!v.is_number_unsigned() || v.get<unsigned long>() > max)
    throw UsageError(where + " must be a number from 0 to " + std::to_string(max) + legal);
  return v.get<unsigned long>();
}

// The module type of a port by its name in the description ("serial2", "can"; a number N
// for serialN): the types of the module table's polled entries.
uint8_t port_type(const ordered_json& v, size_t entry) {
  // The number 2 becomes "serial2", so both spellings are looked up in the same way. Another type
  // gives an empty name, which leads to the error below.
  const std::string name = v.is_number_unsigned() ? "serial" + std::to_string(v.get<unsigned long>())
                           : v.is_string()        ? v.get<std::string>()
                                                  : "";
  std::string names;
  for (const FieldDesc& f : IOM_DESC.fields) {
    if (std::string(f.name) != "module_type") continue;
    for (const NamedValue& n : f.names) {
      IOMConfig e{};
      e.module_type = static_cast<uint8_t>(n.value);
      // A blank entry with just the type set asks whether this type is polled at all. The names
      // that pass are collected for the message, so it follows the description.
      if (!module_entry_polled(e, false)) continue;
      if (name == n.name) return e.module_type;
      names += std::string(names.empty() ? "" : ", ") + n.name;
    }
  }
  throw UsageError("entry " + std::to_string(entry) + ": port " + v.dump() + " is none of " + names +
                   " (a number N for serialN)");
}

}  // namespace

ordered_json modules_get(Device& d) { return modules_list(d.read_block(2, IOM_SIZE * IOM_COUNT)); }

ordered_json modules_list(const Bytes& b) {
  if (b.size() < IOM_SIZE * IOM_COUNT) throw NoAnswer("short module table");
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < IOM_COUNT; ++i) {
    const uint8_t* e = b.data() + i * IOM_SIZE;
    if (e[0] == IOM_END) break;
    ordered_json o = ordered_json::object();
    o["index"] = i;
    if (e[0] >= IOM_SERIAL1 && e[0] <= IOM_SERIAL1 + 2) o["port"] = e[0] - IOM_SERIAL1 + 1;
    else if (e[0] == IOM_CAN) o["port"] = "can";
    else o["module_type"] = e[0];
    o["unit"] = e[1];
    o["function"] = e[2];
    o["period"] = period_text(e[3]);
    uint16_t dl = get_le(b, i * IOM_SIZE + 4, 2), sl = get_le(b, i * IOM_SIZE + 6, 2);
    if (const uint32_t base = register_base(e[2])) {
      o["local"] = dl + base;
      o["module"] = sl + base;
    } else {
      o["d_address"] = dl;
      o["s_address"] = sl;
    }
    o["count"] = get_le(b, i * IOM_SIZE + 8, 2);
    o["state"] = e[14];
    o["err_count"] = get_le(b, i * IOM_SIZE + 12, 2);
    list.push_back(o);
  }
  return list;
}

void modules_load(Device& d, const ordered_json& entries, std::vector<std::string>* what,
                  std::vector<std::string>* warnings) {
  const ordered_json& list = entries.is_object() && entries.contains("modules") ? entries.at("modules") : entries;
  if (!list.is_array()) throw UsageError("a module table is a JSON list of entries");
  if (list.size() > IOM_COUNT) throw UsageError("the table holds at most 128 entries");
  Bytes b(IOM_SIZE * IOM_COUNT, 0);
  for (size_t i = 0; i < IOM_COUNT; ++i) b[i * IOM_SIZE] = IOM_END;
  std::vector<Written> w;
  for (size_t i = 0; i < list.size(); ++i) {
    const ordered_json& e = list[i];
    const std::string entry = "entry " + std::to_string(i) + ": ";
    if (!e.is_object()) throw UsageError(entry + "not an object");
    // What 'modules get' adds (index, state, err_count) may stay; anything else is a mistake.
    static const std::set<std::string> keys = {"port",  "unit",  "function", "period",   "local",
                                               "module", "count", "index",    "state", "err_count"};
    for (const auto& [key, value] : e.items())
      if (!keys.count(key))
        throw UsageError(entry + "'" + key + "' is no field of a module entry (port, unit, function, period, local, "
                                             "module, count)");
    const size_t at = i * IOM_SIZE;
    auto given = [&](size_t ofs, size_t len, const char* key) {
      w.push_back({at + ofs, len, entry + key, e.at(key).dump()});
    };
    if (!e.contains("port")) throw UsageError(entry + "port is missing");
    b[at] = port_type(e.at("port"), i);
    given(0, 1, "port");
    b[at + 1] = static_cast<uint8_t>(number(e, "unit", 0xFF, legal_text(2, at + 1, 1), i));
    given(1, 1, "unit");
    unsigned long f = 0;
    if (e.contains("function") && e.at("function").is_string()) {  // by its name: "read-holding"
      const FieldDesc* fd = field_desc(2, at + 2, 1);
      uint32_t v = 0;
      if (!fd || !by_name(*fd, e.at("function").get<std::string>(), &v))
        throw UsageError(entry + "function '" + e.at("function").get<std::string>() + "' is none of the names " +
                         (fd ? name_list(*fd) : std::string()));
      f = v;
    } else {
      f = number(e, "function", 0xFF, legal_text(2, at + 2, 1), i);
    }
    b[at + 2] = static_cast<uint8_t>(f);
    given(2, 1, "function");
    b[at + 3] = period_code(e.contains("period") ? e.at("period") : ordered_json("1s"));
    if (e.contains("period")) given(3, 1, "period");
    unsigned long count = 1;  // 5 and 6 write one value
    if (f != 5 && f != 6) {
      count = number(e, "count", 0xFFFF, legal_text(2, at + 8, 2), i);
      given(8, 2, "count");
    }
    put_le(b, at + 8, 2, static_cast<uint32_t>(count));
    // Modbus numbering to the stored 0-based addresses; a code that is no function keeps 0
    // there and is refused below by the description.
    const uint32_t base = register_base(f);
    for (const auto& [key, ofs] : {std::pair{"local", size_t{4}}, std::pair{"module", size_t{6}}}) {
      const unsigned long v = number(e, key, 0xFFFFFFFFul, "", i);
      if (base && (v < base || v - base > 0xFFFF))
        throw UsageError(entry + key + " " + std::to_string(v) + " is outside " + std::to_string(base) + ".." +
                         std::to_string(base + 0xFFFF) + ", the numbers of the registers of function " +
                         std::to_string(f));
      put_le(b, at + ofs, 2, base ? static_cast<uint32_t>(v - base) : 0);
      given(ofs, 2, key);
    }
  }
  judge_block(2, b, 0, b.size(), w);
  const Bytes before = d.read_block(2, b.size());
  d.write_block(2, 0, b);
  if (what)
    for (std::string& c : changes(2, before, b)) what->push_back(std::move(c));
  if (!warnings) return;
  // The serial task polls a port's entries only in master mode with a Modbus protocol.
  const Bytes sys = d.read_block(1, block_size(1));
  for (size_t i = 0; i < list.size(); ++i) {
    const PortId p = port_of_module_type(b[i * IOM_SIZE]);
    if (!p.is(PortKind::Serial)) continue;
    const std::string port = "serial" + std::to_string(p.serial_no());
    const Record& r = *find_record(port);
    const ordered_json shown = decode_record(r, sys, r.base);
    const std::string entry = "entry " + std::to_string(i) + " is on " + port + ", which ";
    UsartConfig u;
    std::memcpy(&u, sys.data() + r.base, sizeof u);
    if (u.state != 1)
      warnings->push_back(entry + "is not in master mode (state " + shown["state"].dump() +
                          "): it is never polled; make the port a master: rtuctl set " + port + ".state=master");
    else if (!serial_master_polls(u.protocol))
      warnings->push_back(entry + "speaks protocol " + shown["protocol"].dump() + ": it is never polled; rtuctl set " +
                          port + ".protocol=modbus-rtu (or modbus-ascii)");
  }
}

}  // namespace rtuctl
