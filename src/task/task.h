// The threads and the main loop.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "drivers/board_def.h"

extern pthread_t net0_thread[3], net1_thread[3], usr_thread[4], dnp_thread;
extern struct fcmodel* can_link;  // the CAN channel (task/fc_task.h)

// The start-up of memory, devices and timers; 0, or the failure of init_mem.
int system_init();
void init_device();
void create_task();
void timer_task();
void sys_changed();
int mySleep(int sec, int msec);
