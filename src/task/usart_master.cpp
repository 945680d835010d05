// Module master mode of a serial port task: one transaction per pass with the next job of
// the port's transfer queue, its outcome handed back for its live table or trigger entry.
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <span>

#include "common/modbus_frame.h"
#include "common/modbus_master.h"
#include "common/modbus_slave.h"
#include "common/module_queue.h"
#include "map/record_desc.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "platform/trace.h"
#include "task/task.h"
#include "task/usart_task.h"

namespace {

// A queue wait this long, so that a port taken out of master mode serves its new mode soon.
constexpr int QUEUE_WAIT_MS = 200;

enum class Outcome { ANSWERED, REFUSED, TIME_OUT, OVERFLOW, NO_REQUEST };

timeval master_wait(const UsartConfig& cfg) {
  long sec = cfg.time_out / 100;
  if (cfg.protocol == 1 && sec > 10) sec = 10;
  return {sec, static_cast<suseconds_t>(cfg.time_out % 100) * 10000};
}

Outcome receive(int port, int fd, const UsartConfig& cfg, UsRxFifo& f, const uint8_t* req, const IOMConfig& e) {
  const bool rtu = cfg.protocol == 1;
  for (;;) {
    if (!fd_readable(fd, master_wait(cfg))) return Outcome::TIME_OUT;
    uint8_t rx[US_BUF_SIZE];
    ssize_t n = read(fd, rx, sizeof rx);
    if (n <= 0) return Outcome::TIME_OUT;  // a hung-up line: no answer will come
    if (!us_fifo_append(f, rx, static_cast<int>(n))) return Outcome::OVERFLOW;
    if (trace_on(TRACE_FRAME)) {
      trace(TRACE_FRAME, "us%d master rx (%d held): ", port, f.us_wp);
      trace_bytes(TRACE_FRAME, rtu ? "%02x " : "%c", rx, static_cast<int>(n), "\n");
    }
    const char* why = nullptr;
    int len = rtu ? rtu_master_cut(req, f.us_fifo, f.us_wp, &why) : asc_master_cut(req, f.us_fifo, f.us_wp, &why);
    if (why) trace(TRACE_FRAME, "%s\n", why);
    if (len == FRAME_MORE) continue;
    if (len == FRAME_DROP) {
      f.us_wp = 0;
      continue;
    }
    if (len == MASTER_REFUSED) return Outcome::REFUSED;
    rtu_master_rx(f.us_fifo, rtu ? len - 2 : len - 1, &e);
    return Outcome::ANSWERED;
  }
}

const char* outcome_text(Outcome o) {
  switch (o) {
    case Outcome::ANSWERED: return "ok";
    case Outcome::REFUSED: return "failed, refused";
    case Outcome::TIME_OUT: return "failed, no answer";
    case Outcome::OVERFLOW: return "failed, answer too long";
    case Outcome::NO_REQUEST: return "failed, no request for this entry";
  }
  return "failed";
}

void record(int port, const ModuleJob& job, Outcome o) {
  const IOMConfig& e = job.entry;
  trace(TRACE_FRAME, "us%d poll unit %u (type %x, function %u, local %u): %s\n", port,
        static_cast<unsigned>(e.module_address), e.module_type, static_cast<unsigned>(e.signal_type),
        static_cast<unsigned>(e.d_address), outcome_text(o));
  if (o == Outcome::ANSWERED) {
    module_job_done(job, true);
    sys_err_clear(us_fault_bit(port));
    return;
  }
  module_job_done(job, false);
  sys_err_set(us_fault_bit(port));
}

// The serial frame of a request of n bytes held in req: RTU adds its CRC16; ASCII puts its
// LRC at req[n] and writes the characters. 0 when the frame does not fit out (or the LRC
// not req).
int frame_rtu(std::span<uint8_t> out, std::span<const uint8_t> req, uint16_t n) {
  if (n > req.size() || n + 2u > out.size()) return 0;
  std::memcpy(out.data(), req.data(), n);
  put_be16(&out[n], CRC16(out.data(), n));
  return n + 2;
}

int frame_asc(std::span<uint8_t> out, std::span<uint8_t> req, uint16_t n) {
  if (n + 1u > req.size() || 2u * (n + 1) + 3 > out.size()) return 0;
  req[n] = LRC(req.data(), n);
  return modbus_hex_asc(req.data(), out.data(), static_cast<u_short>(n + 1));
}

// The request of e into req (room left for the LRC) and framed from there into out.
using ReqBuf = std::span<uint8_t, MODBUS_REQ_MAX + 1>;
int master_frame(bool rtu, const IOMConfig* e, ReqBuf req, std::span<uint8_t> out) {
  uint16_t n = modbus_command(e, req.first<MODBUS_REQ_MAX>());
  if (n == 0) return 0;
  return rtu ? frame_rtu(out, req, n) : frame_asc(out, req, n);
}

}  // namespace

int rtu_master_tx(std::span<uint8_t> out, const IOMConfig* e) {
  uint8_t req[MODBUS_REQ_MAX + 1];
  return master_frame(true, e, req, out);
}

int us_asc_master_tx(std::span<uint8_t> out, const IOMConfig* e) {
  uint8_t req[MODBUS_REQ_MAX + 1];
  return master_frame(false, e, req, out);
}

int rtu_master_rx(const uint8_t* frame, int len, const IOMConfig* e) {
  modbus_save(e, frame, len);
  return 1;
}

void us_master_pass(int port, UsRxFifo& f) {
  f.us_wp = 0;
  if (port < 1 || port > 3) {
    // Port 4 has no transfer queue: master mode there idles and keeps reading its settings.
    mySleep(1, 0);
    return;
  }
  ModuleJob job;
  int got = recv_us_module(port, &job, QUEUE_WAIT_MS);
  if (!got) return;
  const IOMConfig& cur = job.entry;
  UsartConfig cfg{};
  us_get_config(port, &cfg);
  if (cfg.state != 1) return;  // the port left master mode while it waited
  if (!serial_master_polls(cfg.protocol)) {
    if (cfg.protocol == 0) sys_err_clear(us_fault_bit(port));
    mySleep(1, 0);
    return;
  }
  uint8_t req[MODBUS_REQ_MAX + 1];
  uint8_t out[US_BUF_SIZE];
  int len = master_frame(cfg.protocol == 1, &cur, req, out);
  if (len <= 0) {
    record(port, job, Outcome::NO_REQUEST);
    return;
  }
  int fd = get_us_fd(port);
  tcflush(fd, TCIFLUSH);  // a late answer to an earlier request is no answer to this one
  us_tx(port, out, len);
  Outcome o = receive(port, fd, cfg, f, req, cur);
  f.us_wp = 0;
  record(port, job, o);
}
