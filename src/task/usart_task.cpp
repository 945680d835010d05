// Serial port tasks. Slave mode: Modbus RTU (with configuration frames) and ASCII, the
// PLC runtime kernel's raw pass-through, the DNP3 carrier. A partial frame lives only in
// the task's buffer and is dropped at the next silence of time_out x 10 ms.
#include "task/usart_task.h"

#include <sched.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/cfg_data.h"
#include "common/fc_link.h"
#include "map/krv.h"
#include "map/port_id.h"
#include "common/modbus_frame.h"
#include "common/modbus_slave.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "drivers/board_def.h"
#include "drivers/can_driver.h"
#include "init/init.h"
#include "task/hooks.h"
#include "task/task.h"
#include "platform/trace.h"

namespace {

void empty(UsRxFifo& f) { f.us_wp = 0; }

}  // namespace

bool us_fifo_append(UsRxFifo& f, const uint8_t* data, int n) {
  if (n < 0 || f.us_wp + n > US_BUF_SIZE) {
    empty(f);
    return false;
  }
  std::memcpy(f.us_fifo + f.us_wp, data, n);
  f.us_wp = static_cast<uint16_t>(f.us_wp + n);
  return true;
}

bool fd_readable(int fd, timeval tv) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  return select(fd + 1, &rd, nullptr, nullptr, &tv) > 0;
}

namespace {

void put_crc(uint8_t* p, int len) {
  put_be16(p + len, CRC16(p, static_cast<u_short>(len)));
}

// The requester number of a port's forwarded frames; port 4 has no reply route.
uint8_t forward_src(int port) { return port_code(PortId::serial(port)); }

// The CAN link's replies to this port's forwarded frames, framed here and sent on the port:
// every reply that came in, as the module answered them.
void forward_replies(int port) {
  FcReplyBox* box = fc_reply_box(forward_src(port));
  if (!box) return;
  FcReply m;
  uint8_t out[US_NET_TX_BUF_SIZE];
  while (box->take(m)) {
    int n = m.len > 0 ? us_cfg_link(out, sizeof out, m.data, m.len, m.target) : 0;
    if (us_def(port).state == 1 && n > 0) us_tx(port, out, n);
  }
}

// Waits for input up to time_out x 10 ms, sending the CAN link's replies as they come in;
// true when the port is readable.
bool wait_input(int port, int fd, uint16_t time_out, bool idle) {
  struct timeval tv = {time_out / 100, static_cast<suseconds_t>(time_out % 100) * 10000};
  // With time_out 0 an idle port would spin; an empty buffer has nothing to drop anyway.
  if (time_out == 0 && idle) tv.tv_usec = 10000;
  FcReplyBox* box = fc_reply_box(forward_src(port));
  const int reply_fd = box ? box->fd() : -1;
  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    if (reply_fd >= 0) FD_SET(reply_fd, &rd);
    // Linux leaves the time not slept in tv: a reply does not restart the silence.
    if (select(std::max(fd, reply_fd) + 1, &rd, nullptr, nullptr, &tv) <= 0) return false;
    if (reply_fd >= 0 && FD_ISSET(reply_fd, &rd)) forward_replies(port);
    if (FD_ISSET(fd, &rd)) return true;
  }
}

int effective_protocol(int port, const UsartConfig& cfg) {
  if (cfg.protocol != 2 && SDNP_CHNL0_ADDR && ld(SDNP_CHNL0_ADDR->port) == port + 2) return 3;
  return cfg.protocol;
}

// Protocol 0: raw bytes for the PLC runtime kernel. Port 4 has no exchange buffer: its
// bytes are read and dropped so that they do not pile up.
void runtime_rx(int port, int fd) {
  if (port == 4 || !us_rtx_buf[port - 1]) {
    uint8_t sink[US_BUF_SIZE];
    if (read(fd, sink, sizeof sink) <= 0) mySleep(0, 10);
    return;
  }
  UsRTxBuf* b = us_rtx_buf[port - 1];
  ssize_t n = read(fd, b->rx_buf, sizeof b->rx_buf);
  // A failed read is no count: the kernel must never be told of 0xFFFF bytes.
  st(b->rx_num, n > 0 ? n : 0);
  if (n > 0)
    LNXsysSemGive(&SemID, port - 1);
  else
    mySleep(0, 10);
}

void slave_pass(int port, const UsartConfig& cfg, UsRxFifo& f) {
  if (port != 4) sys_err_clear(us_fault_bit(port));
  int fd = get_us_fd(port);
  if (!wait_input(port, fd, cfg.time_out, f.us_wp == 0)) {
    empty(f);
    return;
  }
  uint8_t rx_buf[US_BUF_SIZE];
  int proto = effective_protocol(port, cfg);
  if (proto == 0) return runtime_rx(port, fd);
  if (proto < 1 || proto > 3) {
    // The port belongs to someone else: leave its bytes, but do not spin on them.
    sched_yield();
    mySleep(0, 10);
    return;
  }
  ssize_t n = read(fd, rx_buf, sizeof rx_buf);
  if (n <= 0) {
    mySleep(0, 10);  // a hung-up line stays readable
    return;
  }
  if (proto == 1) rtu_slave_feed(port, cfg, f, rx_buf, static_cast<int>(n));
  else if (proto == 2) asc_slave_feed(port, cfg, f, rx_buf, static_cast<int>(n));
  else us_sdnp_rx(rx_buf, static_cast<int>(n), &sdnp_rx_buf0);
}

}  // namespace

