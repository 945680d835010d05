// What the start-up and the main loop call in the other subsystems: each subsystem's own
// header, plus the entry points of those not on this build yet (their defaults are in
// pending.cpp).
#pragma once
#include <cstdint>

#include "common/module.h"
#include "common/timer.h"
#include "drivers/ai_driver.h"
#include "drivers/can_driver.h"
#include "drivers/io_driver.h"
#include "drivers/net_driver.h"
#include "drivers/usart_driver.h"
#include "init/init.h"
#include "task/err_led.h"
#include "task/net_task.h"
#include "task/task.h"
#include "task/usart_task.h"

// CAN link
int make_can_dev(int n, char* name);
int fc_open(const char* name, const FcConfig* cfg);
int fc_task_open(int n, int buf_size);

// Module scan
void module_init();
void scan_init();
void scan_task();
void scan_extra_task();

// PID loops
void User_Program_10ms();

// DNP3 link and outstation tasks
void* sdnp_tcp_task(void* arg);
void* sdnp_task(void* arg);
