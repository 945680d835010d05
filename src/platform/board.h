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

// One CAN frame as the kernel's raw CAN sockets carry it (16 bytes): identifier with the
// remote (0x40000000) and error (0x20000000) flags, data length, data.
struct CanFrame {
  uint32_t can_id;
  uint8_t can_dlc;
  uint8_t pad[3];
  uint8_t data[8];
};
static_assert(sizeof(CanFrame) == 16);
inline constexpr uint32_t CAN_RTR = 0x40000000;
inline constexpr uint32_t CAN_ERR = 0x20000000;

// A receive filter: a frame passes when (its identifier & mask) == (id & mask).
struct CanFilter {
  uint32_t id;
  uint32_t mask;
};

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

  // CAN: a socket carrying CanFrame records for interface ifname, receiving nothing until
  // its filters are set; -1 if none. The board keeps each socket's filters itself.
  virtual int can_open(const char* /*ifname*/) { return unsupported(); }
  // Replaces the receive filters; error frames pass when their class is in err_mask.
  virtual int can_filter(int /*fd*/, const CanFilter* /*f*/, int /*n*/, uint32_t /*err_mask*/) {
    return unsupported();
  }
  // One frame out; one frame in that passes the filters, -1 with EAGAIN when none is
  // waiting (wait for it with poll on the descriptor).
  virtual int can_write(int /*fd*/, const CanFrame& /*f*/) { return unsupported(); }
  virtual int can_read(int /*fd*/, CanFrame* /*f*/) { return unsupported(); }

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
