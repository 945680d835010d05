/*
 * Prints traces up to a verbosity level that is read from the environment at first use and then
 * stays fixed, and reports failed or short transfers on standard error.
 */
#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
int verbosity() {
  static const int v = [] {
    const char* e = std::getenv("RTU_TRACE");
    return e && *e ? std::atoi(e) : TRACE_FRAME;
  }();
  return v;
}
}  // namespace

bool trace_on(int level) { return verbosity() >= level; }

void trace(int level, const char* fmt, ...) {
  if (!trace_on(level)) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void trace_bytes(int level, const char* fmt, const uint8_t* data, int n, const char* tail) {
  if (!trace_on(level)) return;
  // One buffered write per frame, so that two ports' frames do not interleave byte by byte.
  char line[4096];
  int pos = 0;
  // snprintf returns the full length even when it cuts, so the 8-byte margin keeps pos inside the
  // buffer for short conversions. Bytes beyond it are left out.
  for (int i = 0; i < n && pos < static_cast<int>(sizeof line) - 8; ++i)
    pos += std::snprintf(line + pos, sizeof line - pos, fmt, data[i]);
  std::fprintf(stdout, "%.*s%s", pos, line, tail);
}

void report_io_error(const char* msg, long r) {
  if (r < 0) std::perror(msg);
  else std::fprintf(stderr, "%s: short transfer (%ld bytes)\n", msg, r);
}