void rtu_slave_feed(int port, const UsartConfig& cfg, UsRxFifo& f, const uint8_t* data, int n) {
  if (!us_fifo_append(f, data, n)) return;
  if (trace_on(TRACE_FRAME)) {
    trace(TRACE_FRAME, "us%d slave rx (%d held): ", port, f.us_wp);
    trace_bytes(TRACE_FRAME, "%02x ", data, n, "\n");
  }
  const char* why;
  int len = rtu_slave_cut(f.us_fifo, f.us_wp, cfg.station, &why);
  if (why) trace(TRACE_FRAME, "%s\n", why);
  if (len == FRAME_MORE) return;
  if (len > 0) rtu_slave_rx(f.us_fifo, len, port);
  empty(f);
}

int exter_moudle_tx(const uint8_t* frame, int n, int port) {
  if (n < 5) return 0;
  // Port 4 has no reply route: its requests are forwarded, their replies go nowhere.
  return fc_exchange_open(frame, static_cast<uint16_t>(n), static_cast<uint16_t>(n - 2), forward_src(port), 0,
                          frame[2], frame[0], 0)
             ? 1
             : 0;
}

void rtu_slave_rx(uint8_t* frame, int n, int port) {
  uint8_t answer[US_BUF_SIZE];
  int len;
  if (frame[1] == CFG_FUNCTION) {
    // Targets 0-253 are CAN modules: the CAN link forwards those frames and hands the
    // module's reply back to this port's task.
    if (frame[2] < 254) {
      exter_moudle_tx(frame, n, port);
      return;
    }
    static CfgSession sessions[4];  // one per port, each used by its port's task only
    len = cfg_data(sessions[port - 1], frame, answer, n - 2);
    if (len <= 0 || len > US_BUF_SIZE - 2) return;
  } else {
    len = modbus_data(frame, static_cast<u_short>(n - 2), answer);
  }
  put_crc(answer, len);
  len += 2;
  UsartConfig cfg{};
  us_get_config(port, &cfg);
  if (trace_on(TRACE_FRAME)) {
    trace(TRACE_FRAME, "us%d slave tx (duplex %d): ", port, cfg.duplex);
    trace_bytes(TRACE_FRAME, "%02x ", answer, len, "\n");
  }
  us_tx(port, answer, len);
}

void asc_slave_feed(int port, const UsartConfig& cfg, UsRxFifo& f, const uint8_t* data, int n) {
  if (!us_fifo_append(f, data, n)) return;
  if (trace_on(TRACE_FRAME)) {
    trace(TRACE_FRAME, "us%d slave rx: ", port);
    trace_bytes(TRACE_FRAME, "%c", data, n, "\n");
  }
  int bin = asc_slave_cut(f.us_fifo, f.us_wp, cfg.station);
  if (bin == FRAME_MORE) return;
  if (bin > 0) {
    uint8_t answer[US_BUF_SIZE / 2];
    uint8_t asc[US_BUF_SIZE];
    u_short len = modbus_data(f.us_fifo, static_cast<u_short>(bin - 1), answer);
    answer[len] = LRC(answer, len);
    u_short out = modbus_hex_asc(answer, asc, static_cast<u_short>(len + 1));
    // Written straight to the port: the ASCII slave answers without pause or handshake.
    int fd = get_us_fd(port);
    if (fd > 0) ignore_result(write(fd, asc, out));  // a failed answer is not reported
  }
  empty(f);
}

int us_sdnp_rx(const uint8_t* bytes, int n, SdnpRxBuf* ring) { return sdnp_ring_write(ring, bytes, n); }

int us_tx(int port, const uint8_t* data, int n) {
  if (n <= 0) return 0;
  int fd = get_us_fd(port);
  if (fd <= 0) return 0;
  UsartConfig cfg{};
  us_get_config(port, &cfg);
  if (cfg.time_delay) mySleep(0, cfg.time_delay * 10);
  if (cfg.duplex == 1 && cfg.port_type == 0) {
    // RS-232 handshake on the GPIO pins; ports 1 and 2 have no such lines.
    if (port != 3 && port != 4) return 0;
    const UsartDefine& def = port == 3 ? US2_DEF : US3_DEF;
    io_write(Io_Portfd, def.rts, 0);
    for (int i = 0; i <= cfg.time_out; ++i) {
      mySleep(0, 10);
      if (io_read(Io_Portfd, def.cts) == 0) return static_cast<int>(write(fd, data, n));
    }
    io_write(Io_Portfd, def.rts, 1);
    return 0;
  }
  return static_cast<int>(write(fd, data, n));
}

void us_rx_pass(int port, UsRxFifo& f) {
  forward_replies(port);  // a port that waits elsewhere (module master) sends them here
  UsartConfig cfg{};
  us_get_config(port, &cfg);
  if (cfg.state == 1)
    us_master_pass(port, f);
  else
    slave_pass(port, cfg, f);
}

void* us_rx_task(void* arg) {
  int port = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (port < 1 || port > 4) return nullptr;
  if (get_us_fd(port) <= 0) {
    log_msg(LOG_USER | LOG_ERR, "Us_rx_task fd error.\r\n");
    return nullptr;
  }
  static UsRxFifo fifo[4];
  empty(fifo[port - 1]);
  for (;;) us_rx_pass(port, fifo[port - 1]);
}
