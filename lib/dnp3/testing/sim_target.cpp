/*
 * Supplies the platform functions the DNP3 stack calls, all backed by one global Target that tests
 * inspect and alter. Time stands still except inside run(), which advances the clock and then
 * polls timers and input. Received bytes come from the rx queue and sent frames go to tx, or both
 * use the socket when fd is set. reset_target() also forgets the carrier callback, so it belongs
 * before the channel is opened.
 */
#include "sim_target.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "dnp3/dnptarg.h"

namespace sim {

namespace {
Target g_target;
}

Target& target() { return g_target; }
void reset_target() { g_target = Target{}; }
void carrier(bool open) {
  if (g_target.carrierCb) g_target.carrierCb(g_target.carrierParam, open);
}
void connect(uint16_t addr) {
  g_target.unreachable.erase(addr);
  g_target.newRoute.insert(addr);
}
void disconnect(uint16_t addr) {
  g_target.unreachable.insert(addr);
  g_target.newRoute.erase(addr);
}
// clockOffset is signed, so a time set by the stack may lie before the simulated start.
uint64_t calendar_now() { return uint64_t(int64_t(g_target.calendarAtZero + g_target.ms) + g_target.clockOffset); }

void run(DNPAPPL* appl, uint32_t ms) {
  // Time moves in whole steps: 25 ms runs three and advances the clock by 30.
  for (uint32_t t = 0; t < ms; t += 10) {
    g_target.ms += 10;
    dnppltmr_checkTimer();
    dnpappl_checkForInput(appl);
  }
  // One more pass at the final time handles what the last step left queued; run(appl, 0) does just
  // this pass.
  dnppltmr_checkTimer();
  dnpappl_checkForInput(appl);
}

}  // namespace sim

using sim::g_target;

void dnptarg_initConfig(DNPTARG_CONFIG* config) {
  *config = {};
  config->numCharTimesBetweenFrames = 4;
}
void* dnptarg_initChannel(void* userConfig, const DNPTARG_CONFIG* targ, DNPCHNL*) {
  g_target.carrierCb = targ->pChannelCallback;
  g_target.carrierParam = targ->pChannelCallbackParam;
  return userConfig;
}
bool dnptarg_openChannel(void*) { return g_target.openOk; }
void dnptarg_closeChannel(void*) {}
void dnptarg_deleteChannel(void*) {}
const char* dnptarg_getChannelName(void*) { return "sim"; }
uint32_t dnptarg_getTransmitReady(void*) { return 0; }

uint16_t dnptarg_receive(void*, uint8_t* buf, uint16_t maxBytes, uint32_t, bool*, uint32_t* first) {
  auto& chunks = g_target.arrivals;
  bool stamped = g_target.stampInput && !chunks.empty();
  // One read never crosses a chunk border, so a single stamp fits all its bytes. A 300-byte chunk
  // read with room for 256 gives 256, then 44 with the same stamp.
  if (stamped && chunks.front().second < maxBytes) maxBytes = uint16_t(chunks.front().second);
  uint16_t n = 0;
  if (g_target.fd >= 0) {
    ssize_t got = recv(g_target.fd, buf, maxBytes, MSG_DONTWAIT);
    n = got > 0 ? uint16_t(got) : 0;
  } else {
    while (n < maxBytes && !g_target.rx.empty()) {
      buf[n++] = g_target.rx.front();
      g_target.rx.pop_front();
    }
  }
  if (stamped && n) {
    *first = chunks.front().first;
    if ((chunks.front().second -= n) == 0) chunks.pop_front();
  }
  return n;
}

bool dnptarg_transmit(void*, const uint8_t* frame, uint16_t numBytes) {
  if (g_target.onTransmit) g_target.onTransmit(frame, numBytes);
  if (g_target.fd >= 0) {
    size_t off = 0;
    while (off < numBytes) {
      ssize_t n = send(g_target.fd, frame + off, numBytes - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
  } else {
    g_target.tx.emplace_back(frame, frame + numBytes);
  }
  return true;
}

bool dnptarg_reachable(void*, uint16_t destination, uint16_t) { return !g_target.unreachable.count(destination); }

// Erasing makes the answer true once per connect().
bool dnptarg_newRoute(void*, uint16_t source, uint16_t) { return g_target.newRoute.erase(source) > 0; }

uint32_t dnptarg_getMSTime() { return g_target.ms; }

void dnptarg_getDateTime(DNPDTIME* out) {
  // The conversion fills the whole structure, so the caller's genuineTime is put back afterwards.
  bool genuine = out->genuineTime;
  dnpdtime_msSince70ToDateTime(out, sim::calendar_now());
  out->genuineTime = genuine;
}

bool dnptarg_setDateTime(const DNPDTIME* time) {
  g_target.setTimeCalls++;
  // Setting 1700000010000 when ms is 4000 gives an offset of 6000, which calendar_now() then adds.
  g_target.clockOffset = int64_t(dnpdtime_dateTimeToMSSince70(time)) -
                         int64_t(g_target.calendarAtZero + g_target.ms);
  return true;
}

void dnptarg_startTimer(uint32_t msTimeout, DNPTARG_TIMER_CALLBACK callback, void* param) {
  dnppltmr_startTimer(msTimeout, callback, param);
}
void dnptarg_cancelTimer() { dnppltmr_cancelTimer(); }
