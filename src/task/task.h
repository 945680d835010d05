// The threads and the main loop.
#pragma once
#include <cstdint>

#include "drivers/board_def.h"

// The start-up of memory, devices and timers; 0, or the failure of init_mem.
int system_init();
void init_device();
void create_task();
void timer_task();
void sys_changed();
// Sends what the PLC runtime kernel left in the pass-through buffers of serial ports 1-3.
void plc_passthrough_tx();
int mySleep(int sec, int msec);
