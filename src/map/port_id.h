// One name for a port of the board, and its code in each numbering the firmware stores or
// passes. A port is its kind and its 0-based index within that kind: serial ports 1..4
// (ttyS1..ttyS4) are Serial 0..3, Ethernet ports 0 and 1 (eth0, eth1) are Ethernet 0 and 1,
// the CAN port is Can 0; serial(), ethernet() and can() build them. A code that names no
// port gives PortId{} (kind None); a port without a code in a numbering gives that
// numbering's "none": 0, or -1 for a queue slot.
#pragma once
#include <cstdint>

enum class PortKind : uint8_t { None, Serial, Ethernet, Can };

inline constexpr int SERIAL_PORTS = 4;
inline constexpr int ETH_PORTS = 2;

struct PortId {
  PortKind kind = PortKind::None;
  uint8_t index = 0;

  // Serial port n = 1..4, as the serial driver and the serial tasks number them.
  static constexpr PortId serial(int n) {
    return n >= 1 && n <= SERIAL_PORTS ? PortId{PortKind::Serial, static_cast<uint8_t>(n - 1)} : PortId{};
  }
  // Ethernet port n = 0, 1.
  static constexpr PortId ethernet(int n) {
    return n >= 0 && n < ETH_PORTS ? PortId{PortKind::Ethernet, static_cast<uint8_t>(n)} : PortId{};
  }
  static constexpr PortId can() { return {PortKind::Can, 0}; }

  constexpr bool valid() const { return kind != PortKind::None; }
  constexpr bool is(PortKind k) const { return kind == k; }
  // Serial port number 1..4; 0 for another kind.
  constexpr int serial_no() const { return kind == PortKind::Serial ? index + 1 : 0; }
  // Ethernet port number 0, 1; -1 for another kind.
  constexpr int eth_no() const { return kind == PortKind::Ethernet ? index : -1; }

  constexpr bool operator==(const PortId&) const = default;
};

// The DNP3 channel's carrier (SdnpChnlCfg::port) and a CAN pass-through request's origin
// (src_port) share one code: 0 none, 1, 2 Ethernet ports 0, 1; 3, 4, 5 serial ports 1, 2, 3.
constexpr PortId port_of_code(unsigned code) {
  if (code >= 1 && code <= 2) return PortId::ethernet(static_cast<int>(code) - 1);
  if (code >= 3 && code <= 5) return PortId::serial(static_cast<int>(code) - 2);
  return {};
}
// 0 for serial port 4 and the CAN port: neither carries the channel nor forwards.
constexpr uint8_t port_code(PortId p) {
  if (p.is(PortKind::Ethernet)) return static_cast<uint8_t>(p.index + 1);
  if (p.is(PortKind::Serial) && p.index < 3) return static_cast<uint8_t>(p.index + 3);
  return 0;
}

// module_type of a module-table entry: 160, 161, 162 serial ports 1, 2, 3; 144, and 184 in
// the extra table, the CAN port. A trigger entry (16) belongs to the port whose trigger
// entry it is, not to its type; every other type names no port.
constexpr PortId port_of_module_type(unsigned type) {
  if (type >= 160 && type <= 162) return PortId::serial(static_cast<int>(type) - 159);
  if (type == 144 || type == 184) return PortId::can();
  return {};
}
// The module table's type (144 for the CAN port); 0 for a port without module entries.
constexpr uint8_t module_type_of(PortId p) {
  if (p.is(PortKind::Serial) && p.index < 3) return static_cast<uint8_t>(160 + p.index);
  if (p.is(PortKind::Can)) return 144;
  return 0;
}

// Transfer queue slot (module_addr[]): 0, 1, 2 serial ports 1, 2, 3; 5, 6 Ethernet ports
// 0, 1; 7 the CAN port. Slots 3 and 4 (unused) and 8 (reserved) belong to no port.
constexpr PortId port_of_queue_slot(int slot) {
  if (slot >= 0 && slot <= 2) return PortId::serial(slot + 1);
  if (slot == 5 || slot == 6) return PortId::ethernet(slot - 5);
  if (slot == 7) return PortId::can();
  return {};
}
// -1 for serial port 4, which has no queue.
constexpr int queue_slot(PortId p) {
  if (p.is(PortKind::Serial) && p.index < 3) return p.index;
  if (p.is(PortKind::Ethernet)) return 5 + p.index;
  if (p.is(PortKind::Can)) return 7;
  return -1;
}
