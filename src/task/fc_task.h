// The CAN link task: one thread takes module transactions and pass-through requests off the
// CAN queue, sends each request as 8-byte segments, gathers the answer and stores it.
#pragma once
#include <cstdint>

#include "common/module.h"
#include "map/records.h"
#include "map/sys_err.h"

struct fcmodel {
  int flag;          // 1 while the channel is open
  int running;       // the task loops while 1
  int id;            // channel number
  int sock_fd;
  int protocol_len;  // request length in tx_buf, CRC included; 0 when none is being sent
  int real_tx_len;   // bytes of the request sent so far
  int rx_sign;       // 1 when no answer is awaited
  int size;          // of tx_buf
  uint8_t tx_buf[];
};
using pfcmodel_t = fcmodel*;

inline constexpr int FC_ANSWER_SIZE = 512;
inline constexpr uint32_t CAN_FAULT_BIT = SYS_ERR_CAN_MODULE;

// Allocates channel n with a transmit buffer of buf_size bytes, opens its socket and starts
// the task; the handle, or null.
pfcmodel_t fc_task_open(int n, int buf_size);
void* can_tx_task(void* handle);
// Builds the request of e into tx_buf and sends its first segment; 0 or -1 (nothing sent).
int master_send_start(pfcmodel_t h, const IOMConfig* e);
// One whole transaction of a taken entry: request, answer, storing or routing, the fault
// bit. 0 when it succeeded, -1 when it failed. ans holds FC_ANSWER_SIZE bytes.
int fc_transaction(pfcmodel_t h, const IOMConfig* e, uint8_t* ans);
// A taken job: its entry's transaction, then the outcome into its live entry
// (module_job_done). The transaction's result.
int fc_module_job(pfcmodel_t h, const ModuleJob& job, uint8_t* ans);
