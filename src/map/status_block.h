// The status block of the configuration service (block 7, read only): what the running
// device knows and its settings do not say. Built fresh for each read; little-endian; read in
// chunks of at most CFG_MAX_DATA bytes by offset. Nothing in it is stored in the parameter
// map or in any file: it starts over with every start of the device.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "map/records.h"

inline constexpr uint8_t STATUS_BLOCK = 7;
inline constexpr int STATUS_ENTRIES = IOM_TABLE_ENTRIES;  // per module table
inline constexpr int STATUS_MASTERS = 10;   // DNP3 routes per Ethernet port

// StatusEntry::flags.
inline constexpr uint8_t HEALTH_ANSWERED = 0x01;  // a good poll since start
inline constexpr uint8_t HEALTH_FAILED = 0x02;    // a failed poll since start
inline constexpr uint8_t HEALTH_QUEUED = 0x04;    // the scan handed it to its port since start
inline constexpr uint8_t HEALTH_INVALID = 0x08;   // the scan holds it back as invalid
inline constexpr uint8_t HEALTH_LAST_FAILED = 0x10;
inline constexpr uint32_t HEALTH_NEVER = 0xFFFFFFFF;  // good_ago_ms: no good poll since start

// StatusSerial::mode.
inline constexpr uint8_t SERIAL_ABSENT = 0, SERIAL_SLAVE = 1, SERIAL_MASTER = 2;

struct StatusEntry {
  uint32_t good_ago_ms;  // since the last good poll, HEALTH_NEVER when none
  uint16_t failures;     // failed polls since start (or since the table was written), saturating
  uint8_t flags;
  uint8_t reserve;
};
static_assert(sizeof(StatusEntry) == 8);

struct StatusSerial {
  uint8_t mode;  // SERIAL_ABSENT when the board has no such port
  uint8_t reserve[3];
  UsartConfig cfg;  // the settings the port's task works with now
};
static_assert(sizeof(StatusSerial) == 20 && offsetof(StatusSerial, cfg) == 4);

struct StatusMaster {
  uint16_t master, outstation;  // DNP3 addresses of a route learnt on a connection
};

struct StatusNet {
  NetConfig cfg;  // in force: the address and P the servers are bound to
  IPConfig mask, gateway;
  uint8_t udp_open;          // Modbus UDP and configuration on P
  uint8_t modbus_listening;  // Modbus TCP on P + 2
  uint8_t dnp_listening;     // DNP3 TCP on P + 5
  uint8_t present;
  uint8_t modbus_links, dnp_links, masters, reserve;
  StatusMaster master[STATUS_MASTERS];
};
static_assert(sizeof(StatusNet) == 72 && offsetof(StatusNet, udp_open) == 24 && offsetof(StatusNet, master) == 32);

struct StatusBlock {
  uint32_t uptime_ms;
  uint16_t module_end;  // entries before the module table's end marker, as the scan last found
  uint16_t extra_end;   // the same for the extra (CAN) table
  uint8_t can_present;
  uint8_t reserve[3];
  uint32_t sys_err;  // the whole error word
  StatusSerial serial[4];
  StatusNet net[2];
  StatusEntry modules[STATUS_ENTRIES];
  StatusEntry extra[STATUS_ENTRIES];
};
static_assert(std::endian::native == std::endian::little);
static_assert(offsetof(StatusBlock, serial) == 16 && offsetof(StatusBlock, net) == 96 &&
              offsetof(StatusBlock, modules) == 240 && offsetof(StatusBlock, extra) == 1264 &&
              sizeof(StatusBlock) == 2288);
