// Ethernet ports 0 and 1: settings records and interface configuration.
// Results: the interface requests give 1 or -1 with errno intact; the sockets a descriptor
// or -1.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"

// Settings in force: the records as last applied to the interfaces.
extern NetConfig net0_cfg_old, net1_cfg_old;
extern IPConfig net0_mask_old, net0_gw_old, net1_mask_old, net1_gw_old;

// Copies port p's records from the system parameter block into the settings in force.
void net_refresh_in_force(int p);
// Port p's network record in force (p 0 or 1), as the main loop last refreshed it; its
// station byte alone.
NetConfig net_in_force(int p);
uint8_t net_station_in_force(int p);

struct sockaddr_in;

// "eth%d" with n - 1 for port number n (1 or 2); 1, or 0 for n < 1 or no name buffer.
int make_net_dev(int n, char* name);
// Interface requests; 1 or -1.
int config_ip(const char* name, const IPConfig* ip);
int config_mask(const char* name, const IPConfig* mask);
int config_gw(const char* name, const IPConfig* gw, const IPConfig* ip);
// Source-based policy routing for both ports; always 1.
int config_route(const char* name0, const IPConfig* ip0, const IPConfig* gw0, const char* name1, const IPConfig* ip1,
                 const IPConfig* gw1);
// Change bits of port p against the settings in force: 0x1 address, 0x2 netmask,
// 0x4 gateway, 0x8 port number.
uint16_t IsNetCfgChange(int p);
void ChangeNetConfig(int p);
// The configured address of port p (may be newer than the one in force).
void read_net_ip(int p, IPConfig* out);
// Bound sockets, -1 on failure: TCP with address reuse (the caller listens), and UDP.
int create_socket(const struct sockaddr_in* addr);
int create_udp_socket(const struct sockaddr_in* addr);
// O_NONBLOCK on fd; 0, or -1 with errno.
int fd_set_nonblock(int fd);
// TCP keep-alive on a connection (probes after 60 s idle, every 5 s, 3 of them), so that a
// dead peer gives up its slot; 0, or -1 with errno.
int fd_set_keepalive(int fd);
// The shell command texts of config_route, in order (for tests).
int net_route_commands(const IPConfig* ip0, const IPConfig* gw0, const IPConfig* ip1, const IPConfig* gw1,
                       const char* name0, const char* name1, char out[][128], int max);
