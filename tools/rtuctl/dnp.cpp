// rtuctl dnp: the DNP3 channel, its sessions with their point lists and the mapping table
// in readable form. Register addresses are Modbus numbers, as the device stores them.

#include "dnp.h"

#include <tuple>

#include "map/record_desc.h"

namespace rtuctl {
namespace {

constexpr uint8_t BLOCK_MAP = 17, BLOCK_CHNL = 18;
// Four sessions of 1280 bytes from offset 16 end at 5136. The 116 bytes of the channel block
// behind them have no name here, and dnp_set writes them back as it read them. The map is 400
// entries of 16 bytes, 6400 in all.
constexpr size_t MAP_SIZE = 6400, CHNL_SIZE = 5252, ENTRY = 16, SESSION = 1280, SESSION_BASE = 16;
constexpr size_t ENTRIES = 400, SLOTS = 200;

// ofs counts from the start of a record and decode_nums and encode_nums add its base, so one table
// serves all four sessions or all 400 entries. len may be at most 4, since a value travels as a
// uint32_t.
struct Num {
  const char* name;
  size_t ofs, len;
};

constexpr Num kChannel[] = {{"port", 0, 1},        {"channelResponseTimeout", 6, 2}, {"slaver_station", 8, 2},
                            {"confirmMode", 10, 1}, {"maxRetries", 11, 1},            {"confirmTimeout", 12, 4}};

// The six counts at 64 to 75 are left out on purpose: they show up as the lengths of the lists
// under "points", and encode_points writes them from those lists, so a count cannot disagree with
// its list.
constexpr Num kSession[] = {
    {"master_station", 0, 2},          {"respondNeedTime", 4, 1},         {"unsolAllowed", 5, 1},
    {"unsolMaxRetries", 6, 1},         {"deleteold", 7, 1},               {"clockValidPeriod", 8, 4},
    {"unsolClassMask", 12, 1},         {"unsolClass1MaxEvents", 13, 1},   {"unsolClass2MaxEvents", 14, 1},
    {"unsolClass3MaxEvents", 15, 1},   {"unsolResponseDelay", 16, 2},     {"obj20DefaultVariation", 20, 1},
    {"obj21DefaultVariation", 21, 1},  {"obj22DefaultVariation", 22, 1},  {"obj23DefaultVariation", 23, 1},
    {"obj01DefaultVariation", 24, 1},  {"obj02DefaultVariation", 25, 1},  {"obj10DefaultVariation", 26, 1},
    {"obj30DefaultVariation", 27, 1},  {"obj32DefaultVariation", 28, 1},  {"obj40DefaultVariation", 29, 1},
    {"stringMaxEvents", 30, 2},        {"binaryInputEventMode", 33, 1},   {"binaryInputMaxEvents", 34, 2},
    {"binaryInputScanPeriod", 36, 4},  {"analogInputEventMode", 41, 1},   {"analogInputMaxEvents", 42, 2},
    {"analogInputScanPeriod", 44, 4},  {"stringEventMode", 48, 1},        {"binaryCounterEventMode", 49, 1},
    {"binaryCounterMaxEvents", 50, 2}, {"binaryCounterScanPeriod", 52, 4}, {"truncateStrings", 56, 1},
    {"frozenCounterEventMode", 57, 1}, {"frozenCounterMaxEvents", 58, 2}, {"frozenCounterScanPeriod", 60, 4},
    {"stringScanPeriod", 76, 4},
};

// Point families in the order of their slots; the count fields follow each other from 64.
constexpr const char* kFamilies[] = {"binary_inputs", "binary_outputs", "analog_inputs",
                                     "analog_outputs", "counters",       "strings"};

// signal_type is the whole of byte 6, including the top bit that dnp_get also shows as "local".
// The deadband at offset 8 is missing because its form depends on data_type.
constexpr Num kEntry[] = {{"modbus_reg", 0, 2}, {"data_type", 2, 1}, {"swap_type", 3, 1},
                          {"event_class", 4, 1}, {"signal_type", 6, 1}};

// Four bytes are a case apart because shifting a 32-bit 1 by 32 is undefined. Otherwise 1 byte
// gives 255 and 2 bytes give 65535.
uint32_t field_max(size_t len) { return len == 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1; }

uint32_t as_uint(const ordered_json& v, const std::string& what, uint32_t max) {
  // A signed integer passes if it is not negative, since JSON built in code may hold it so. A
  // fraction, even 1.0, a text and -1 are refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<long long>() >= 0))
    throw UsageError(what + ": expected a number from 0 to " + std::to_string(max));
  unsigned long long x = v.get<unsigned long long>();
  if (x > max) throw UsageError(what + ": " + std::to_string(x) + " is above " + std::to_string(max));
  return static_cast<uint32_t>(x);
}

// Named values by their names in the description of the block's field.
void decode_nums(ordered_json& out, uint8_t block, const Num* nums, size_t n, const Bytes& b, size_t base) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = get_le(b, base + nums[i].ofs, nums[i].len);
    const FieldDesc* d = field_desc(block, base + nums[i].ofs, nums[i].len);
    out[nums[i].name] = d ? named(*d, v) : ordered_json(v);
  }
}

