// Test target: fake millisecond clock and calendar, byte queues or a socket as the carrier.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "dnp3/stack.h"

namespace sim {

struct Target {
  uint32_t ms = 0;
  uint64_t calendarAtZero = 1700000000000ull;  // calendar ms since 1970 when ms == 0
  int64_t clockOffset = 0;                     // moved by dnptarg_setDateTime
  std::deque<uint8_t> rx;                      // master -> outstation
  std::vector<std::vector<uint8_t>> tx;        // frames outstation -> master
  int fd = -1;                                 // when set, bytes go over this socket instead
  bool openOk = true;
  int setTimeCalls = 0;
  std::function<void(const uint8_t*, uint16_t)> onTransmit;
  // With stampInput, each chunk the master sent is handed over with the time it was sent.
  bool stampInput = false;
  std::deque<std::pair<uint32_t, size_t>> arrivals;  // ms, bytes
  // Routing by master address, as over TCP: masters with no connection, and masters whose next
  // frame is their first on a new connection.
  std::set<uint16_t> unreachable;
  std::set<uint16_t> newRoute;
  DNPTARG_CHANNEL_CALLBACK carrierCb = nullptr;
  void* carrierParam = nullptr;
};

Target& target();
void reset_target();
uint64_t calendar_now();
// The carrier opened or closed, as the firmware's link adapter reports it.
void carrier(bool open);
// Master addr connects anew (its next frame is its first there) or loses its connection.
void connect(uint16_t addr);
void disconnect(uint16_t addr);
// Runs the stack's 10 ms loop for ms milliseconds of fake time.
void run(DNPAPPL* appl, uint32_t ms);

}  // namespace sim
