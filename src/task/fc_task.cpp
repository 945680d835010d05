#include "task/fc_task.h"

#include <poll.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/fc_link.h"
#include "common/modbus_master.h"
#include "common/modbus_slave.h"
#include "common/module.h"
#include "common/module_queue.h"
#include "drivers/can_driver.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "platform/trace.h"
#include "task/task.h"

namespace {

constexpr int FRAME_TIMEOUT_MS = 1000;
// These ids come from the module side. Outgoing frames carry the module address n: n for the first
// segment, 0x200 + n for later ones, and 0x400 + n to ask for more of the answer.
constexpr uint32_t ID_ANSWER_FIRST = 0x0FE, ID_ANSWER_NEXT = 0x2FE, ID_ASK_NEXT = 0x4FE;

// The pass-through request being transferred (module_type 250), as taken from fc_buf.
struct Pass {
  FcRequest r{};
  uint8_t req[US_NET_TX_BUF_SIZE];
  bool taken = false;
} pass;

// The timeout applies to each wait, not to the whole transaction, so a long answer may take longer
// than a second.
bool wait_frame(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, FRAME_TIMEOUT_MS) == 1 && (p.revents & POLLIN);
}

// Sends the next segment of the request in tx_buf; its length, or -1.
int send_segment(pfcmodel_t h, uint32_t id) {
  int len = fc_next_segment(h->protocol_len, h->real_tx_len, h->size);
  if (fc_write_frame(h->sock_fd, id, false, h->tx_buf + h->real_tx_len, len) < 0) return -1;
  h->real_tx_len += len;
  return len;
}

// tx_buf less the room its CRC16 needs behind the request.
std::span<uint8_t> request_room(pfcmodel_t h) {
  // Without the test a size below 2 would turn into a huge unsigned length. A 512-byte buffer
  // leaves 510 for the request.
  return {h->tx_buf, static_cast<size_t>(h->size > 2 ? h->size - 2 : 0)};
}

}  // namespace

int master_send_start(pfcmodel_t h, const IOMConfig* e) {
  h->protocol_len = h->real_tx_len = 0;
  // Cleared before any early return, so that a failure here cannot make fc_transaction answer the
  // ticket of an earlier request.
  pass.taken = false;
  const std::span<uint8_t> room = request_room(h);
  int len;
  if (e->module_type != MODULE_PASS_THROUGH) {
    len = fc_modbus_command(e, room);
    // Only a function without a CAN request goes out as a bare CRC (type 144); an entry
    // refused for its count or size sends nothing.
    const uint8_t f = e->signal_type;
    if (len == 0 && (e->module_type == MODULE_CAN_EXTRA || modbus_is_read(f) || modbus_is_multiple_write(f)))
      return -1;
  } else {
    if (!fc_exchange_take(&pass.r, pass.req, sizeof pass.req)) return -1;
    pass.taken = true;
    len = fc_pass_request(pass.req, pass.r.received, pass.r.recv_num, pass.r.src_port, pass.r.net_protocol,
                          room.data(), static_cast<int>(room.size()));
    if (len == 0) return -1;
  }
  if (len + 2 > h->size) return -1;
  put_be16(h->tx_buf + len, CRC16(h->tx_buf, static_cast<u_short>(len)));
  h->protocol_len = len + 2;
  if (send_segment(h, e->module_address) < 0) {
    std::fputs("FC_CAN master frame send err\n", stderr);
    h->protocol_len = h->real_tx_len = 0;
    return -1;
  }
  return 0;
}

