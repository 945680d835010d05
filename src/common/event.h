// Time event settings (the event area of the parameter map).
#pragma once
#include <cstddef>
#include <cstdint>

struct EventConfig {
  uint8_t reset_lab;
  uint8_t rtc_ackupd_lab;
  uint8_t rtc_sec_lab;
  uint8_t ms_switch_lab;
  uint8_t sys_err_lab;
  uint8_t reserve0[3];
  uint8_t rtc_alarm_lab;
  uint8_t rtc_alarm_month;
  uint8_t rtc_alarm_day;
  uint8_t rtc_alarm_hour;
  uint8_t rtc_alarm_minute;
  uint8_t rtc_alarm_second;
  uint8_t rtc_timev_lab;
  uint8_t rtc_timev_type;
  uint8_t rtc_calev_lab;
  uint8_t rtc_calev_type;
  uint8_t reserve1[14];
};
static_assert(sizeof(EventConfig) == 32);
static_assert(offsetof(EventConfig, rtc_alarm_lab) == 8 && offsetof(EventConfig, rtc_timev_lab) == 14 &&
              offsetof(EventConfig, rtc_calev_type) == 17);

void event_para_init();
