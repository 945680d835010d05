/*
 * Fills the stored channel block and point table with factory defaults, with identity texts cut to
 * their fields and a file password taken from the environment or the build.
 */
#include "dnp/sdnp_cfg.h"

#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "map/para_map.h"

const char* sdnp_factory_password() {
  const char* p = std::getenv("RTU_DNP_FACTORY_PASSWORD");
  // A variable that is set but empty counts as unset.
  return p && *p ? p : RTU_DNP_FACTORY_PASSWORD;
}

static void put_text(char* dst, size_t n, const char* src) {
  // Clearing first and copying n - 1 bytes at most keeps the last byte NUL.
  std::memset(dst, 0, n);
  std::strncpy(dst, src, n - 1);
}

void sdnp_chnl_init() {
  SdnpChnlCfg* c = SDNP_CHNL0_ADDR;
  c->port = 0;
  c->channelResponseTimeout = 10000;
  c->slaver_station = 0;
  c->confirmMode = 0;
  c->maxRetries = 3;
  c->confirmTimeout = 2000;
  // 0xFFFF, not 0, since 0 is a valid DNP3 address.
  for (auto& s : c->sesn_para) s.master_station = 0xFFFF;
  put_text(c->OTHER.LocationName, sizeof c->OTHER.LocationName, "location001");
  put_text(c->OTHER.OutStationName, sizeof c->OTHER.OutStationName, "abc");
  put_text(c->OTHER.OutStationID, sizeof c->OTHER.OutStationID, "12345678");
  put_text(c->OTHER.UserName, sizeof c->OTHER.UserName, "admin");
  put_text(c->OTHER.PassWord, sizeof c->OTHER.PassWord, sdnp_factory_password());
  c->OTHER.AuthenticationKey = 0;
}

void sdnp_db_init() {
  for (int i = 0; i < SDNP_DB_ENTRIES; ++i) {
    SdnpDbCfg& e = SDNP_DB_ADDR[i];
    e.modbus_reg = 0;
    e.data_type = 0;
    e.swap_type = 0;
    e.event_class = 0;
    e.frz_val_changed = 0;
  }
}