// A block image being composed and what the user wrote into it.
struct Image {
  uint8_t block;
  Bytes b;
  std::vector<Written> written;
};

// Known keys go into the block; an unknown key is an error, so a typo is never silent.
void encode_nums(const ordered_json& in, const Num* nums, size_t n, Image& img, size_t base, const std::string& where,
                 std::initializer_list<const char*> also = {}) {
  for (auto it = in.begin(); it != in.end(); ++it) {
    const Num* f = nullptr;
    for (size_t i = 0; i < n; ++i)
      if (it.key() == nums[i].name) f = &nums[i];
    if (f) {
      const std::string name = where + "." + it.key();
      uint32_t v;
      const FieldDesc* d = field_desc(img.block, base + f->ofs, f->len);
      try {
        if (d && it.value().is_string() && by_name(*d, it.value().get<std::string>(), &v)) {
        } else if (d && !d->names.empty() && it.value().is_string()) {
          throw UsageError(name + ": " + it.value().dump() + " is none of the names " + name_list(*d));
        } else {
          v = as_uint(it.value(), name, field_max(f->len));
        }
      } catch (const UsageError& e) {
        throw UsageError(e.what() + legal_text(img.block, base + f->ofs, f->len));
      }
      put_le(img.b, base + f->ofs, f->len, v);
      img.written.push_back({base + f->ofs, f->len, name, it.value().dump()});
      continue;
    }
    bool known = false;
    for (const char* a : also) known |= it.key() == a;
    if (!known) throw UsageError(where + "." + it.key() + ": no such setting");
  }
}

ordered_json deadband(const Bytes& m, size_t e) {
  // The same four bytes are read by the entry's data_type: 0x0000FFFF is -1 for type 3, which
  // looks at the low 16 bits, but 65535 for type 4.
  const uint32_t raw = get_le(m, e + 8, 4);
  switch (get_le(m, e + 2, 1)) {
    case 3: return static_cast<int16_t>(raw);
    case 4: return static_cast<int32_t>(raw);
    case 5: return get_f32(m, e + 8);
    default: return raw;
  }
}

void set_deadband(Bytes& m, size_t e, const ordered_json& v, const std::string& where) {
  if (!v.is_number()) throw UsageError(where + ".deadband: expected a number");
  // The type is taken from the image, so a data_type given in the same item must already be
  // stored; compose does that first. A negative number goes in as two's complement: -5 becomes
  // 0xFFFFFFFB, and deadband() reads -5 back for types 3 and 4.
  if (get_le(m, e + 2, 1) == 5)
    put_f32(m, e + 8, v.get<float>());
  else
    put_le(m, e + 8, 4, static_cast<uint32_t>(v.get<long long>()));
}

