// Consistency between the DNP3 channel's carrier and the ports' protocol codes, and the
// PID working values put back into their registers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/cfg_data.h"
#include "map/register_image.h"
#include "map/para_map.h"
#include "platform/paths.h"
#include "platform/trace.h"

static constexpr uint8_t PROTO_DNP3 = 3;

void cfg_dnp_from_dnp() {
  SysPara* s = SYS_PARA_ADDR;
  for (auto& u : s->us) u.protocol = 1;
  s->net[0].protocol = 0;
  s->net[1].protocol = 0;
  switch (SDNP_CHNL0_ADDR->port) {
    case 1: s->net[0].protocol = PROTO_DNP3; break;
    case 2: s->net[1].protocol = PROTO_DNP3; break;
    case 3: s->us[0].protocol = PROTO_DNP3; break;
    case 4: s->us[1].protocol = PROTO_DNP3; break;
    case 5: s->us[2].protocol = PROTO_DNP3; break;
    default: break;
  }
  int fd = open(platform::path(SYS_PARA_FILE).c_str(), O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "cfg_dnp_from_dnp  open SYS_PARA_FILE error.\r\n");
    return;
  }
  if (ssize_t w = pwrite(fd, s, sizeof(SysPara), 0); w != static_cast<ssize_t>(sizeof(SysPara)))
    report_io_error("cfg_dnp_from_dnp write SYS_PARA_FILE", w);
  close(fd);
}

void cfg_dnp_from_sys() {
  const SysPara* s = SYS_PARA_ADDR;
  uint8_t port = 0;
  if (s->us[0].protocol == PROTO_DNP3) port = 3;
  else if (s->us[1].protocol == PROTO_DNP3) port = 4;
  else if (s->us[2].protocol == PROTO_DNP3) port = 5;
  else if (s->net[0].protocol == PROTO_DNP3) port = 1;
  else if (s->net[1].protocol == PROTO_DNP3) port = 2;
  SDNP_CHNL0_ADDR->port = port;
  int fd = open(platform::path(SDNP_CHNL0_FILE).c_str(), O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "cfg_dnp_from_sys open SDNP_CHNL0_FILE error.\r\n");
    return;
  }
  if (ssize_t w = pwrite(fd, &port, 1, 0); w != 1) report_io_error("cfg_dnp_from_sys write SDNP_CHNL0_FILE", w);
  close(fd);
}

// Low 16 bits of the value as an integer; a value that is no number at all gives 0
// rather than undefined behaviour.
static u_short low16(float v) {
  if (!(v > -9.2e18f && v < 9.2e18f)) return 0;
  return static_cast<u_short>(static_cast<long long>(v));
}

void pid_fill_data() {
  for (int n = 0; n < PID_LOOPS; ++n) {
    const PIDAdrConfig& a = PID_PARA_ADDR->adr[n];
    const PIDConfig& v = PID_PARA_ADDR->value[n];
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
