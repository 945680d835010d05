// Which connection each DNP3 master speaks on: the routing table of the two Ethernet
// ports, written by their TCP link tasks, read by the target adapter to send and cleared
// by the DNP3 task at re-configuration. Fields are shared words (ld/st).
#pragma once
#include <cstdint>

inline constexpr int SDNP_TCP_LINKS = 10;

struct SdnpNetSen {
  uint8_t lab;   // 0 free, 1 in use
  uint8_t revers;
  uint16_t mst;  // master's address; 0xFFFF when free
  uint16_t sla;  // outstation address the master spoke to
  uint8_t fresh;  // 1 from a move to a new socket until the DNP3 task takes it
  int sid;       // socket the master last sent on; 0 when free
};

extern SdnpNetSen sdnp_net_sen[2][SDNP_TCP_LINKS];

// Learns from a chunk read on socket fd of Ethernet port net (0, 1). A chunk too short
// to carry a link header's addresses changes nothing. 1 when a record was set, else 0.
int sdnp_route_update(int net, int fd, const uint8_t* chunk, int len);
// Frees every record of the port that names socket fd (the connection closed).
void sdnp_route_forget(int net, int fd);
// Frees every record of the port.
void sdnp_route_clear(int net);
// The socket to reach master mst as outstation sla on the port, or -1.
int sdnp_route_find(int net, uint16_t mst, uint16_t sla);
// 1 once after master mst's route to outstation sla was learnt on a new socket, else 0.
int sdnp_route_take_fresh(int net, uint16_t mst, uint16_t sla);

// Tells the stack its serial carrier (re)opened or closed. A TCP connection is no carrier
// of the whole channel: its master is told apart by its route. Any thread; a no-op until
// the channel is open.
void sdnp_carrier(bool open);