uint32_t number(const std::string& t, const std::string& where) {
  size_t used = 0;
  unsigned long x = 0;
  try {
    // Base 0 also takes hexadecimal, so "0x10" is 16. used tells how far the number reached: "12a"
    // stops after 2 of 3 characters and is refused below.
    x = std::stoul(t, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (t.empty() || used != t.size() || x > 0xFFFF) throw UsageError(where + ": '" + t + "' is not a number");
  return static_cast<uint32_t>(x);
}

size_t session_base(size_t s) { return SESSION_BASE + s * SESSION; }

// Session s's point lists, one per family: the counts follow each other from 64, the
// entries share the slots from 80.
std::vector<std::vector<uint16_t>> point_lists(const Bytes& c, size_t s) {
  const size_t base = session_base(s);
  std::vector<std::vector<uint16_t>> lists(std::size(kFamilies));
  // One slot counter runs through all families. With counts 2 and 1, binary_inputs owns slots 0
  // and 1 and binary_outputs slot 2, so a list's place depends on the lengths of the lists before
  // it.
  size_t slot = 0;
  for (size_t f = 0; f < std::size(kFamilies); ++f) {
    const size_t n = get_le(c, base + 64 + 2 * f, 2);
    // The slot limit holds whatever the stored counts say: a count of 65535 ends at slot 200
    // instead of reading on into the bytes behind the slots.
    for (size_t k = 0; k < n && slot < SLOTS; ++k, ++slot)
      lists[f].push_back(static_cast<uint16_t>(get_le(c, base + 80 + 2 * slot, 2)));
  }
  return lists;
}

ordered_json decode_session(const Bytes& c, size_t s) {
  const size_t base = session_base(s);
  ordered_json j = ordered_json::object();
  j["session"] = s;
  decode_nums(j, BLOCK_CHNL, kSession, std::size(kSession), c, base);
  ordered_json pts = ordered_json::object();
  const auto lists = point_lists(c, s);
  for (size_t f = 0; f < std::size(kFamilies); ++f) {
    ordered_json list = ordered_json::array();
    for (uint16_t p : lists[f]) list.push_back(p);
    pts[kFamilies[f]] = list;
  }
  j["points"] = pts;
  return j;
}

// New point lists: the families given replace their lists, the others keep theirs. Which
// entries a list may name, the description says.
void encode_points(Image& img, size_t s, const ordered_json& pts, const std::string& where) {
  if (!pts.is_object()) throw UsageError(where + ".points: expected an object of lists");
  Bytes& c = img.b;
  const size_t base = session_base(s);
  // It starts from the lists already in the image, as the families share slots and all of them
  // must be laid out anew. On dnp_set's first pass the image is zeros, so the other families are
  // empty there; the limit of 200 meets the device's own lists on the second pass.
  auto lists = point_lists(c, s);
  for (auto it = pts.begin(); it != pts.end(); ++it) {
    size_t f = 0;
    while (f < std::size(kFamilies) && it.key() != kFamilies[f]) ++f;
    if (f == std::size(kFamilies)) throw UsageError(where + ".points." + it.key() + ": no such point family");
    if (!it.value().is_array()) throw UsageError(where + ".points." + it.key() + ": expected a list of entries");
    lists[f].clear();
    for (const auto& v : it.value())
      lists[f].push_back(static_cast<uint16_t>(as_uint(v, where + ".points." + it.key(), 0xFFFF)));
  }
  size_t total = 0;
  for (const auto& l : lists) total += l.size();
  // The slots the lists share: a longer list has no place to go.
  if (total > SLOTS) throw UsageError(where + ".points: " + std::to_string(total) + " points, at most 200");
  size_t slot = 0;
  for (size_t f = 0; f < lists.size(); ++f) {
    // Counts and slots are rewritten together. If binary_inputs grows from 2 to 3 entries, the
    // lists behind it all move up by one slot. Slots past the total keep their old bytes.
    put_le(c, base + 64 + 2 * f, 2, static_cast<uint32_t>(lists[f].size()));
    for (uint16_t e : lists[f]) put_le(c, base + 80 + 2 * slot++, 2, e);
  }
  // Two notes with one name and value, for the counts and for the slots, so that a refusal in
  // either area is traced back to what the user wrote.
  img.written.push_back({base + 64, 2 * lists.size(), where + ".points", pts.dump()});
  img.written.push_back({base + 80, 2 * SLOTS, where + ".points", pts.dump()});
}

size_t index_of(const ordered_json& j, const char* key, size_t max, const std::string& where) {
  if (!j.is_object() || !j.contains(key)) throw UsageError(where + ": each item needs \"" + key + "\"");
  // max is a count, not the highest index: 4 sessions accept 0 to 3.
  return as_uint(j[key], where + "." + key, static_cast<uint32_t>(max - 1));
}

}  // namespace

ordered_json dnp_get(Device& d) {
  const Bytes c = d.read_block(BLOCK_CHNL, CHNL_SIZE), m = d.read_block(BLOCK_MAP, MAP_SIZE);
  ordered_json j = ordered_json::object();
  ordered_json ch = ordered_json::object();
  decode_nums(ch, BLOCK_CHNL, kChannel, std::size(kChannel), c, 0);
  j["channel"] = ch;
  ordered_json ss = ordered_json::array();
  for (size_t s = 0; s < 4; ++s)
    if (get_le(c, session_base(s), 2) != 0xFFFF) ss.push_back(decode_session(c, s));
  j["sessions"] = ss;
  ordered_json map = ordered_json::array();
  for (size_t e = 0; e < ENTRIES; ++e) {
    const size_t at = e * ENTRY;
    if (get_le(m, at, 2) == 0) continue;
    ordered_json x = ordered_json::object();
    x["entry"] = e;
    decode_nums(x, BLOCK_MAP, kEntry, std::size(kEntry), m, at);
    x["local"] = (get_le(m, at + 6, 1) & 0x80) != 0;
    x["deadband"] = deadband(m, at);
    map.push_back(x);
  }
  j["mapping"] = map;
  return j;
}

namespace {

// Stores the parts of j into the channel and mapping images; names as the user wrote them.
void compose(const ordered_json& j, Image& c, Image& m, bool paths) {
  // The two spellings follow the two ways of input, so that a message names the setting as the
  // user typed it.
  const std::string session = paths ? "session." : "sessions.", entry = paths ? "map." : "mapping.";
  if (j.contains("channel")) encode_nums(j["channel"], kChannel, std::size(kChannel), c, 0, "channel");
  if (j.contains("sessions")) {
    if (!j["sessions"].is_array()) throw UsageError("sessions: expected a list");
    for (const auto& s : j["sessions"]) {
      const size_t n = index_of(s, "session", 4, "sessions");
      const std::string where = session + std::to_string(n);
      encode_nums(s, kSession, std::size(kSession), c, session_base(n), where, {"session", "points"});
      if (s.contains("points")) encode_points(c, n, s["points"], where);
    }
  }
  if (j.contains("mapping")) {
    if (!j["mapping"].is_array()) throw UsageError("mapping: expected a list");
    for (const auto& e : j["mapping"]) {
      const size_t n = index_of(e, "entry", ENTRIES, "mapping");
      const std::string where = entry + std::to_string(n);
      const size_t at = n * ENTRY;
      // This must come before the two steps below: signal_type replaces all of byte 6, whose top
      // bit local then sets, and deadband is stored by the data_type just written.
      encode_nums(e, kEntry, std::size(kEntry), m, at, where, {"entry", "local", "deadband"});
      if (e.contains("local")) {
        if (!e["local"].is_boolean()) throw UsageError(where + ".local: expected true or false");
        // Bit 7 alone changes; the lower seven bits of signal_type stay. With 0x03 stored, local
        // true gives 0x83.
        put_le(m.b, at + 6, 1, (get_le(m.b, at + 6, 1) & 0x7F) | (e["local"].get<bool>() ? 0x80 : 0));
      }
      if (e.contains("deadband")) set_deadband(m.b, at, e["deadband"], where);
    }
  }
}

}  // namespace

void dnp_set(Device& d, const ordered_json& j, bool paths, std::vector<std::string>* what) {
  if (!j.is_object()) throw UsageError("dnp set: expected a JSON object with channel, sessions, mapping");
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "channel" && it.key() != "sessions" && it.key() != "mapping")
      throw UsageError(it.key() + ": no such part (channel, sessions, mapping)");
  // Every value on its own before the device is asked anything.
  Image c{BLOCK_CHNL, Bytes(CHNL_SIZE, 0), {}}, m{BLOCK_MAP, Bytes(MAP_SIZE, 0), {}};
  compose(j, c, m, paths);
  judge_fields(c.block, c.b, c.written);
  judge_fields(m.block, m.b, m.written);

  const Bytes c0 = d.read_block(BLOCK_CHNL, CHNL_SIZE), m0 = d.read_block(BLOCK_MAP, MAP_SIZE);
  c = {BLOCK_CHNL, c0, {}};
  m = {BLOCK_MAP, m0, {}};
  compose(j, c, m, paths);
  // Then the records as they would be stored, over the bytes that change.
  for (const auto* x : {&m, &c}) {
    const auto [lo, hi] = changed(x->block == BLOCK_MAP ? m0 : c0, x->b);
    if (lo != hi) judge_block(x->block, x->b, lo, hi - lo, x->written);
  }
  // The mapping is read live; saving the channel block makes the device re-configure at once
  // (and re-derive the ports' protocol codes), so it is saved only when it changed.
  if (m.b != m0) d.write_block(BLOCK_MAP, 0, m.b);
  if (c.b != c0) d.write_block(BLOCK_CHNL, 0, c.b);
  if (!what) return;
  for (const auto& [block, before, after] : {std::tuple{BLOCK_CHNL, &c0, &c.b}, std::tuple{BLOCK_MAP, &m0, &m.b}})
    for (std::string& x : changes(block, *before, *after)) what->push_back(std::move(x));
}

