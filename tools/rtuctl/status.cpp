// The status view: the status block decoded, each module entry's health judged against its
// table, its port's mode and the firmware's record descriptions.
#include "status.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "map/port_id.h"
#include "map/record_desc.h"
#include "map/records.h"
#include "map/status_block.h"
#include "map/sys_err.h"

namespace rtuctl {

namespace {

constexpr size_t TABLE_SIZE = STATUS_ENTRIES * sizeof(IOMConfig);

StatusBlock read_status(Device& d) {
  const Bytes b = d.read_block(STATUS_BLOCK, sizeof(StatusBlock));
  StatusBlock s;
  std::memcpy(&s, b.data(), sizeof s);
  return s;
}

std::string ago_text(uint32_t ms) {
  char buf[48];
  if (ms < 1000) std::snprintf(buf, sizeof buf, "%u ms ago", ms);
  else if (ms < 120000) std::snprintf(buf, sizeof buf, "%.1f s ago", ms / 1000.0);
  else if (ms < 7200000) std::snprintf(buf, sizeof buf, "%.1f min ago", ms / 60000.0);
  else std::snprintf(buf, sizeof buf, "%.1f h ago", ms / 3600000.0);
  return buf;
}

std::string ipv4(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

const char* mode_name(uint8_t m) {
  return m == SERIAL_MASTER ? "master" : m == SERIAL_SLAVE ? "slave" : "absent";
}

// A serial port's protocol by its name in the description ("dnp3"), else its number.
std::string protocol_name(uint8_t v) {
  for (const FieldDesc& f : USART_485_DESC.fields)
    if (std::string(f.name) == "protocol") {
      const ordered_json n = named(f, v);
      return n.is_string() ? n.get<std::string>() : n.dump();
    }
  return std::to_string(v);
}

// Why an entry that never ran did not, from what the table and the block say.
std::string never_reason(const IOMConfig& e, size_t i, size_t end, bool extra, const StatusEntry& h,
                         const StatusBlock& s) {
  if (i >= end) return "the table ends before it (end marker at entry " + std::to_string(end) + ")";
  if (!module_entry_polled(e, extra)) return "module type " + std::to_string(e.module_type) + " is not polled";
  Breach b;
  b.where = extra ? "extra_modules." : "modules.";
  b.number = static_cast<int>(i);
  if ((h.flags & HEALTH_INVALID) || !module_entry_ok(e, &b)) {
    char text[200];
    describe_breach(b, text, sizeof text);
    return std::string("entry invalid: ") + text;
  }
  if (const PortId p = port_of_module_type(e.module_type); !extra && p.is(PortKind::Serial)) {
    const int port = p.serial_no();
    const uint8_t mode = s.serial[port - 1].mode;
    if (mode == SERIAL_ABSENT) return "port " + std::to_string(port) + " is not on this board";
    if (mode == SERIAL_SLAVE) return "port " + std::to_string(port) + " is in slave mode";
    // A master polls in Modbus RTU or ASCII only; on any other protocol it takes the jobs and drops them.
    if (const uint8_t pr = s.serial[port - 1].cfg.protocol; !serial_master_polls(pr))
      return "port " + std::to_string(port) + " is a master but speaks " + protocol_name(pr) +
             ", not modbus-rtu or modbus-ascii";
  } else if (!s.can_present) {
    return "the board has no CAN port";
  }
  if (h.flags & HEALTH_QUEUED) return "waiting for its first answer";
  return "not due yet";
}

ordered_json health(const IOMConfig& e, size_t i, size_t end, bool extra, const StatusBlock& s) {
  const StatusEntry& h = extra ? s.extra[i] : s.modules[i];
  ordered_json o = ordered_json::object();
  o["failures"] = h.failures;
  if (h.good_ago_ms != HEALTH_NEVER) {
    o["last_good_ms_ago"] = h.good_ago_ms;
    o["last_good"] = ago_text(h.good_ago_ms);
  } else {
    o["last_good"] = nullptr;
  }
  if (h.flags & (HEALTH_ANSWERED | HEALTH_FAILED)) o["last_poll"] = h.flags & HEALTH_LAST_FAILED ? "failed" : "good";
  else o["never_polled"] = never_reason(e, i, end, extra, h, s);
  return o;
}

IOMConfig entry_at(const Bytes& table, size_t i) {
  IOMConfig e;
  std::memcpy(&e, table.data() + i * sizeof e, sizeof e);
  return e;
}

size_t end_of(const Bytes& table) {
  for (size_t i = 0; i < STATUS_ENTRIES; ++i)
    if (table[i * sizeof(IOMConfig)] == MODULE_END) return i;
  return STATUS_ENTRIES;
}

// Every entry up to the end marker, and the ones behind it that still hold a module.
ordered_json entries(const Bytes& table, bool extra, const StatusBlock& s) {
  ordered_json list = ordered_json::array();
  const size_t end = end_of(table);
  for (size_t i = 0; i < STATUS_ENTRIES; ++i) {
    const IOMConfig e = entry_at(table, i);
    if (e.module_type == MODULE_END || (i >= end && e.module_type == 0)) continue;
    ordered_json o = ordered_json::object();
    o["index"] = i;
    const PortId p = port_of_module_type(e.module_type);
    if (!extra && p.is(PortKind::Serial)) o["port"] = p.serial_no();
    else if (extra || e.module_type == module_type_of(PortId::can())) o["port"] = "can";
    else o["module_type"] = e.module_type;
    o["unit"] = e.module_address;
    o["function"] = e.signal_type;
    o["health"] = health(e, i, end, extra, s);
    list.push_back(o);
  }
  return list;
}

// A record's integer fields by the description's names of their values (the number where the
// value has no name) and with their units.
ordered_json named(const RecordDesc& d, const void* rec) {
  const uint8_t* b = static_cast<const uint8_t*>(rec);
  ordered_json o = ordered_json::object();
  for (const FieldDesc& f : d.fields) {
    if (f.kind != FieldKind::UINT || f.width > 4) continue;
    uint32_t v = 0;
    for (int i = f.width - 1; i >= 0; --i) v = v << 8 | b[f.offset + i];
    ordered_json shown = v;
    for (const NamedValue& n : f.names)
      if (n.value == v) shown = n.name;
    if (f.unit && shown.is_number())
      shown = std::to_string(v) + (std::isdigit(static_cast<unsigned char>(f.unit[0])) ? " x " : " ") + f.unit;
    o[f.name] = shown;
  }
  return o;
}

ordered_json serial_json(const StatusBlock& s) {
  ordered_json list = ordered_json::array();
  for (int p = 0; p < 4; ++p) {
    ordered_json o = ordered_json::object();
    o["port"] = p + 1;
    o["mode"] = mode_name(s.serial[p].mode);
    if (s.serial[p].mode != SERIAL_ABSENT) o["settings"] = named(p < 2 ? USART_485_DESC : USART_232_DESC, &s.serial[p].cfg);
    list.push_back(o);
  }
  return list;
}

ordered_json net_json(const StatusBlock& s) {
  ordered_json list = ordered_json::array();
  for (int p = 0; p < 2; ++p) {
    const StatusNet& n = s.net[p];
    ordered_json o = ordered_json::object();
    o["port"] = p;
    o["present"] = n.present != 0;
    const unsigned P = static_cast<unsigned>(n.cfg.net_port[0] << 8 | n.cfg.net_port[1]);
    o["address"] = ipv4(n.cfg.net_ip);
    o["netmask"] = ipv4(n.mask.net_ip);
    o["gateway"] = ipv4(n.gateway.net_ip);
    o["P"] = P;
    o["services"] = {
        {"modbus_udp", {{"port", P}, {"open", n.udp_open != 0}}},
        {"modbus_tcp", {{"port", P + 2}, {"listening", n.modbus_listening != 0}, {"connections", n.modbus_links}}},
        {"dnp3_tcp", {{"port", P + 5}, {"listening", n.dnp_listening != 0}, {"connections", n.dnp_links}}}};
    ordered_json m = ordered_json::array();
    for (int i = 0; i < n.masters && i < STATUS_MASTERS; ++i)
      m.push_back({{"master", n.master[i].master}, {"outstation", n.master[i].outstation}});
    o["dnp3_masters"] = m;
    list.push_back(o);
  }
  return list;
}

ordered_json error_word(uint32_t word, const ordered_json& info) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04x", word);
  ordered_json bits = ordered_json::array();
  uint32_t known = 0;
  for (const SysErrBit& b : SYS_ERR_BITS) {
    known |= b.bit;
    if (word & b.bit) bits.push_back(b.text);
  }
  if (word & ~known) {
    char other[16];
    std::snprintf(other, sizeof other, "0x%x", word & ~known);
    bits.push_back(std::string("other bits ") + other);
  }
  return {{"value", hex}, {"bits", bits}, {"failures", info.value("sys_err_save", 0)}};
}

std::string entry_line(const ordered_json& e) {
  std::ostringstream o;
  o << "  #" << e["index"].get<size_t>();
  if (e.contains("port")) {
    if (e["port"].is_string()) o << " can";
    else o << " port " << e["port"].get<int>();
  } else {
    o << " type " << e["module_type"].get<int>();
  }
  o << " unit " << e["unit"].get<int>() << " function " << e["function"].get<int>() << ": ";
  const ordered_json& h = e["health"];
  if (h.contains("never_polled")) {
    o << "never polled: " << h["never_polled"].get<std::string>();
  } else {
    o << "last good poll " << (h["last_good"].is_null() ? std::string("never") : h["last_good"].get<std::string>());
    o << ", last poll " << h["last_poll"].get<std::string>();
  }
  o << ", failures " << h["failures"].get<int>();
  return o.str();
}

std::string flat(const ordered_json& j) {
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!out.empty()) out += " ";
    out += it.key() + "=" + (it->is_string() ? it->get<std::string>() : it->dump());
  }
  return out;
}

}  // namespace

