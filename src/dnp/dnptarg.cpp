// The stack's target: received bytes from the ring, frames out by the channel block's
// carrier, the millisecond count, the calendar clock through the board, the polled timer.
#include "dnp3/dnptarg.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dnp/sdnp_hooks.h"
#include "dnp/sdnp_link.h"
#include "dnp/sdnp_ring.h"
#include "dnp3/stack.h"
#include "map/krv.h"
#include "map/para_map.h"
#include "map/port_id.h"
#include "map/shared.h"
#include "platform/board.h"

SdnpHooks sdnp_hooks;

namespace {

std::atomic<DNPTARG_CHANNEL_CALLBACK> g_carrier_cb{nullptr};
std::atomic<void*> g_carrier_param{nullptr};

// Serial carrier: the whole frame, however many writes it takes; a failed write ends it.
void serial_send(int port, const uint8_t* frame, uint16_t n) {
  // Without a hook, or with a descriptor of 0 or below, the frame is dropped silently.
  int fd = sdnp_hooks.us_fd ? sdnp_hooks.us_fd(port) : 0;
  if (fd <= 0) return;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, frame + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 ends the frame too; retrying it could loop here without progress.
    if (w <= 0) {
      std::fprintf(stderr, "DNP3 serial write: %s\n", std::strerror(errno));
      return;
    }
    done += static_cast<size_t>(w);
    usleep(100);
  }
}

}  // namespace

void sdnp_carrier(bool open) {
  // The callback is loaded before its parameter, the reverse of the store order in
  // dnptarg_initChannel, so a newly seen callback does not meet a parameter older than its own.
  DNPTARG_CHANNEL_CALLBACK cb = g_carrier_cb.load(std::memory_order_acquire);
  if (cb) cb(g_carrier_param.load(std::memory_order_acquire), open);
}

void dnptarg_initConfig(DNPTARG_CONFIG* config) {
  // Clearing the record leaves the channel callback null, and sdnp_carrier does nothing for a null
  // callback.
  std::memset(config, 0, sizeof *config);
  config->numCharTimesBetweenFrames = 4;
  config->interCharTimeout = 0;
}

void* dnptarg_initChannel(void* userConfig, const DNPTARG_CONFIG* targConfig, DNPCHNL*) {
  if (targConfig) {
    g_carrier_param.store(targConfig->pChannelCallbackParam, std::memory_order_release);
    g_carrier_cb.store(targConfig->pChannelCallback, std::memory_order_release);
  }
  // Handed back unchanged; the transmit and route functions read their context as a SdnpChnlCfg.
  return userConfig;
}

// Opening and closing have nothing to do here, because dnptarg_transmit looks up the connection or
// descriptor anew for each frame.
bool dnptarg_openChannel(void*) { return true; }
void dnptarg_closeChannel(void*) {}
void dnptarg_deleteChannel(void*) {}
const char* dnptarg_getChannelName(void*) { return "Unknown"; }
uint32_t dnptarg_getTransmitReady(void*) { return 0; }

// Reads from the one ring sdnp_rx_buf0 whatever the context, and ignores the timeout argument.
uint16_t dnptarg_receive(void*, uint8_t* buf, uint16_t maxBytes, uint32_t, bool*, uint32_t* firstByteReceived) {
  return static_cast<uint16_t>(sdnp_ring_read(&sdnp_rx_buf0, buf, maxBytes, firstByteReceived));
}

bool dnptarg_transmit(void* context, const uint8_t* frame, uint16_t numBytes) {
  const auto* c = static_cast<const SdnpChnlCfg*>(context);
  if (!c || numBytes < 8) return true;
  const PortId port = port_of_code(ld(c->port));
  if (port.is(PortKind::Ethernet)) {
    // The frame's destination is the master, its source the outstation.
    const uint16_t mst = static_cast<uint16_t>(frame[4] | frame[5] << 8);
    const uint16_t sla = static_cast<uint16_t>(frame[6] | frame[7] << 8);
    const int link = sdnp_route_find(port.eth_no(), mst, sla);
    // The unconfirmed frames of one fragment leave together, in full segments rather than one
    // packet each: all but the fragment's last (transport FIN) go with "more". A frame that
    // waits for its link confirm goes at once.
    const bool unconfirmed_data = (frame[3] & 0x0F) == 4 && numBytes > 10;
    const bool more = unconfirmed_data && !(frame[10] & 0x80);
    // Sent on the descriptor the connection's server lends while the link id is current, so
    // a connection that closes meanwhile loses the frame instead of handing it to a newer one.
    if (link > 0 && !sdnp_tcp_send(port.eth_no(), link, frame, numBytes, more))
      std::fprintf(stderr, "DNP3 send: frame for link %d not queued\n", link);
  } else if (port.is(PortKind::Serial)) {
    serial_send(port.serial_no(), frame, numBytes);
  }
  return true;
}

bool dnptarg_reachable(void* context, uint16_t destination, uint16_t source) {
  const auto* c = static_cast<const SdnpChnlCfg*>(context);
  const PortId port = port_of_code(c ? ld(c->port) : 0);
  if (port.is(PortKind::Ethernet)) return sdnp_route_find(port.eth_no(), destination, source) > 0;
  return true;
}

bool dnptarg_newRoute(void* context, uint16_t source, uint16_t destination) {
  const auto* c = static_cast<const SdnpChnlCfg*>(context);
  const PortId port = port_of_code(c ? ld(c->port) : 0);
  if (port.is(PortKind::Ethernet)) return sdnp_route_take_fresh(port.eth_no(), source, destination) != 0;
  return false;
}

uint32_t dnptarg_getMSTime() { return sdnp_ms_time(); }

void dnptarg_getDateTime(DNPDTIME* out) {
  // Kept across the conversion, so the caller's genuineTime survives whatever that writes; the
  // caller must have set it beforehand.
  const bool genuine = out->genuineTime;
  struct timespec ts = {0, 0};
  platform::board().clock_get(&ts);
  // Seconds of 0 or below give 0, as a negative value would become huge when unsigned. 12 s and
  // 345678901 ns give 12345 ms.
  const uint64_t ms =
      ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000 : 0;
  dnpdtime_msSince70ToDateTime(out, ms);
  out->genuineTime = genuine;
}

bool dnptarg_setDateTime(const DNPDTIME* time) {
  const uint64_t ms = dnpdtime_dateTimeToMSSince70(time);
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // The system clock comes first: if it cannot be set, the battery-backed clock and the semaphore
  // are left alone. A failure of the battery-backed clock is only logged, and the semaphore is
  // still given.
  if (platform::board().clock_set(&ts) != 0) return false;
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  if (platform::board().rtc_set(tm) != 0) std::fprintf(stderr, "Open /dev/rtc error.: %s\n", std::strerror(errno));
  LNXsysSemGive(&SemID, SEM_RTC_SET);
  return true;
}

void dnptarg_startTimer(uint32_t msTimeout, DNPTARG_TIMER_CALLBACK callback, void* param) {
  dnppltmr_startTimer(msTimeout, callback, param);
}

void dnptarg_cancelTimer() { dnppltmr_cancelTimer(); }
