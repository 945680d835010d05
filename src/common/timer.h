// The device clock and the POSIX timers that run callbacks in threads of their own.
#pragma once
#include <csignal>
#include <ctime>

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
