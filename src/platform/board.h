// The board abstraction: every device the firmware touches, as one small interface.
// Two boards implement it: the Linux board (device nodes and their requests) and the
// simulated board (a mapped board image, see sim/board_image.h). board() returns the one
// chosen at start from RTU_BOARD ("sim" or unset/"linux"); nothing else chooses.
//
// Handles are ints as on the board: > 0 valid, <= 0 failed. Results: 0 or a count on
// success, -1 with errno set on failure. Operations a board lacks return -1 with ENOTSUP
// ("unsupported") rather than being #ifdef'd out in the callers.
#pragma once
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace platform {

// Line-mode request record handed to the board's serial driver (16 bytes).
struct serial_rs485_232 {
  uint32_t flag;
  uint32_t rts_def;
  uint32_t cts_def;
  uint16_t timeout;
  uint16_t pad;
};
static_assert(sizeof(serial_rs485_232) == 16);

class Board {
 public:
  virtual ~Board() = default;
  // Every device operation defaults to "unsupported" (-1, errno ENOTSUP): a board
  // overrides only what it has.
  virtual const char* name() const = 0;

  // GPIO device: one pin per request.
  virtual int gpio_open() { return unsupported(); }
  virtual int gpio_config(int /*h*/, uint16_t /*pin*/, uint16_t /*mode*/) { return unsupported(); }
  virtual int gpio_read(int /*h*/, uint16_t /*pin*/, uint16_t* /*value*/) { return unsupported(); }
  virtual int gpio_write(int /*h*/, uint16_t /*pin*/, uint16_t /*value*/) { return unsupported(); }
  virtual void gpio_close(int /*h*/) {}

  // Analog converter on SPI: set-up, then one full-duplex 16-bit word per transfer.
  virtual int spi_open() { return unsupported(); }
  virtual int spi_bits_per_word(int /*h*/, uint8_t /*bits*/) { return unsupported(); }
  virtual int spi_max_speed(int /*h*/, uint32_t /*hz*/) { return unsupported(); }
  virtual int spi_transfer16(int /*h*/, uint16_t /*tx*/, uint16_t* /*rx*/) { return unsupported(); }

  // Temperature sensor on I2C: one combined write-register/read-two-bytes transaction.
  virtual int tmp_open() { return unsupported(); }
  virtual int tmp_select(int /*h*/, uint8_t /*addr*/) { return unsupported(); }
  virtual int tmp_write(int /*h*/, const uint8_t* /*data*/, int /*n*/) { return unsupported(); }
  virtual int tmp_read(int /*h*/, uint8_t /*addr*/, uint8_t /*reg*/, uint8_t* /*out*/) { return unsupported(); }

  // Battery converter: one 32-bit read.
  virtual int adc_open() { return unsupported(); }
  virtual int adc_read(int /*h*/, uint32_t* /*value*/) { return unsupported(); }

  // Battery-backed real-time clock: set only.
  virtual int rtc_set(const struct tm& /*t*/) { return unsupported(); }

  // Calendar clock of the device. The simulated board never sets the host's clock.
  virtual int clock_get(struct timespec* /*ts*/) { return unsupported(); }
  virtual int clock_set(const struct timespec* /*ts*/) { return unsupported(); }

  // Serial driver line mode (RS-485 direction control). Fails on a pty; callers ignore it.
  virtual int serial_line_mode(int /*fd*/, const serial_rs485_232& /*mode*/) { return unsupported(); }

  // CAN: a socket carrying 16-byte CAN frame records for interface ifname; -1 if none.
  virtual int can_open(const char* /*ifname*/) { return unsupported(); }

  // Whether the firmware may start on this host: 0, or -1 after printing why not.
  virtual int start_check() { return 0; }

 protected:
  static int unsupported() {
    errno = ENOTSUP;
    return -1;
  }
};

Board& board();

// For tests: replace the board (nullptr returns to the one chosen at start).
void set_board(Board* b);

// Calendar time through the board clock.
time_t clock_now();

}  // namespace platform
