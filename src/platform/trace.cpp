#include "platform/trace.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int verbosity() {
  static const int v = trace_level_of(std::getenv("RTU_TRACE"));
  return v;
}

bool g_copy_log = false;

// A stream over one descriptor that puts the time stamp before every line. Carriage returns
// are dropped, as the old console texts end their lines with "\r\n" or "\n\r"; a "\r\n" line
// end is held until the next character, and dropped when that is the ':' of perror's
// ": error text", so that perror("text\r\n") stays one line. Its writes come under the
// stream's own lock, which sanitizers do not see: hence the relaxed atomics.
enum LineState { MID_LINE, LINE_START, CRLF_HELD };
struct Stamped {
  int fd;
  std::atomic<int> state;
  std::atomic<bool> after_cr;
  char buf[4096];
};

ssize_t stamped_write(void* cookie, const char* data, size_t n) {
  auto* s = static_cast<Stamped*>(cookie);
  char out[8192];
  size_t pos = 0;
  int state = s->state.load(std::memory_order_relaxed);
  bool after_cr = s->after_cr.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c == '\r') {
      after_cr = true;
      continue;
    }
    if (pos + TRACE_STAMP_LEN + 3 > sizeof out) {
      if (write(s->fd, out, pos) < 0) return -1;
      pos = 0;
    }
    if (state == CRLF_HELD) {
      if (c == ':') {
        state = MID_LINE;
      } else {
        out[pos++] = '\n';
        state = LINE_START;
      }
    }
    if (c == '\n') {
      if (after_cr) {
        state = CRLF_HELD;
      } else {
        out[pos++] = '\n';
        state = LINE_START;
      }
      after_cr = false;
      continue;
    }
    after_cr = false;
    if (state == LINE_START) {
      struct timespec t {};
      clock_gettime(CLOCK_REALTIME, &t);
      pos += trace_stamp(out + pos, static_cast<int>(sizeof out - pos), t);
      out[pos++] = ' ';
      state = MID_LINE;
    }
    out[pos++] = c;
  }
  s->state.store(state, std::memory_order_relaxed);
  s->after_cr.store(after_cr, std::memory_order_relaxed);
  if (pos && write(s->fd, out, pos) < 0) return -1;
  return static_cast<ssize_t>(n);
}

Stamped g_stamped[4];
int g_stamped_used = 0;
}  // namespace

FILE* trace_stamped(int fd) {
  if (g_stamped_used == static_cast<int>(sizeof g_stamped / sizeof g_stamped[0])) return nullptr;
  Stamped& s = g_stamped[g_stamped_used];
  s.fd = fd;
  s.state.store(LINE_START, std::memory_order_relaxed);
  s.after_cr.store(false, std::memory_order_relaxed);
  cookie_io_functions_t io{nullptr, stamped_write, nullptr, nullptr};
  FILE* f = fopencookie(&s, "w", io);
  if (!f) return nullptr;
  ++g_stamped_used;
  setvbuf(f, s.buf, _IOLBF, sizeof s.buf);
  return f;
}

int trace_level_of(const char* env) { return env && *env ? std::atoi(env) : TRACE_MSG; }

bool trace_on(int level) { return verbosity() >= level; }

int trace_stamp(char* out, int size, const struct timespec& t) {
  if (size < TRACE_STAMP_LEN + 1) return 0;
  struct tm tm {};
  if (!gmtime_r(&t.tv_sec, &tm)) return 0;
  int n = std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(t.tv_nsec / 1000000));
  return n == TRACE_STAMP_LEN ? n : 0;
}

void trace_start(bool copy_log) {
  g_copy_log = copy_log;
  std::fflush(stdout);
  std::fflush(stderr);
  if (FILE* f = trace_stamped(STDOUT_FILENO)) stdout = f;
  if (FILE* f = trace_stamped(STDERR_FILENO)) stderr = f;
}

void log_msg(int prio, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (g_copy_log) {
    va_list cp;
    va_copy(cp, ap);
    int e = errno;
    char text[512];
    int n = std::vsnprintf(text, sizeof text, fmt, cp);
    va_end(cp);
    if (n > static_cast<int>(sizeof text) - 1) n = sizeof text - 1;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    std::fprintf(stderr, "RTU: %.*s\n", n < 0 ? 0 : n, text);
    errno = e;  // vsyslog's %m still names the caller's error
  }
  vsyslog(prio, fmt, ap);
  va_end(ap);
}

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
