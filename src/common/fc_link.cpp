#include "common/fc_link.h"

#include <algorithm>
#include <cstring>

#include "common/modbus_frame.h"
#include "common/modbus_slave.h"
#include "map/port_id.h"

int fc_next_segment(int len, int sent, int cap) {
  if (sent < 0) return 0;
  return std::clamp(std::min(len, cap) - sent, 0, 8);
}

int fc_pass_request(const uint8_t* in, uint16_t received, uint16_t recv_num, uint8_t src_port,
                    uint8_t net_protocol, uint8_t* out, int cap) {
  const uint8_t* frame = in;
  int n = recv_num;
  if (port_of_code(src_port).is(PortKind::Ethernet) && net_protocol == 1) {
    if (received < 14) return 0;
    frame = in + 6;
    n = (in[10] == 0 || in[10] == 1) ? 8 : 8 + in[13];
    if (n > received - 6) return 0;  // announced more data than came in
  } else if (n > received) {
    return 0;
  }
  if (n < 2 || n > cap) return 0;
  std::memcpy(out, frame, n);
  out[0] = out[1];
  return n;
}

namespace {

// The reply of L bytes (CRC included) with id put at byte at and its CRC made anew.
int restamp(uint8_t* out, int cap, const uint8_t* reply, int L, int at, uint8_t id) {
  if (L > cap) return 0;
  std::memcpy(out, reply, L);
  out[at] = id;
  put_be16(out + L - 2, CRC16(out, static_cast<u_short>(L - 2)));
  return L;
}

}  // namespace

int net_cfg_link(uint8_t* out, int cap, const uint8_t* req_hdr, const uint8_t* reply, int L, uint8_t net_protocol,
                 uint8_t salve_id) {
  if (L < 3) return 0;
  if (net_protocol == 1) {
    // Modbus TCP: the reply without its CRC behind the request's header, in the module's name.
    if (6 + L > cap) return 0;
    int n = mbap_put_answer(out, 0, req_hdr, reply, static_cast<uint16_t>(L - 2));
    out[6] = salve_id;
    return n;
  }
  return restamp(out, cap, reply, L, 2, salve_id);
}

int us_cfg_link(uint8_t* out, int cap, const uint8_t* reply, int L, uint8_t salve_id) {
  if (L < 3) return 0;
  return restamp(out, cap, reply, L, 0, salve_id);
}
