// Target adapter: everything the stack needs from the board. Implemented outside the stack.
#pragma once
#include "dnp3/types.h"

void dnptarg_initConfig(DNPTARG_CONFIG* config);
// Returns the channel context given to the other calls (usually userConfig itself).
// targConfig carries the stack's carrier callback (pChannelCallback): keep it; any thread may call
// it, and the stack acts on it at its next dnpappl_checkForInput, before reading input.
void* dnptarg_initChannel(void* userConfig, const DNPTARG_CONFIG* targConfig, DNPCHNL* channel);
bool dnptarg_openChannel(void* context);
void dnptarg_closeChannel(void* context);
void dnptarg_deleteChannel(void* context);
const char* dnptarg_getChannelName(void* context);
// Milliseconds until the carrier can take a frame; 0 = ready.
uint32_t dnptarg_getTransmitReady(void* context);
// Copies up to maxBytes received bytes; never waits. Returns the count. *firstByteReceived
// (preset to dnptarg_getMSTime()) may be set to the millisecond time the first byte was taken in.
uint16_t dnptarg_receive(void* context, uint8_t* buf, uint16_t maxBytes, uint32_t maxTimeout,
                         bool* interCharTimeoutOccurred, uint32_t* firstByteReceived);
bool dnptarg_transmit(void* context, const uint8_t* frame, uint16_t numBytes);
// Whether a frame to master `destination` from outstation `source` can reach it now. A carrier
// that routes by address (TCP) says false while that master has no connection it spoke on; the
// stack then drops the frame at once instead of waiting for link confirms.
bool dnptarg_reachable(void* context, uint16_t destination, uint16_t source);
// Asked for each frame taken in from master `source` to outstation `destination`: true once
// for the first frame the master sent on a new connection. Its link and session then restart as
// after a lost carrier; no other master's. The carrier's own thread may learn the route meanwhile.
bool dnptarg_newRoute(void* context, uint16_t source, uint16_t destination);

// Free-running millisecond count, unaffected by clock settings; wraps at 2^32.
uint32_t dnptarg_getMSTime();
void dnptarg_getDateTime(DNPDTIME* out);
bool dnptarg_setDateTime(const DNPDTIME* time);
// The single timer of the stack; a new start replaces the running one.
void dnptarg_startTimer(uint32_t msTimeout, DNPTARG_TIMER_CALLBACK callback, void* param);
void dnptarg_cancelTimer();
