// The calls the firmware makes into the outstation stack, in the order it makes them.
#pragma once
#include "dnp3/types.h"

void dnptimer_initialize();
DNPAPPL* dnpappl_initApplication();

void dnpchnl_initConfig(DNPCHNL_CONFIG* chnl, DNPTPRT_CONFIG* tprt, DNPLINK_CONFIG* link,
                        DNPPHYS_CONFIG* phys);
// ioContext is handed back unchanged to every dnptarg_* call. Returns nullptr on failure.
DNPCHNL* dnpchnl_openChannel(DNPAPPL* appl, const DNPCHNL_CONFIG* chnl, const DNPTPRT_CONFIG* tprt,
                             const DNPLINK_CONFIG* link, const DNPPHYS_CONFIG* phys,
                             void* ioContext, const DNPTARG_CONFIG* targ);
bool dnpchnl_closeChannel(DNPCHNL* channel);
bool dnpchnl_getChannelConfig(DNPCHNL* channel, DNPCHNL_CONFIG* chnl, DNPTPRT_CONFIG* tprt,
                              DNPLINK_CONFIG* link, DNPPHYS_CONFIG* phys);
bool dnpchnl_setChannelConfig(DNPCHNL* channel, const DNPCHNL_CONFIG* chnl,
                              const DNPTPRT_CONFIG* tprt, const DNPLINK_CONFIG* link,
                              const DNPPHYS_CONFIG* phys);
bool dnpchnl_modifyPhys(DNPCHNL* channel, const DNPPHYS_CONFIG* phys, uint32_t mask);
bool dnpchnl_modifyLink(DNPCHNL* channel, const DNPLINK_CONFIG* link, uint32_t mask);

void sdnpsesn_initConfig(SDNPSESN_CONFIG* config);
// userHandle goes to sdnpdata_init; sessionIndex (0-3) is kept for sdnpsesn_getSessionIndex.
SDNPSESN* sdnpsesn_openSession(DNPCHNL* channel, const SDNPSESN_CONFIG* config, void* userHandle,
                               uint8_t channelNumber, uint8_t sessionIndex);
bool sdnpsesn_closeSession(SDNPSESN* session);
uint8_t sdnpsesn_getSessionIndex(const SDNPSESN* session);
void* sdnpsesn_getUserHandle(const SDNPSESN* session);

// The single polled timer behind dnptarg_startTimer: the target adapter may forward to it.
void dnppltmr_startTimer(uint32_t msTimeout, DNPTARG_TIMER_CALLBACK callback, void* param);
void dnppltmr_cancelTimer();
void dnppltmr_checkTimer();

void dnpappl_checkForInput(DNPAPPL* appl);
// Milliseconds until the stack must next be driven (dnppltmr_checkTimer, then
// dnpappl_checkForInput), 0 when now, -1 when not before new input or a call into it. Counts
// the polled timer, stale partial frames, keep-alive probes and unsolicited responses waiting
// for their delay; asked after a pass, so what is due is what that pass could not do yet.
int32_t dnpappl_msUntilNext(DNPAPPL* appl);

// Current calendar time through the target.
void dnpdtime_getDateTime(DNPDTIME* out);
// Conversions between calendar time and milliseconds since 1970-01-01 UTC.
uint64_t dnpdtime_dateTimeToMSSince70(const DNPDTIME* t);
void dnpdtime_msSince70ToDateTime(DNPDTIME* out, uint64_t ms);

// Size in bytes of the session's device profile document as it would be served now.
uint32_t sdnpxml2_saveDatabaseGetSize(SDNPSESN* session);