int fc_transaction(pfcmodel_t h, const IOMConfig* e, uint8_t* ans) {
  const uint32_t n = e->module_address;
  bool failed = master_send_start(h, e) != 0;
  h->rx_sign = 0;
  int L = 0;
  while (!h->rx_sign && !failed) {
    if (!wait_frame(h->sock_fd)) {
      failed = true;
      break;
    }
    uint32_t id;
    uint8_t data[8];
    int len = fc_read_frame(h->sock_fd, &id, data, sizeof data);
    if (len == -1 && errno == EAGAIN) continue;  // a frame the filters dropped woke the wait
    if (len < 0) {
      failed = true;
      break;
    }
    if (id == ID_ANSWER_FIRST || id == ID_ANSWER_NEXT) {
      if (id == ID_ANSWER_FIRST) L = 0;
      if (L > FC_ANSWER_SIZE - 8) L = FC_ANSWER_SIZE - 8;
      std::memcpy(ans + L, data, len);
      L += len;
      if (len == 8) {
        if (fc_write_frame(h->sock_fd, 0x400 + n, true, nullptr, 0) < 0) failed = true;
      } else {
        h->rx_sign = 1;
      }
    } else if (id == ID_ASK_NEXT) {
      int seg = send_segment(h, 0x200 + n);
      if (seg < 0) failed = true;
      if (seg < 8) h->protocol_len = h->real_tx_len = 0;
    } else {
      failed = true;
    }
  }
  if (h->rx_sign && !failed) {
    if (L < 2 || CRC16(ans, static_cast<u_short>(L)) != 0) {
      failed = true;
    } else if (e->module_type == MODULE_PASS_THROUGH) {
      // The requester frames the reply for its own port; a shorter one is not handed back
      // and the requester's wait runs out.
      if (L > 9) fc_exchange_answer(pass.r, ans, static_cast<uint16_t>(L));
    } else {
      fc_modbus_save(e, ans, L - 2);
    }
  }
  if (failed) {
    if (pass.taken) fc_exchange_answer(pass.r, nullptr, 0);
    h->rx_sign = 1;
    h->protocol_len = h->real_tx_len = 0;
    sys_err_set(CAN_FAULT_BIT);
    return -1;
  }
  sys_err_clear(CAN_FAULT_BIT);
  return 0;
}

int fc_module_job(pfcmodel_t h, const ModuleJob& job, uint8_t* ans) {
  int rc = fc_transaction(h, &job.entry, ans);
  module_job_done(job, rc == 0);
  return rc;
}

void* can_tx_task(void* handle) {
  auto* h = static_cast<pfcmodel_t>(handle);
  static uint8_t ans[FC_ANSWER_SIZE];
  add_filter(h->sock_fd);
  add_err_filter(h->sock_fd);
  h->rx_sign = 1;
  FcConfig cfg{};
  fc_get_config(0, &cfg);
  while (ld(h->running)) {
    if (cfg.state != 1) {
      sched_yield();
      mySleep(0, 10);  // a port not in use would spin here otherwise
      continue;
    }
    ModuleJob job;
    if (recv_fc_module(&job) != 1) continue;
    if (cfg.protocol != 1) {
      sched_yield();
      continue;
    }
    fc_module_job(h, job, ans);
    sched_yield();
  }
  trace(TRACE_MSG, "CAN_TX_Exit\n");
  return nullptr;
}

pfcmodel_t fc_task_open(int n, int buf_size) {
  auto* h = static_cast<pfcmodel_t>(std::calloc(1, sizeof(fcmodel) + buf_size));
  if (!h) {
    trace(TRACE_MSG, "FC_CAN:  calloc fcmodle mem err\n");
    return nullptr;
  }
  int fd = create_can_socket(n);
  if (fd <= 0) {
    trace(TRACE_MSG, "create can socket err.\r\n");
    std::free(h);
    return nullptr;
  }
  h->sock_fd = fd;
  h->size = buf_size;
  h->id = n;
  if (ld(h->running) == 0) {
    st(h->running, 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_t t;
    if (int rc = pthread_create(&t, &attr, can_tx_task, h); rc != 0) {
      trace(TRACE_MSG, "can not create can tx task:%s\n", std::strerror(rc));
      st(h->running, 0);
    }
    pthread_attr_destroy(&attr);
  }
  h->flag = 1;
  return h;
}
