// Ethernet ports: the settings in force.
#include "drivers/net_driver.h"

#include "init/init.h"

NetConfig net0_cfg_old, net1_cfg_old;
IPConfig net0_mask_old, net0_gw_old, net1_mask_old, net1_gw_old;

void net_refresh_in_force(int p) {
  const SysPara* s = SYS_PARA_ADDR;
  if (p == 0) {
    net0_cfg_old = s->net[0];
    net0_mask_old = s->net0_mask;
    net0_gw_old = s->net0_gw;
  } else {
    net1_cfg_old = s->net[1];
    net1_mask_old = s->net1_mask;
    net1_gw_old = s->net1_gw;
  }
}
