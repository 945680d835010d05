// The one path of protocol traces and run-time messages to standard output, with a
// verbosity taken once from RTU_TRACE: 0 nothing, 1 messages only, 2 also every frame
// (the default, as the board prints).
#pragma once
#include <cstdint>

inline constexpr int TRACE_MSG = 1;
inline constexpr int TRACE_FRAME = 2;

bool trace_on(int level);
void trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Each byte through fmt (one conversion of an int, e.g. "%2x "), then tail, as one line.
void trace_bytes(int level, const char* fmt, const uint8_t* data, int n, const char* tail);
