/*
 * Carries out the board operations through Linux device nodes, ioctls and sockets. The class holds
 * no data: an open call hands back a plain file descriptor, which the caller keeps and passes to
 * the later calls for that device. The clock and RTC calls need no handle.
 */
#pragma once
#include "platform/board.h"

namespace platform {

// start_check is not overridden, so the base class's answer of 0 lets the firmware start.
class LinuxBoard : public Board {
 public:
  const char* name() const override { return "linux"; }
  int gpio_open() override;
  int gpio_config(int h, uint16_t pin, uint16_t mode) override;
  int gpio_read(int h, uint16_t pin, uint16_t* value) override;
  int gpio_write(int h, uint16_t pin, uint16_t value) override;
  void gpio_close(int h) override;
  int spi_open() override;
  int spi_bits_per_word(int h, uint8_t bits) override;
  int spi_max_speed(int h, uint32_t hz) override;
  int spi_transfer16(int h, uint16_t tx, uint16_t* rx) override;
  int tmp_open() override;
  int tmp_select(int h, uint8_t addr) override;
  int tmp_write(int h, const uint8_t* data, int n) override;
  int tmp_read(int h, uint8_t addr, uint8_t reg, uint8_t out[2]) override;
  int adc_open() override;
  int adc_read(int h, uint32_t* value) override;
  int rtc_set(const struct tm& t) override;
  int clock_get(struct timespec* ts) override;
  int clock_set(const struct timespec* ts) override;
  int serial_line_mode(int fd, const serial_rs485_232& mode) override;
  int can_open(const char* ifname) override;
  int can_filter(int fd, const CanFilter* f, int n, uint32_t err_mask) override;
  int can_write(int fd, const CanFrame& f) override;
  int can_read(int fd, CanFrame* f) override;
};

}  // namespace platform
