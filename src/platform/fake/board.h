// A board for tests and fuzzers: the clock is a number (setting it reaches nothing else),
// the RTC accepts every write, and every other device is unsupported.
#pragma once
#include "platform/board.h"

namespace platform {

class FakeBoard : public Board {
 public:
  time_t now = 1700000000;
  int rtc_sets = 0;

  const char* name() const override { return "fake"; }
  int gpio_open() override { return -1; }
  int gpio_config(int, uint16_t, uint16_t) override { return -1; }
  int gpio_read(int, uint16_t, uint16_t*) override { return -1; }
  int gpio_write(int, uint16_t, uint16_t) override { return -1; }
  void gpio_close(int) override {}
  int spi_open() override { return -1; }
  int spi_bits_per_word(int, uint8_t) override { return -1; }
  int spi_max_speed(int, uint32_t) override { return -1; }
  int spi_transfer16(int, uint16_t, uint16_t*) override { return -1; }
  int tmp_open() override { return -1; }
  int tmp_select(int, uint8_t) override { return -1; }
  int tmp_write(int, const uint8_t*, int) override { return -1; }
  int tmp_read(int, uint8_t, uint8_t, uint8_t*) override { return -1; }
  int adc_open() override { return -1; }
  int adc_read(int, uint32_t*) override { return -1; }
  int rtc_set(const struct tm&) override { return ++rtc_sets, 0; }
  int clock_get(struct timespec* ts) override {
    ts->tv_sec = now;
    ts->tv_nsec = 0;
    return 0;
  }
  int clock_set(const struct timespec* ts) override {
    now = ts->tv_sec;
    return 0;
  }
  int serial_line_mode(int, const serial_rs485_232&) override { return -1; }
  int can_open(const char*) override { return -1; }
};

}  // namespace platform
