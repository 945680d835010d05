#include "common/module_queue.h"

#define QUEUE_INIT {nullptr, 0, 0, 0, 0, PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER}
ModuleRTxBuf module_addr[MODULE_QUEUES] = {QUEUE_INIT, QUEUE_INIT, QUEUE_INIT, QUEUE_INIT, QUEUE_INIT,
                                           QUEUE_INIT, QUEUE_INIT, QUEUE_INIT, QUEUE_INIT};
#undef QUEUE_INIT

void clear_quen_buffer(int slot) {
  if (slot < 0 || slot >= MODULE_QUEUES) return;
  ModuleRTxBuf& q = module_addr[slot];
  pthread_mutex_lock(&q.mutex);
  q.rd_p = q.wr_p = q.full = 0;
  q.empty = 1;
  pthread_mutex_unlock(&q.mutex);
}
