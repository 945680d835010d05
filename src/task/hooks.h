// What the start-up and the main loop call in the other subsystems: each subsystem's own
// header.
#pragma once
#include <cstdint>

#include "common/event.h"
#include "common/module.h"
#include "common/module_queue.h"
#include "common/pid.h"
#include "common/timer.h"
#include "drivers/ai_driver.h"
#include "drivers/can_driver.h"
#include "drivers/io_driver.h"
#include "drivers/net_driver.h"
#include "drivers/usart_driver.h"
#include "init/init.h"
#include "task/err_led.h"
#include "task/fc_task.h"
#include "task/net_task.h"
#include "task/sdnp_task.h"
#include "task/sdnp_tcp_task.h"
#include "task/task.h"
#include "task/usart_task.h"
