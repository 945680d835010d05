#include "dnp/sdnp_link.h"

#include <atomic>

#include "map/shared.h"

namespace {

SdnpNetSen sdnp_net_sen[2][SDNP_TCP_LINKS];

std::atomic<SdnpTcpSend> g_tcp_send{nullptr};

void free_record(SdnpNetSen& r) {
  st(r.lab, 0);
  st(r.mst, 0xFFFF);
  st(r.link, 0);
  st(r.fresh, 0);
}

bool port_ok(int net) { return net == 0 || net == 1; }

}  // namespace

int sdnp_route_update(int net, int link, const uint8_t* chunk, int len) {
  // Header: 05 64 length control destination(2) source(2), addresses low byte first.
  if (!port_ok(net) || !chunk || len < 8) return 0;
  const uint16_t sla = static_cast<uint16_t>(chunk[4] | chunk[5] << 8);
  const uint16_t mst = static_cast<uint16_t>(chunk[6] | chunk[7] << 8);
  SdnpNetSen* free_rec = nullptr;
  SdnpNetSen* match = nullptr;
  for (SdnpNetSen& r : sdnp_net_sen[net]) {
    if (!ld(r.lab)) free_rec = &r;
    else if (ld(r.mst) == mst && ld(r.sla) == sla) match = &r;
  }
  // Set before the chunk reaches the ring, so the DNP3 task sees it with the frame.
  if (match) {
    if (ld(match->link) != link) st(match->fresh, 1);
    st(match->link, link);
    return 1;
  }
  if (!free_rec) return 0;
  st(free_rec->mst, mst);
  st(free_rec->sla, sla);
  st(free_rec->link, link);
  st(free_rec->fresh, 1);
  st(free_rec->lab, 1);
  return 1;
}

void sdnp_route_forget(int net, int link) {
  if (!port_ok(net)) return;
  for (SdnpNetSen& r : sdnp_net_sen[net])
    if (ld(r.link) == link) free_record(r);
}

void sdnp_route_clear(int net) {
  if (!port_ok(net)) return;
  for (SdnpNetSen& r : sdnp_net_sen[net]) free_record(r);
}

int sdnp_route_masters(int net, uint16_t* mst, uint16_t* sla, int max) {
  if (!port_ok(net)) return 0;
  int n = 0;
  for (const SdnpNetSen& r : sdnp_net_sen[net]) {
    if (n >= max || !ld(r.lab)) continue;
    mst[n] = ld(r.mst);
    sla[n] = ld(r.sla);
    ++n;
  }
  return n;
}

int sdnp_route_find(int net, uint16_t mst, uint16_t sla) {
  if (!port_ok(net)) return -1;
  for (const SdnpNetSen& r : sdnp_net_sen[net]) {
    if (ld(r.mst) != mst || ld(r.sla) != sla) continue;
    return ld(r.lab) ? ld(r.link) : -1;
  }
  return -1;
}

int sdnp_route_take_fresh(int net, uint16_t mst, uint16_t sla) {
  if (!port_ok(net)) return 0;
  for (SdnpNetSen& r : sdnp_net_sen[net]) {
    if (!ld(r.lab) || ld(r.mst) != mst || ld(r.sla) != sla) continue;
    // Reading and clearing in one step keeps a mark set in between from being lost.
    return std::atomic_ref<uint8_t>(r.fresh).exchange(0, std::memory_order_relaxed);
  }
  return 0;
}

void sdnp_set_tcp_send(SdnpTcpSend send) { g_tcp_send.store(send, std::memory_order_release); }

bool sdnp_tcp_send(int net, int link, const uint8_t* frame, uint16_t n, bool more) {
  SdnpTcpSend send = g_tcp_send.load(std::memory_order_acquire);
  if (!send || !port_ok(net) || link <= 0 || n > SDNP_LINK_FRAME_MAX) return false;
  return send(net, link, frame, n, more);
}
