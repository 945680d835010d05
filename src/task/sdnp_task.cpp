// The DNP3 task, the only caller of the stack: start-up, the loop that sleeps until received
// bytes, a message in its mailbox or the stack's nearest deadline, and re-configuration on
// the configuration service's messages.
#include "task/sdnp_task.h"

#include <cstring>

#include "common/cfg_data.h"
#include "common/modbus_slave.h"
#include "dnp/sdnp_attr.h"
#include "dnp3/dnptarg.h"
#include "dnp/sdnp_hooks.h"
#include "dnp/sdnp_link.h"
#include "dnp/sdnp_mailbox.h"
#include "dnp/sdnp_ring.h"
#include "drivers/io_driver.h"
#include "drivers/usart_driver.h"
#include "map/para_map.h"
#include "map/port_id.h"
#include "map/shared.h"

// Turns the stored channel record into a running DNP3 outstation: stack application first, then
// one channel, then up to four sessions on it. sdnp_init does this once, and sdnp_pass repeats on
// each loop turn, taking requests before it runs the stack's timers and input. The record is read
// afresh whenever a configuration is built, so new settings reach the stack only through
// sdnp_reconfigure. The channel and session pointers below are shared by all these steps, and a
// session can be opened only after its channel.
DNPAPPL* pApplContext = nullptr;
DNPCHNL* pSclChannel0 = nullptr;
bool IsOpenChannel = false;
// A null entry is a slot open_sessions may fill; it leaves a non-null one alone, so a closed
// session must be nulled first.
SDNPSESN* pSession[4] = {};

namespace {

// Kept at file scope because sdnp_reconfigure reads the live channel settings back into the first
// four. targConfig is filled once in sdnp_init, before any channel opens.
DNPCHNL_CONFIG DNPConfig;
DNPTPRT_CONFIG tprtConfig;
DNPLINK_CONFIG linkConfig0;
DNPPHYS_CONFIG physConfig;
DNPTARG_CONFIG targConfig;
SDNPSESN_CONFIG sesnConfig0[4];

// The serial carrier last told to the stack: port and descriptor.
int g_serial_port = 0, g_serial_fd = 0;

SdnpChnlCfg* chnl() { return SDNP_CHNL0_ADDR; }

// A stored mode above 3 would be no valid enumerator, so it falls back to SOE: 2 is passed on as
// 2, 7 becomes SOE.
SDNPSESN_EVENT_MODE mode(uint8_t m) { return m <= 3 ? static_cast<SDNPSESN_EVENT_MODE>(m) : SDNPSESN_EVENT_MODE_SOE; }

// The library defaults must come first: they fill whole structures and would wipe out the values
// set after them.
void build_channel() {
  dnpchnl_initConfig(&DNPConfig, &tprtConfig, &linkConfig0, &physConfig);
  DNPConfig.rxFragmentSize = DNP_FRAGMENT_SIZE;
  DNPConfig.txFragmentSize = DNP_FRAGMENT_SIZE;
  DNPConfig.channelResponseTimeout = ld(chnl()->channelResponseTimeout);
  linkConfig0.rxFrameSize = DNP_LINK_FRAME_SIZE;
  linkConfig0.txFrameSize = DNP_LINK_FRAME_SIZE;
  linkConfig0.rxFrameTimeout = 15000;
  linkConfig0.offlinePollPeriod = 10000;
  linkConfig0.networkType = 0;
  my_dnplink_initConfig(&linkConfig0, chnl());
  physConfig.firstCharWait = 0;
  physConfig.rxBufferSize = 256;
  physConfig.monitorMode = false;
}

bool open_channel() {
  build_channel();
  pSclChannel0 = dnpchnl_openChannel(pApplContext, &DNPConfig, &tprtConfig, &linkConfig0, &physConfig, chnl(),
                                     &targConfig);
  IsOpenChannel = pSclChannel0 != nullptr;
  // Forgets the last reported serial carrier, so that the next watch_serial finds a difference and
  // tells the new channel about a port that is already open.
  g_serial_port = g_serial_fd = 0;
  return IsOpenChannel;
}

// A master address of 0xFFFF marks a session slot as unused.
bool configured(int s) { return ld(chnl()->sesn_para[s].master_station) != 0xFFFF; }

void open_sessions() {
  for (int s = 0; s < 4; ++s) {
    if (pSession[s] || !configured(s)) continue;
    sdnpsesn_initConfig(&sesnConfig0[s]);
    my_sdnpsesn_initConfig(&sesnConfig0[s], ld(chnl()->slaver_station), &chnl()->sesn_para[s]);
    pSession[s] = sdnpsesn_openSession(pSclChannel0, &sesnConfig0[s], &chnl()->sesn_para[s], 0,
                                       static_cast<uint8_t>(s));
  }
}

void clear_routes_of(uint8_t code) {
  if (const PortId p = port_of_code(code); p.is(PortKind::Ethernet)) sdnp_route_clear(p.eth_no());
}

// A serial carrier opened, reopened or came into use: the stack starts its link afresh. The
// ports are opened at start-up before the task, so what changes later is the port choice,
// which comes with a message (re-configuration, or the ports' protocol codes saved).
void watch_serial() {
  const int n = port_of_code(ld(chnl()->port)).serial_no();
  const int fd = n ? get_us_fd(n) : 0;
  if (n == g_serial_port && fd == g_serial_fd) return;
  const bool was_open = g_serial_port && g_serial_fd > 0;
  g_serial_port = n;
  g_serial_fd = fd;
  if (fd > 0) sdnp_carrier(true);
  else if (was_open) sdnp_carrier(false);
}

}  // namespace

