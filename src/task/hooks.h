// What the start-up and the main loop call in the other subsystems.
#pragma once
#include <cstdint>

#include "drivers/can_driver.h"
#include "drivers/net_driver.h"
#include "drivers/usart_driver.h"
#include "init/init.h"
#include "task/task.h"

// GPIO and local I/O
extern int Io_Portfd;
int io_open();
int io_config(int h, IoDefine d);
int io_read(int h, IoDefine d);
int io_write(int h, IoDefine d, uint8_t level);
void io_close(int h);
void ai_init();
void ai_input();
void Ao_Init();
void Ao_Output();
void di_init();
void di_input();
void do_init();
void do_output();
void Pi_Init();
void Pi_Input();
void Po_Init();
void Po_Output();
void tmp_init();
void adc_init();

// Status LEDs and error word
void err_led_task();

// Serial ports
int us_tx(int port, const uint8_t* data, int n);
void* us_rx_task(void* arg);

// Ethernet
void* net_rx_task(void* arg);

// CAN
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

// Clock and time events
void ev_rtc_init();

// DNP3
void* sdnp_tcp_task(void* arg);
void* sdnp_task(void* arg);
