#include "live.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>

namespace rtuctl {

using namespace modbus;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string value_text(Space s, uint16_t v) {
  char b[48];
  if (is_bit(s))
    std::snprintf(b, sizeof b, "%u", v);
  else
    std::snprintf(b, sizeof b, "%5u  0x%04X  %6d", v, v, static_cast<int16_t>(v));
  return b;
}

// "1234 (0x04D2)", "65534 (0xFFFE, -2)", "1": for sentences rather than columns.
std::string short_text(Space s, uint16_t v) {
  char b[40];
  if (is_bit(s))
    std::snprintf(b, sizeof b, "%u", v);
  else if (v & 0x8000)
    std::snprintf(b, sizeof b, "%u (0x%04X, %d)", v, v, static_cast<int16_t>(v));
  else
    std::snprintf(b, sizeof b, "%u (0x%04X)", v, v);
  return b;
}

std::string now_text() {
  auto t = std::chrono::system_clock::now();
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char b[96];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, ms);
  return b;
}

std::vector<Range> parse_ranges(const std::vector<std::string>& texts) {
  std::vector<Range> out;
  for (const auto& t : texts) out.push_back(parse_range(t));
  return out;
}

// Sleeps until the deadline or a signal.
void sleep_until(std::chrono::steady_clock::time_point t) {
  while (!g_stop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    poll(nullptr, 0, static_cast<int>(left));
  }
}

}  // namespace

void print_values(std::ostream& out, const Range& r, const std::vector<uint16_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) out << number(r.space, r.first + i) << "  " << value_text(r.space, v[i]) << "\n";
}

LiveCommands::LiveCommands(CLI::App& app) {
  read_ = app.add_subcommand("read", "read live values by Modbus number: rtuctl read 40001..40010 30001 00001..00004");
  read_->add_option("ranges", ranges_, "ADDRESS or FIRST..LAST (00001.. coils, 10001.. inputs, 30001.., 40001.. registers)")
      ->required();
  write_ = app.add_subcommand("write", "write live values at once: rtuctl write 40005=1234 40006=-1 40007=0x00FF 00001=1");
  write_->add_option("assignments", assigns_, "ADDRESS=VALUE: holding registers 0..65535, -32768..-1 or hex; coils 0/1")
      ->required();
  watch_ = app.add_subcommand(
      "watch",
      "poll live values: a table redrawn in place on a terminal (Ctrl-C quits); piped, one line per\n"
      "changed value (every value on the first pass), 'TIME ADDRESS VALUE [HEX SIGNED]'");
  watch_->add_option("ranges", ranges_, "ADDRESS or FIRST..LAST")->required();
  watch_->add_option("--interval", interval_, "seconds between polls")->check(CLI::Range(0.01, 3600.0))->capture_default_str();
  watch_->add_option("--count", count_, "stop after N polls (0: until Ctrl-C)")->check(CLI::NonNegativeNumber);
  watch_->add_flag("--every", every_, "piped: every value on every poll, not only the changes");
  for (CLI::App* c : {read_, write_, watch_}) c->add_flag("--ascii", ascii_, "Modbus ASCII on --transport serial");
}

bool LiveCommands::chosen() const { return read_->parsed() || write_->parsed() || watch_->parsed(); }

int LiveCommands::run(const LinkOptions& o) {
  std::vector<Range> ranges = parse_ranges(ranges_);
  std::vector<Assign> assigns;
  for (const auto& a : assigns_) assigns.push_back(parse_assign(a));
  Client c(open_link(o, ascii_), o);
  if (watch_->parsed()) return watch(c, ranges);
  if (read_->parsed()) {
    std::ostringstream out;  // all or nothing: an exception on a later range prints no half
    for (const Range& r : ranges) print_values(out, r, c.read(r));
    std::cout << out.str();
    return 0;
  }
  for (const Assign& a : assigns) {
    uint16_t was = c.read({a.space, a.index, 1})[0];
    c.write(a);
    std::cout << number(a.space, a.index) << " = " << short_text(a.space, a.value) << ", was " << short_text(a.space, was)
              << "; in effect now\n";
  }
  return 0;
}

int LiveCommands::watch(Client& c, const std::vector<Range>& ranges) {
  const bool tty = isatty(STDOUT_FILENO);
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the sleep ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (tty) std::cout << "\x1b[?25l\x1b[2J" << std::flush;  // hidden cursor, clear screen
  // Typed keys (a ^C) would break into the table: no echo until the end.
  termios saved{};
  const bool quiet = tty && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios t = saved;
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  auto restore = [&] {
    if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (tty) std::cout << "\x1b[?25h" << std::flush;
  };

  std::vector<std::vector<uint16_t>> last(ranges.size());
  int answered = 0;
  auto next = std::chrono::steady_clock::now();
  for (int pass = 0; !g_stop && (count_ == 0 || pass < count_); ++pass) {
    std::vector<std::vector<uint16_t>> now(ranges.size());
    std::string fault;
    for (size_t i = 0; i < ranges.size() && fault.empty(); ++i) {
      try {
        now[i] = c.read(ranges[i]);
      } catch (const NoAnswer& e) {
        fault = e.what();
      } catch (const DeviceError&) {
        restore();
        throw;  // main reports it with status 3, as for every command
      }
    }
    const std::string when = now_text();
    std::ostringstream out;
    if (tty) {
      out << "\x1b[H\x1b[7m rtuctl watch  every " << interval_ << " s  " << when << "  Ctrl-C quits \x1b[0m\x1b[K\n";
      if (!fault.empty()) out << "no answer: " << fault << "\x1b[K\n";
      for (size_t i = 0; i < ranges.size(); ++i) {
        const auto& shown = fault.empty() ? now[i] : last[i];
        for (size_t k = 0; k < shown.size(); ++k) {
          bool changed = fault.empty() && !last[i].empty() && last[i][k] != shown[k];
          out << number(ranges[i].space, ranges[i].first + k) << "  " << (changed ? "\x1b[1m" : "")
              << value_text(ranges[i].space, shown[k]) << (changed ? "\x1b[0m" : "") << "\x1b[K\n";
        }
      }
      out << "\x1b[J";
    } else if (!fault.empty()) {
      out << when << " no answer: " << fault << "\n";
    } else {
      for (size_t i = 0; i < ranges.size(); ++i)
        for (size_t k = 0; k < now[i].size(); ++k)
          if (every_ || last[i].empty() || last[i][k] != now[i][k])
            out << when << " " << number(ranges[i].space, ranges[i].first + k) << " " << value_text(ranges[i].space, now[i][k])
                << "\n";
    }
    std::cout << out.str() << std::flush;
    if (fault.empty()) {
      last = now;
      ++answered;
    }
    if (count_ && pass + 1 >= count_) break;
    next += std::chrono::microseconds(static_cast<long>(interval_ * 1e6));
    sleep_until(next);
  }
  restore();
  return answered ? 0 : 4;
}

}  // namespace rtuctl
