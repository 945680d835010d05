// The device clock, the POSIX timers that run callbacks in threads of their own, and the
// once-a-second time-event check for the PLC runtime kernel.
#pragma once
#include <csignal>
#include <ctime>

#include "common/event.h"
#include "common/lib_date.h"

// Calendar clock of the board, in UTC.
void get_clock(TIMER* t);
// rtc_set_time, then gives the clock-set semaphore; the result of that give.
int set_clock(const TIMER* t);
// Sets the board's system clock and its battery-backed clock from the record.
void rtc_set_time(const TIMER* t);

// A timer on the real-time clock whose expiries run func(value), one after another, in a
// thread of the timer's own; 0 with the timer in *out, or -1.
int create_timer(void (*func)(union sigval v), int value, timer_t* out);
// Arms the timer: first expiry after msec milliseconds, then every msec if periodic. 1 or 0.
int init_timer(timer_t t, int msec, int periodic);
void close_timer(timer_t t);

// The second timer: started last in the system initialisation, for the life of the process.
void ev_rtc_init();
void ev_rtc_close();
void rtc_sec_task(union sigval v);

// Semaphores due at one second of UTC time under the given settings: bit n set means give
// semaphore n (second tick 5, alarm 4, timed event 6, calendar event 7).
unsigned rtc_event_sems(const EventConfig& e, const struct tm& now);

void ev_sec_cfg(int enable);
void ev_time_cfg(int enable, int type);
void ev_cale_cfg(int enable, int type);
void ev_clk_cfg(int flags, int month, int day, int hour, int minute, int second);
