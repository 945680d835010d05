#include "dnp/sdnp_link.h"

#include "map/shared.h"

SdnpNetSen sdnp_net_sen[2][SDNP_TCP_LINKS];

namespace {

void free_record(SdnpNetSen& r) {
  st(r.lab, 0);
  st(r.mst, 0xFFFF);
  st(r.sid, 0);
}

bool port_ok(int net) { return net == 0 || net == 1; }

}  // namespace

int sdnp_route_update(int net, int fd, const uint8_t* chunk, int len) {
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
  if (match) {
    st(match->sid, fd);
    return 1;
  }
  if (!free_rec) return 0;
  st(free_rec->mst, mst);
  st(free_rec->sla, sla);
  st(free_rec->sid, fd);
  st(free_rec->lab, 1);
  return 1;
}

void sdnp_route_forget(int net, int fd) {
  if (!port_ok(net)) return;
  for (SdnpNetSen& r : sdnp_net_sen[net])
    if (ld(r.sid) == fd) free_record(r);
}

void sdnp_route_clear(int net) {
  if (!port_ok(net)) return;
  for (SdnpNetSen& r : sdnp_net_sen[net]) free_record(r);
}

int sdnp_route_find(int net, uint16_t mst, uint16_t sla) {
  if (!port_ok(net)) return -1;
  for (const SdnpNetSen& r : sdnp_net_sen[net]) {
    if (ld(r.mst) != mst || ld(r.sla) != sla) continue;
    return ld(r.lab) ? ld(r.sid) : -1;
  }
  return -1;
}
