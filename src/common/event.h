// Time events for the PLC runtime kernel: the once-a-second check of the event settings
// (the event area of the parameter map) and the setters the kernel's configuration uses.
#pragma once
#include <csignal>
#include <ctime>

#include "map/records.h"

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
