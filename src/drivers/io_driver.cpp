// GPIO access through the board: one self-contained request per call on the shared
// handle, so the main loop, the serial tasks and the LEDs need no lock.
#include "drivers/io_driver.h"

#include <syslog.h>

#include "platform/board.h"
#include "platform/trace.h"

int Io_Portfd = -1;

namespace {
// Configuration codes to the GPIO driver's modes; 0 for a code it has no mode for.
uint16_t mode_of(uint8_t state) {
  switch (state) {
    case 1: case 3: return 1;
    case 2: case 4: return 2;
    case 129: return 129;
    case 130: return 130;
    default: return 0;
  }
}
}  // namespace

int io_open() {
  int h = platform::board().gpio_open();
  if (h <= 0) log_msg(LOG_USER | LOG_ERR, "Open /dev/at91io failed.\r\n");
  Io_Portfd = h;
  return h;
}

int io_config(int h, IoDefine d) {
  uint16_t mode = mode_of(d.state);
  if (mode) platform::board().gpio_config(h, d.pio, mode);
  return 0;
}

int io_read(int h, IoDefine d) {
  uint16_t v = 0;
  if (platform::board().gpio_read(h, d.pio, &v) != 0) return 0;
  return v ? 1 : 0;
}

int io_write(int h, IoDefine d, uint8_t level) {
  platform::board().gpio_write(h, d.pio, level);
  return 0;
}

void io_close(int h) {
  if (h > 0) platform::board().gpio_close(h);
}
