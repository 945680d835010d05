// The DNP3 task: opens the one channel and the configured sessions from the stored blocks,
// drives the stack, and applies new DNP3 settings without a restart.
#pragma once
#include <cstdint>

#include "dnp/sdnp_mailbox.h"
#include "dnp3/stack.h"
#include "map/records.h"

void* sdnp_task(void* arg);
void sdnp_init();
// One pass of the task loop: every message waiting in the mailbox, then the stack.
void sdnp_pass();
// What one message asks for (sdnp_pass takes them; exposed for tests).
void sdnp_handle(SdnpMsg m);
// Re-configuration as on SdnpMsg::ChannelReplaced (exposed for tests).
void sdnp_reconfigure();
// How long the loop may sleep after a pass: ms until the stack's nearest deadline, -1 none.
int sdnp_wait_ms();

void my_dnplink_initConfig(DNPLINK_CONFIG* link, const SdnpChnlCfg* c);
void my_sdnpsesn_initConfig(SDNPSESN_CONFIG* cfg, uint16_t slaver_station, const SdnpSensCfg* s);

extern DNPAPPL* pApplContext;
extern DNPCHNL* pSclChannel0;
extern bool IsOpenChannel;
extern SDNPSESN* pSession[4];