ordered_json dnp_assignments(const std::vector<std::string>& as) {
  ordered_json j = ordered_json::object();
  for (const std::string& a : as) {
    const auto eq = a.find('=');
    if (eq == std::string::npos) throw UsageError("'" + a + "': expected PATH=VALUE");
    const std::string path = a.substr(0, eq), text = a.substr(eq + 1);
    ordered_json v;
    try {
      // The text is tried as JSON first: 40001 becomes a number and true a boolean. What does not
      // parse, such as 0,1, stays a string, which later fits a point list alone.
      v = ordered_json::parse(text);
    } catch (const ordered_json::exception&) {
      v = text;
    }
    std::vector<std::string> parts;
    // p may equal the length, so that a trailing dot yields an empty last part and an empty path
    // still yields one part; parts[0] therefore exists.
    for (size_t p = 0, q; p <= path.size(); p = q + 1) {
      q = path.find('.', p);
      if (q == std::string::npos) q = path.size();
      parts.push_back(path.substr(p, q - p));
    }
    // Finds the list item with this number or adds it, so session.0.x and session.0.y land in one
    // object. The reference points into the list and must be used before another item is added.
    auto item = [&](const char* list, const char* key) -> ordered_json& {
      if (parts.size() < 3) throw UsageError("'" + path + "': expected " + list + ".N.NAME");
      const uint32_t n = number(parts[1], path);
      ordered_json& l = j[list];
      for (auto& x : l)
        if (x[key] == n) return x;
      l.push_back({{key, n}});
      return l.back();
    };
    if (parts[0] == "channel" && parts.size() == 2) {
      j["channel"][parts[1]] = v;
    } else if (parts[0] == "session" && parts.size() == 4 && parts[2] == "points") {
      if (v.is_string()) {  // "1,2,3" or an empty text
        ordered_json l = ordered_json::array();
        std::string t = v.get<std::string>();
        // "0,1,2" becomes three numbers. An empty text skips the loop and gives an empty list,
        // which clears the family; an empty part as in "1,,2" is refused by number().
        for (size_t p = 0, q; p < t.size(); p = q + 1) {
          q = t.find(',', p);
          if (q == std::string::npos) q = t.size();
          l.push_back(number(t.substr(p, q - p), path));
        }
        v = l;
      } else if (v.is_number()) {
        // A single entry such as 5 was parsed as a number above and is wrapped, as encode_points
        // wants a list.
        v = ordered_json::array({v});
      }
      item("sessions", "session")["points"][parts[3]] = v;
    } else if (parts[0] == "session" && parts.size() == 3) {
      item("sessions", "session")[parts[2]] = v;
    } else if (parts[0] == "map" && parts.size() == 3) {
      item("mapping", "entry")[parts[2]] = v;
    } else {
      throw UsageError("'" + path + "': expected channel.NAME, session.N.NAME, session.N.points.FAMILY or map.N.NAME");
    }
  }
  return j;
}

}  // namespace rtuctl
