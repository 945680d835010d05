// Consistency between the DNP3 channel's carrier and the ports' protocol codes, and the
// PID working values put back into their registers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/cfg_data.h"
#include "dnp/sdnp_mailbox.h"
#include "map/register_image.h"
#include "map/para_map.h"
#include "map/port_id.h"
#include "map/shared.h"
#include "platform/file_store.h"
#include "platform/paths.h"
#include "platform/trace.h"

static constexpr uint8_t PROTO_DNP3 = 3;

void cfg_dnp_from_dnp() {
  SysPara* s = SYS_PARA_ADDR;
  // The port tasks read the protocol codes while this runs: stores through st().
  for (auto& u : s->us) st(u.protocol, 1);
  st(s->net[0].protocol, 0);
  st(s->net[1].protocol, 0);
  const PortId carrier = port_of_code(ld(SDNP_CHNL0_ADDR->port));
  if (carrier.is(PortKind::Ethernet)) st(s->net[carrier.index].protocol, PROTO_DNP3);
  else if (carrier.is(PortKind::Serial)) st(s->us[carrier.index].protocol, PROTO_DNP3);
  const SysPara copy = shared_copy_out(*s);
  platform::file_patch_reported(platform::path(SYS_PARA_FILE), &copy, sizeof(SysPara), 0,
                                "cfg_dnp_from_dnp  open SYS_PARA_FILE error.\r\n", "cfg_dnp_from_dnp write SYS_PARA_FILE");
}

void cfg_dnp_from_sys() {
  const SysPara* s = SYS_PARA_ADDR;
  // The first port that says DNP3, serial ports before Ethernet ports.
  PortId carrier;
  for (int i = 0; i < 3 && !carrier.valid(); ++i)
    if (ld(s->us[i].protocol) == PROTO_DNP3) carrier = PortId::serial(i + 1);
  for (int i = 0; i < ETH_PORTS && !carrier.valid(); ++i)
    if (ld(s->net[i].protocol) == PROTO_DNP3) carrier = PortId::ethernet(i);
  uint8_t port = port_code(carrier);
  // The DNP3 task reads the carrier port while this runs, and looks again when told.
  st(SDNP_CHNL0_ADDR->port, port);
  sdnp_post(SdnpMsg::CarrierChanged);
  platform::file_patch_reported(platform::path(SDNP_CHNL0_FILE), &port, 1, 0,
                                "cfg_dnp_from_sys open SDNP_CHNL0_FILE error.\r\n", "cfg_dnp_from_sys write SDNP_CHNL0_FILE");
}

// Low 16 bits of the value as an integer; a value that is no number at all gives 0
// rather than undefined behaviour.
static u_short low16(float v) {
  if (!(v > -9.2e18f && v < 9.2e18f)) return 0;
  return static_cast<u_short>(static_cast<long long>(v));
}

void pid_fill_data() {
  for (int n = 0; n < PID_LOOPS; ++n) {
    // The PID loops run and store their records meanwhile: copies through the shared helpers.
    const PIDAdrConfig a = shared_copy_out(PID_PARA_ADDR->adr[n]);
    const PIDConfig v = shared_copy_out(PID_PARA_ADDR->value[n]);
    if (a.enable == 0) continue;
    write_reg_n(a.Tt_adr, v.Tt);
    write_reg_n(a.Sp_adr, low16(v.Sp));
    write_reg_f(a.Kp_adr, v.Kp, 0);
    write_reg_f(a.Ti_adr, v.Ti, 0);
    write_reg_f(a.Td_adr, v.Td, 0);
    write_reg_n(a.Er_adr, low16(v.Er));
    write_reg_n(a.Umax_adr, low16(v.Umax));
    write_reg_n(a.Umin_adr, low16(v.Umin));
    write_reg_n(a.St_adr, v.St);
  }
}