// Writes just the three link settings that come from the record, so it serves both a fresh
// configuration and one read back from a live channel. An unknown confirm mode becomes NEVER.
void my_dnplink_initConfig(DNPLINK_CONFIG* link, const SdnpChnlCfg* c) {
  uint8_t m = ld(c->confirmMode);
  link->confirmMode = m <= DNPDEFS_LINKCNFM_ALWAYS ? static_cast<DNPDEFS_LINKCNFM>(m) : DNPDEFS_LINKCNFM_NEVER;
  link->confirmTimeout = ld(c->confirmTimeout);
  link->maxRetries = ld(c->maxRetries);
}

void my_sdnpsesn_initConfig(SDNPSESN_CONFIG* c, uint16_t slaver_station, const SdnpSensCfg* s) {
  // The application confirm time-out has no setting of its own per session; it follows the
  // channel's response time-out.
  const uint32_t response = ld(SDNP_CHNL0_ADDR->channelResponseTimeout);
  c->source = slaver_station;
  c->destination = ld(s->master_station);
  c->validateSourceAddress = true;
  c->enableSelfAddress = false;
  c->linkStatusPeriod = 0;
  c->multiFragRespAllowed = true;
  c->multiFragConfirm = true;
  c->respondNeedTime = ld(s->respondNeedTime) != 0;
  c->clockValidPeriod = ld(s->clockValidPeriod);
  c->applConfirmTimeout = response;
  c->selectTimeout = 5000;
  c->warmRestartDelay = 2000;
  c->coldRestartDelay = 5000;
  c->allowMultiCtrlRequests = true;
  c->maxControlRequests = 10;
  c->fileTransferTimeout = 60000;
  c->unsolAllowed = ld(s->unsolAllowed) != 0;
  // Keeps the three event class bits: a stored 0x0F becomes 0x07.
  c->unsolClassMask = ld(s->unsolClassMask) & 0x07;
  c->unsolSendOnOnline = false;
  c->unsolClass1MaxEvents = ld(s->unsolClass1MaxEvents);
  c->unsolClass2MaxEvents = ld(s->unsolClass2MaxEvents);
  c->unsolClass3MaxEvents = ld(s->unsolClass3MaxEvents);
  c->unsolClass1MaxDelay = c->unsolClass2MaxDelay = c->unsolClass3MaxDelay = 100;
  c->unsolMaxRetries = ld(s->unsolMaxRetries);
  c->unsolRetryDelay = ld(s->unsolResponseDelay);
  c->unsolOfflineRetryDelay = 30000;
  c->obj01DefaultVariation = ld(s->obj01DefaultVariation);
  c->obj02DefaultVariation = ld(s->obj02DefaultVariation);
  c->obj10DefaultVariation = ld(s->obj10DefaultVariation);
  c->obj20DefaultVariation = ld(s->obj20DefaultVariation);
  c->obj21DefaultVariation = ld(s->obj21DefaultVariation);
  c->obj22DefaultVariation = ld(s->obj22DefaultVariation);
  c->obj23DefaultVariation = ld(s->obj23DefaultVariation);
  c->obj30DefaultVariation = ld(s->obj30DefaultVariation);
  c->obj32DefaultVariation = ld(s->obj32DefaultVariation);
  c->obj40DefaultVariation = ld(s->obj40DefaultVariation);
  c->obj03DefaultVariation = 1;
  c->obj04DefaultVariation = 3;
  c->obj11DefaultVariation = 1;
  c->obj13DefaultVariation = 1;
  c->obj34DefaultVariation = 2;
  c->obj42DefaultVariation = 2;
  c->obj43DefaultVariation = 2;
  constexpr uint8_t class0[] = {1, 10, 20, 21, 30, 40, 110};
  std::memcpy(c->class0Groups, class0, sizeof class0);
  // The entries are single bytes, so the array's size is also the number of groups, 7.
  c->class0GroupCount = sizeof class0;
  c->userManagedEvents = false;
  c->deleteOldestEvent = ld(s->deleteold) != 0;
  c->binaryInputMaxEvents = ld(s->binaryInputMaxEvents);
  c->binaryInputEventMode = mode(ld(s->binaryInputEventMode));
  c->binaryInputScanPeriod = ld(s->binaryInputScanPeriod);
  c->analogInputMaxEvents = ld(s->analogInputMaxEvents);
  c->analogInputEventMode = mode(ld(s->analogInputEventMode));
  c->analogInputScanPeriod = ld(s->analogInputScanPeriod);
  c->binaryCounterMaxEvents = ld(s->binaryCounterMaxEvents);
  c->binaryCounterEventMode = mode(ld(s->binaryCounterEventMode));
  c->binaryCounterScanPeriod = ld(s->binaryCounterScanPeriod);
  c->frozenCounterMaxEvents = ld(s->frozenCounterMaxEvents);
  c->frozenCounterEventMode = mode(ld(s->frozenCounterEventMode));
  c->frozenCounterScanPeriod = ld(s->frozenCounterScanPeriod);
  c->stringMaxEvents = ld(s->stringMaxEvents);
  c->stringEventMode = mode(ld(s->stringEventMode));
  c->stringScanPeriod = ld(s->stringScanPeriod);
  c->truncateStrings = ld(s->truncateStrings) != 0;
  c->xmlConfig = true;
}

