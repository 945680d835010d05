// A network port's forwarded request waiting for its CAN module's reply: what the port
// needs to frame that reply itself, and its deadline. One at a time per port (a newer
// request of the port replaces it); the port's thread owns it and feeds it the messages of
// its reply mailbox, fc_reply_box(port_code(PortId::ethernet(port))).
// Results: lengths, -1 for nothing to send; milliseconds, -1 for no deadline.
#pragma once
#include <cstdint>

#include "drivers/can_driver.h"

inline constexpr int NET_FORWARD_WAIT_MS = 990;

struct NetForward {
  uint32_t ticket = 0;       // 0: nothing waits
  uint8_t protocol = 0;      // 1 TCP, 2 UDP
  uint8_t target = 0;        // the module the request named
  uint8_t hdr[4] = {};       // TCP: the request's transaction and protocol identifiers
  uint32_t deadline_ms = 0;  // monotonic (sdnp_ms_time)
};

// Waits for the reply of exchange ticket, opened at now_ms for frame (TCP: from its MBAP
// header; UDP: the datagram).
void net_forward_hold(NetForward& f, uint32_t ticket, const uint8_t* frame, uint8_t protocol, uint32_t now_ms);
// One message of the port's mailbox. When it ends f's wait with a reply: that reply framed
// for the wire into out (cap bytes) and its length, 0 after a failed exchange or for a
// reply too long (UDP still answers those with an empty datagram). -1 when there is
// nothing to send: another exchange's message, or f's record taken by a newer request
// (which ends the wait too).
int net_forward_reply(NetForward& f, const FcReply& m, uint8_t* out, int cap);
// Milliseconds until f's deadline (0 when due), -1 when nothing waits.
int net_forward_wait_ms(const NetForward& f, uint32_t now_ms);
// Gives the exchange up once its deadline has come; nothing is sent (the tool's own time-out
// applies). true when it did.
bool net_forward_expire(NetForward& f, uint32_t now_ms);
