// The one path of protocol traces and run-time messages to standard output, with a
// verbosity taken once from RTU_TRACE: 0 nothing, 1 messages only (the default), 2 also
// every frame and every poll; and the error reports on standard error. After trace_start()
// every line written to standard output or standard error (traces, perror, fprintf(stderr),
// the copy of the system log) begins with its UTC time stamp, e.g. "2027-01-02T22:30:01.123Z ".
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

inline constexpr int TRACE_MSG = 1;
inline constexpr int TRACE_FRAME = 2;

// The level RTU_TRACE=env asks for (env may be null or empty: the default).
int trace_level_of(const char* env);
bool trace_on(int level);
void trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Each byte through fmt (one conversion of an int, e.g. "%2x "), then tail, as one line.
void trace_bytes(int level, const char* fmt, const uint8_t* data, int n, const char* tail);

// The stamp of t into out (at least TRACE_STAMP_LEN + 1 bytes): its length, 0 when out is short.
inline constexpr int TRACE_STAMP_LEN = 24;
int trace_stamp(char* out, int size, const struct timespec& t);
// Stamps standard output and standard error from here on (once, at start, before any thread);
// copy_log: log_msg() copies every system log message to standard error as well.
void trace_start(bool copy_log);
// A line-buffered stream over fd that stamps its lines (a few at most: null when none is left).
FILE* trace_stamped(int fd);
// A message to the system log (syslog priority prio), copied when trace_start asked for it.
void log_msg(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A failed write or read of r bytes where want were due: the system's error text after a
// failed call (r < 0), "short transfer" otherwise, so that errno is never reported stale.
void report_io_error(const char* msg, long r);
// A result deliberately not acted on: a failed answer on a line, a cleanup command.
template <class T>
inline void ignore_result(T) {}
