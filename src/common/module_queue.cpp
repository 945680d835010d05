#include "common/module_queue.h"

#include <time.h>

#include <cerrno>

#include "drivers/board_def.h"
#include "drivers/can_driver.h"

// Static initialisers make the mutexes usable before module_init has run; the null ring makes
// append and push_head return 0 until then.
#define QUEUE_INIT {nullptr, 0, 0, 0, 0, PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER}
ModuleRTxBuf module_addr[MODULE_QUEUES] = {QUEUE_INIT, QUEUE_INIT, QUEUE_INIT, QUEUE_INIT, QUEUE_INIT,
                                           QUEUE_INIT, QUEUE_INIT, QUEUE_INIT, QUEUE_INIT};
#undef QUEUE_INIT

namespace {

ModuleJob ring_storage[MODULE_QUEUES][MODULE_QUEUE_LEN];

uint16_t next(uint16_t p) { return static_cast<uint16_t>((p + 1) % MODULE_QUEUE_LEN); }
// The length is added before the modulo because 0 - 1 would stay negative: prev(0) is (0 + 31) %
// 32 = 31.
uint16_t prev(uint16_t p) { return static_cast<uint16_t>((p + MODULE_QUEUE_LEN - 1) % MODULE_QUEUE_LEN); }

bool has_port(int slot) {
  switch (slot) {
    case 0: return US0_DEF.state == 1;
    case 1: return US1_DEF.state == 1;
    case 2: return US2_DEF.state == 1;
    case 5: return NET0_DEF.state == 1;
    case 6: return NET1_DEF.state == 1;
    case 7: return FC_DEF.state == 1;
    case 8: return true;
    default: return false;
  }
}

// Under the queue's mutex.
void wake(ModuleRTxBuf& q) {
  // take sets empty to 1 just before it waits, so the signal is skipped when no taker has
  // announced itself.
  if (q.empty == 1) pthread_cond_signal(&q.cond);
}

int append(int slot, const ModuleJob* job) {
  if (!job) return 0;
  ModuleRTxBuf& q = module_addr[slot];
  pthread_mutex_lock(&q.mutex);
  int ok = 0;
  if (q.jobs && !q.full) {
    q.jobs[q.wr_p] = *job;
    q.wr_p = next(q.wr_p);
    if (q.wr_p == q.rd_p) q.full = 1;
    wake(q);
    ok = 1;
  }
  pthread_mutex_unlock(&q.mutex);
  return ok;
}

int push_head(int slot, const ModuleJob* job) {
  if (!job) return 0;
  ModuleRTxBuf& q = module_addr[slot];
  pthread_mutex_lock(&q.mutex);
  int ok = 0;
  if (q.jobs) {
    q.rd_p = prev(q.rd_p);
    if (q.full) {
      q.wr_p = q.rd_p;  // the newest entry's slot is taken over
    } else if (q.rd_p == q.wr_p) {
      q.wr_p = prev(q.wr_p);  // the newest entry is dropped: one short of full
    }
    q.jobs[q.rd_p] = *job;
    wake(q);
    ok = 1;
  }
  pthread_mutex_unlock(&q.mutex);
  return ok;
}

bool queue_empty(const ModuleRTxBuf& q) { return q.rd_p == q.wr_p && !q.full; }

int take(int slot, ModuleJob* out, int wait_ms) {
  if (!out) return 0;
  ModuleRTxBuf& q = module_addr[slot];
  struct timespec until {};
  if (wait_ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &until);
    long ns = until.tv_nsec + (wait_ms % 1000) * 1000000L;
    until.tv_sec += wait_ms / 1000 + ns / 1000000000L;
    until.tv_nsec = ns % 1000000000L;
  }
  pthread_mutex_lock(&q.mutex);
  int rc = 0;
  while (queue_empty(q) && rc != ETIMEDOUT) {
    q.empty = 1;
    rc = wait_ms < 0 ? pthread_cond_wait(&q.cond, &q.mutex) : pthread_cond_timedwait(&q.cond, &q.mutex, &until);
    q.empty = 0;
  }
  int got = 0;
  if (!queue_empty(q) && q.jobs) {
    *out = q.jobs[q.rd_p];
    q.rd_p = next(q.rd_p);
    q.full = 0;
    got = 1;
  }
  pthread_mutex_unlock(&q.mutex);
  return got;
}

// The conditions wait on the monotonic clock, so a clock set by the user does not stretch
// or cut a wait.
bool init_conditions() {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  for (ModuleRTxBuf& q : module_addr) {
    pthread_cond_destroy(&q.cond);
    pthread_cond_init(&q.cond, &a);
  }
  pthread_condattr_destroy(&a);
  return true;
}

}  // namespace

void module_init() {
  static const bool conditions = init_conditions();
  (void)conditions;
  for (int s = 0; s < MODULE_QUEUES; ++s) {
    ModuleRTxBuf& q = module_addr[s];
    pthread_mutex_lock(&q.mutex);
    q.jobs = has_port(s) ? ring_storage[s] : nullptr;
    if (q.jobs)
      for (ModuleJob& j : ring_storage[s]) j = ModuleJob{};
    q.rd_p = q.wr_p = q.full = 0;
    q.empty = 0;
    pthread_mutex_unlock(&q.mutex);
  }
}

void module_exit() {
  for (ModuleRTxBuf& q : module_addr) {
    pthread_mutex_lock(&q.mutex);
    q.jobs = nullptr;
    q.rd_p = q.wr_p = q.full = 0;
    pthread_mutex_unlock(&q.mutex);
  }
}

int send_us_module(int id, const ModuleJob* job) {
  if (id < 1 || id > 3) return 0;
  return append(id - 1, job);
}

int recv_us_module(int id, ModuleJob* out, int wait_ms) {
  if (id < 1 || id > 4) return 0;
  if (id == 4) {
    // Nothing is ever queued for port 4; a bounded wait keeps its caller from hanging.
    if (wait_ms >= 0) {
      struct timespec t = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
      nanosleep(&t, nullptr);
    }
    return 0;
  }
  return take(id - 1, out, wait_ms);
}

int send_fc_module(const ModuleJob* job) {
  if (!job) return 0;
  return job->entry.module_type == MODULE_PASS_THROUGH ? push_head(CAN_QUEUE, job) : append(CAN_QUEUE, job);
}

int send_fc_module(const IOMConfig* iomp) {
  if (!iomp) return 0;
  const ModuleJob job{*iomp, ModuleTable::NONE, 0, 0};
  return send_fc_module(&job);
}

int recv_fc_module(ModuleJob* out, int wait_ms) { return take(CAN_QUEUE, out, wait_ms); }


void clear_quen_buffer(int slot) {
  if (slot < 0 || slot >= MODULE_QUEUES) return;
  ModuleRTxBuf& q = module_addr[slot];
  pthread_mutex_lock(&q.mutex);
  q.rd_p = q.wr_p = q.full = 0;
  q.empty = 1;
  pthread_mutex_unlock(&q.mutex);
}

int module_queue_len(int slot) {
  if (slot < 0 || slot >= MODULE_QUEUES) return 0;
  ModuleRTxBuf& q = module_addr[slot];
  pthread_mutex_lock(&q.mutex);
  // Example: wr_p 3 and rd_p 30 give (3 + 32 - 30) % 32 = 5. A full ring would compute as 0, hence
  // the separate case.
  int n = q.full ? MODULE_QUEUE_LEN : (q.wr_p + MODULE_QUEUE_LEN - q.rd_p) % MODULE_QUEUE_LEN;
  pthread_mutex_unlock(&q.mutex);
  return n;
}
