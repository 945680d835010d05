// Stored DNP3 configuration: channel block with its sessions and identity, point table.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"

void sdnp_chnl_init();
void sdnp_db_init();
// The factory file-access password of the identity block: RTU_DNP_FACTORY_PASSWORD at
// start-up, else the build's provisioning value.
const char* sdnp_factory_password();
