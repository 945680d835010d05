// Transfer queues that carry due module entries from the main loop to the port tasks:
// slots 0-2 serial ports 1-3, 5-6 Ethernet ports, 7 CAN, 8 reserved (3 and 4 unused).
#pragma once
#include <pthread.h>

#include <cstdint>

#include "common/module.h"

inline constexpr int MODULE_QUEUES = 9;
inline constexpr int MODULE_QUEUE_LEN = 32;

struct ModuleRTxBuf {
  IOMConfig* iomp;  // ring storage of MODULE_QUEUE_LEN entries, or none
  uint16_t rd_p;
  uint16_t wr_p;
  uint16_t full;
  uint16_t empty;
  pthread_cond_t cond;
  pthread_mutex_t mutex;
};

extern ModuleRTxBuf module_addr[MODULE_QUEUES];

// Empties one queue (slots outside 0..8 are ignored).
void clear_quen_buffer(int slot);
