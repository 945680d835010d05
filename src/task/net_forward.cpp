#include "task/net_forward.h"

#include <cstring>

#include "common/fc_link.h"

void net_forward_hold(NetForward& f, uint32_t ticket, const uint8_t* frame, uint8_t protocol, uint32_t now_ms) {
  f = NetForward{};
  f.ticket = ticket;
  f.protocol = protocol;
  if (protocol == 1) {
    std::memcpy(f.hdr, frame, sizeof f.hdr);
    f.target = frame[8];
  } else {
    f.target = frame[2];
  }
  f.deadline_ms = now_ms + NET_FORWARD_WAIT_MS;
}

int net_forward_reply(NetForward& f, const FcReply& m, uint8_t* out, int cap) {
  if (!f.ticket || m.ticket != f.ticket) return -1;
  f.ticket = 0;
  if (m.len == FC_REPLY_TAKEN) return -1;
  return net_cfg_link(out, cap, f.hdr, m.data, m.len, f.protocol, f.target);
}

int net_forward_wait_ms(const NetForward& f, uint32_t now_ms) {
  if (!f.ticket) return -1;
  const int32_t left = static_cast<int32_t>(f.deadline_ms - now_ms);
  return left > 0 ? left : 0;
}

bool net_forward_expire(NetForward& f, uint32_t now_ms) {
  if (net_forward_wait_ms(f, now_ms) != 0) return false;
  fc_exchange_close(f.ticket);
  f.ticket = 0;
  return true;
}