ordered_json status_get(Device& d) {
  const ordered_json in = info(d);
  const StatusBlock s = read_status(d);
  const Bytes modules = d.read_block(2, TABLE_SIZE);
  const Bytes extra = d.read_block(226, TABLE_SIZE);
  ordered_json j = ordered_json::object();
  j["identity"] = in["identity"];
  j["clock"] = in["clock"];
  j["uptime_s"] = s.uptime_ms / 1000.0;
  j["error_word"] = error_word(s.sys_err, in);
  j["serial"] = serial_json(s);
  j["ethernet"] = net_json(s);
  j["modules"] = entries(modules, false, s);
  j["extra_modules"] = entries(extra, true, s);
  return j;
}

std::string status_text(const ordered_json& j) {
  std::ostringstream o;
  o << "Identity:";
  for (const auto& l : j["identity"])
    if (!l.get<std::string>().empty()) o << "\n  " << l.get<std::string>();
  char up[32];
  std::snprintf(up, sizeof up, "%.1f s", j["uptime_s"].get<double>());
  o << "\nClock: " << j["clock"].get<std::string>() << " (up " << up << ")\n";
  const ordered_json& e = j["error_word"];
  o << "Error word: " << e["value"].get<std::string>();
  if (e["bits"].empty()) o << " (no fault)";
  for (const auto& b : e["bits"]) o << "\n  " << b.get<std::string>();
  o << "\n  failures counted: " << e["failures"].get<int>() << "\n";
  o << "Serial ports:\n";
  for (const auto& p : j["serial"]) {
    o << "  " << p["port"].get<int>() << ": " << p["mode"].get<std::string>();
    if (p.contains("settings")) o << ", " << flat(p["settings"]);
    o << "\n";
  }
  o << "Ethernet ports:\n";
  for (const auto& n : j["ethernet"]) {
    o << "  " << n["port"].get<int>() << ": " << (n["present"].get<bool>() ? "" : "(not on this board) ")
      << n["address"].get<std::string>() << " netmask " << n["netmask"].get<std::string>() << " gateway "
      << n["gateway"].get<std::string>() << ", P " << n["P"].get<unsigned>() << "\n";
    const ordered_json& s = n["services"];
    o << "    Modbus UDP and configuration on " << s["modbus_udp"]["port"].get<unsigned>() << ": "
      << (s["modbus_udp"]["open"].get<bool>() ? "open" : "closed") << "\n";
    for (const char* k : {"modbus_tcp", "dnp3_tcp"}) {
      o << "    " << (k[0] == 'm' ? "Modbus TCP on " : "DNP3 TCP on ") << s[k]["port"].get<unsigned>() << ": "
        << (s[k]["listening"].get<bool>() ? "listening" : "closed") << ", " << s[k]["connections"].get<int>()
        << " connection(s) open\n";
    }
    o << "    DNP3 masters online:";
    if (n["dnp3_masters"].empty()) o << " none";
    for (const auto& m : n["dnp3_masters"])
      o << " " << m["master"].get<int>() << " (to outstation " << m["outstation"].get<int>() << ")";
    o << "\n";
  }
  for (const char* t : {"modules", "extra_modules"}) {
    o << (t[0] == 'm' ? "Module table:" : "Extra (CAN) module table:");
    if (j[t].empty()) o << " empty";
    o << "\n";
    for (const auto& m : j[t]) o << entry_line(m) << "\n";
  }
  return o.str();
}

ordered_json modules_with_health(Device& d) {
  const Bytes table = d.read_block(2, TABLE_SIZE);
  ordered_json list = modules_list(table);
  StatusBlock s;
  try {
    s = read_status(d);
  } catch (const DeviceError&) {
    return list;
  }
  const size_t end = end_of(table);
  for (auto& e : list) {
    const size_t i = e.value("index", static_cast<size_t>(STATUS_ENTRIES));
    if (i < STATUS_ENTRIES) e["health"] = health(entry_at(table, i), i, end, false, s);
  }
  return list;
}

}  // namespace rtuctl
