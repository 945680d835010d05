// Which connection each DNP3 master speaks on: the routing table of the two Ethernet
// ports, written by their TCP servers, read by the target adapter to send and cleared
// by the DNP3 task at re-configuration. Fields are shared words (ld/st).
//
// A connection is named by its server's link id (slot and generation, always > 0), never
// by its descriptor: an id is not given again when its connection closes, so a frame for
// a closed connection cannot reach the one that took its slot or its descriptor number.
#pragma once
#include <cstdint>

inline constexpr int SDNP_TCP_LINKS = 10;
// The longest DNP3 link frame: header, 250 bytes of user data and their CRCs.
inline constexpr int SDNP_LINK_FRAME_MAX = 292;

struct SdnpNetSen {
  uint8_t lab;   // 0 free, 1 in use
  uint8_t revers;
  uint16_t mst;  // master's address; 0xFFFF when free
  uint16_t sla;  // outstation address the master spoke to
  uint8_t fresh;  // 1 from a move to a new connection until the DNP3 task takes it
  int link;      // link id of the connection the master last sent on; 0 when free
};

// Learns from a chunk read on connection `link` of Ethernet port net (0, 1). A chunk too
// short to carry a link header's addresses changes nothing. 1 when a record was set, else 0.
int sdnp_route_update(int net, int link, const uint8_t* chunk, int len);
// Frees every record of the port that names connection `link` (it is about to close).
void sdnp_route_forget(int net, int link);
// Frees every record of the port.
void sdnp_route_clear(int net);
// The link id to reach master mst as outstation sla on the port, or -1.
int sdnp_route_find(int net, uint16_t mst, uint16_t sla);
// 1 once after master mst's route to outstation sla was learnt on a new connection, else 0.
int sdnp_route_take_fresh(int net, uint16_t mst, uint16_t sla);

// The masters with a route on the port now, at most max of them into mst and sla; the count.
int sdnp_route_masters(int net, uint16_t* mst, uint16_t* sla, int max);

// Sends one link frame (n <= SDNP_LINK_FRAME_MAX) on connection `link` of port net through
// the TCP server that owns the connection, while the link id is current (a stale id loses
// the frame); more: further frames of the same fragment follow at once. false when no server
// is registered or the server could not be asked to close a broken connection.
using SdnpTcpSend = bool (*)(int net, int link, const uint8_t* frame, uint16_t n, bool more);
// Registered by the TCP servers (task floor) before they accept connections.
void sdnp_set_tcp_send(SdnpTcpSend send);
bool sdnp_tcp_send(int net, int link, const uint8_t* frame, uint16_t n, bool more);

// Tells the stack its serial carrier (re)opened or closed. A TCP connection is no carrier
// of the whole channel: its master is told apart by its route. Any thread; a no-op until
// the channel is open.
void sdnp_carrier(bool open);
