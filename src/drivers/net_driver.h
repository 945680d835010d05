// Ethernet ports 0 and 1: settings records and interface configuration.
#pragma once
#include <cstddef>
#include <cstdint>

struct NetConfig {
  uint8_t net_id[6];
  uint8_t net_ip[4];
  uint8_t net_port[2];  // base port, high byte first
  uint8_t station;
  uint8_t protocol;
  uint8_t reserve[2];
};
static_assert(sizeof(NetConfig) == 16);
static_assert(offsetof(NetConfig, net_ip) == 6 && offsetof(NetConfig, net_port) == 10 &&
              offsetof(NetConfig, station) == 12 && offsetof(NetConfig, protocol) == 13);

struct IPConfig {
  uint8_t net_ip[4];
};
static_assert(sizeof(IPConfig) == 4);

// Settings in force: the records as last applied to the interfaces.
extern NetConfig net0_cfg_old, net1_cfg_old;
extern IPConfig net0_mask_old, net0_gw_old, net1_mask_old, net1_gw_old;

// Copies port p's records from the system parameter block into the settings in force.
void net_refresh_in_force(int p);
