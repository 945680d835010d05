// The threads and the main loop.
#pragma once
#include <pthread.h>

#include <cstdint>

struct NetDefine {
  uint8_t state;
};
struct IoDefine {
  uint8_t state;
  uint8_t pio;
};
struct UsartDefine {
  uint8_t state;
  IoDefine rts;
  IoDefine cts;
};
struct FcDefine {
  uint8_t spi_id;
  uint8_t state;
};

// The board's fixed equipment (state 1 = present).
extern const NetDefine NET0_DEF, NET1_DEF;
extern const UsartDefine US0_DEF, US1_DEF, US2_DEF, US3_DEF;
extern const FcDefine FC_DEF;
extern const IoDefine ERR_LED_DEF, RUN_LED_DEF, STAT_LED_DEF;

extern pthread_t net0_thread[3], net1_thread[3], usr_thread[4], dnp_thread;
extern int can_fd;

int system_init();
void init_device();
void create_task();
void timer_task();
void sys_changed();
int mySleep(int sec, int msec);
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Passes seen while a serial settings change is pending (exposed for tests).
uint8_t sys_changed_counter();
