// Transfer queues that carry module jobs (due entries) from the main loop to the port tasks:
// slots 0-2 serial ports 1-3, 7 CAN (5-6 for the Ethernet ports and 8 are never filled; 3
// and 4 unused).
// Each queue has its own mutex and condition variable; no two are ever held together.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "common/module.h"

inline constexpr int MODULE_QUEUES = 9;
inline constexpr int MODULE_QUEUE_LEN = 32;
inline constexpr int CAN_QUEUE = 7;
// A CAN configuration pass-through request: overtakes the polling traffic.
inline constexpr uint8_t MODULE_PASS_THROUGH = 250;

struct ModuleRTxBuf {
  ModuleJob* jobs;  // ring storage of MODULE_QUEUE_LEN jobs, or none
  uint16_t rd_p;
  uint16_t wr_p;
  uint16_t full;
  uint16_t empty;
  pthread_cond_t cond;
  pthread_mutex_t mutex;
};

extern ModuleRTxBuf module_addr[MODULE_QUEUES];

// Gives the slots of the ports this board has their ring storage (static: nothing is
// allocated), every queue empty; module_exit takes the storage away again.
void module_init();
void module_exit();

// Appends a copy of the job to serial queue id - 1 (id 1..3); 0 when full, null or no
// such queue.
int send_us_module(int id, const ModuleJob* job);
// Takes the oldest job of serial queue id - 1 (id 1..4), waiting while it is empty:
// for ever with wait_ms < 0, else at most wait_ms. 1 with the copy, 0 when the wait ended
// with nothing to take. Port 4 has no queue: it waits wait_ms (never for ever), gives 0.
int recv_us_module(int id, ModuleJob* out, int wait_ms = -1);
int recv_fc_module(ModuleJob* out, int wait_ms = -1);
// send_fc_module (drivers/can_driver.h) appends to the CAN queue, a pass-through request
// (module_type 250) at its head.

// Empties one queue (slots outside 0..8 are ignored).
void clear_quen_buffer(int slot);
// Entries waiting in a queue (0 for a slot outside 0..8).
int module_queue_len(int slot);