void sdnp_init() {
  sdnp_hooks.us_fd = get_us_fd;
  sdnp_hooks.clear_pi = clear_one_Pi;
  sdnp_hooks.crc16 = [](const uint8_t* p, uint16_t n) -> uint16_t { return CRC16(p, n); };
  dnptimer_initialize();
  pApplContext = dnpappl_initApplication();
  dnptarg_initConfig(&targConfig);
  // With port 0 the application exists but no channel does; a later sdnp_reconfigure can still
  // open it.
  if (ld(chnl()->port) == 0) return;
  if (!open_channel()) return;
  sdnp_route_clear(0);
  sdnp_route_clear(1);
  open_sessions();
}

void sdnp_reconfigure() {
  if (!IsOpenChannel) {
    if (ld(chnl()->port) == 0 || !open_channel()) return;
    clear_routes_of(ld(chnl()->port));
    open_sessions();
    return;
  }
  // Taken by reference so that the slot itself is nulled, which open_sessions needs to open it
  // again with the new settings.
  for (SDNPSESN*& s : pSession) {
    if (s) sdnpsesn_closeSession(s);
    s = nullptr;
  }
  clear_routes_of(ld(chnl()->port));
  // Starts from the settings in force, so fields not rewritten below keep their present values.
  dnpchnl_getChannelConfig(pSclChannel0, &DNPConfig, &tprtConfig, &linkConfig0, &physConfig);
  DNPConfig.channelResponseTimeout = ld(chnl()->channelResponseTimeout);
  my_dnplink_initConfig(&linkConfig0, chnl());
  dnpchnl_setChannelConfig(pSclChannel0, &DNPConfig, &tprtConfig, &linkConfig0, &physConfig);
  dnpchnl_modifyPhys(pSclChannel0, &physConfig, DNPPHYS_MODIFY_FIRST_CHAR_WAIT);
  // The mask names exactly the fields my_dnplink_initConfig writes; one added there needs its flag
  // here too.
  dnpchnl_modifyLink(pSclChannel0, &linkConfig0,
                     DNPLINK_MODIFY_CONFIRM_MODE | DNPLINK_MODIFY_CONFIRM_TIMEOUT | DNPLINK_MODIFY_MAX_RETRIES);
  open_sessions();
}

void sdnp_handle(SdnpMsg m) {
  switch (m) {
    case SdnpMsg::IdentityReplaced:
      SetPassWord();
      for (int s = 0; s < 4; ++s)
        if (configured(s)) UpdataObject0(&chnl()->sesn_para[s]);
      break;
    case SdnpMsg::ChannelReplaced: sdnp_reconfigure(); break;
    case SdnpMsg::CarrierChanged: break;  // watch_serial looks at every pass
  }
}

int sdnp_wait_ms() {
  // Due again right after a pass means the stack could not act yet: the old 10 ms pace then,
  // rather than a spin.
  static bool was_due = false;
  int32_t ms = dnpappl_msUntilNext(pApplContext);
  const bool due = ms == 0;
  if (due && was_due) ms = 10;
  was_due = due;
  // While a channel is open the stack keeps at least the 10 ms pace it was built against: woken
  // only at its named deadlines, event reads after register changes came out in another order
  // (the integration test of event classes failed one run in three). Without a channel, or
  // sooner when the stack names an earlier deadline, the deadline rules. Without a mailbox
  // descriptor a message could not wake the wait at all.
  if ((IsOpenChannel || sdnp_mailbox().fd() < 0) && (ms < 0 || ms > 10)) ms = 10;
  return ms;
}

void sdnp_pass() {
  SdnpMsg m;
  while (sdnp_mailbox().take(m)) sdnp_handle(m);
  if (IsOpenChannel) {
    watch_serial();
  } else {
    // Nobody reads the ring without a channel: what arrives is stale, and would keep the wait awake.
    uint8_t sink[256];
    while (sdnp_ring_read(&sdnp_rx_buf0, sink, sizeof sink) > 0) {
    }
  }
  dnppltmr_checkTimer();
  dnpappl_checkForInput(pApplContext);
}

void* sdnp_task(void*) {
  sdnp_init();
  for (;;) {
    sdnp_pass();
    sdnp_ring_wait(sdnp_wait_ms(), sdnp_mailbox().fd());
  }
  return nullptr;
}
