// The DNP3 TCP link task of one Ethernet port.
#pragma once
#include "dnp/sdnp_link.h"

// Connection slots per port; a value below 1 is a free slot.
extern int sdnp_tcp_link_fd[2][SDNP_TCP_LINKS];

// Thread body; arg is the Ethernet port (0 or 1). Runs forever.
void* sdnp_tcp_task(void* arg);
