// The one path of protocol traces and run-time messages to standard output, with a
// verbosity taken once from RTU_TRACE: 0 nothing, 1 messages only, 2 also every frame
// (the default, as the board prints); and the error reports on standard error.
#pragma once
#include <cstdint>

inline constexpr int TRACE_MSG = 1;
inline constexpr int TRACE_FRAME = 2;

bool trace_on(int level);
void trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Each byte through fmt (one conversion of an int, e.g. "%2x "), then tail, as one line.
void trace_bytes(int level, const char* fmt, const uint8_t* data, int n, const char* tail);

// A failed write or read of r bytes where want were due: the system's error text after a
// failed call (r < 0), "short transfer" otherwise, so that errno is never reported stale.
void report_io_error(const char* msg, long r);
// A result deliberately not acted on: a failed answer on a line, a cleanup command.
template <class T>
inline void ignore_result(T) {}
