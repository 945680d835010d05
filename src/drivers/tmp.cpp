// Board temperature: a 12-bit reading every 250 ms, published as the mean of four.
#include <syslog.h>

#include "drivers/ai_driver.h"
#include "map/shared.h"
#include "platform/board.h"
#include "platform/trace.h"

namespace {
constexpr uint8_t TMP_ADDR = 0x48;
int tmp_fd = -1;

// The 12-bit code as a signed count of sixteenths.
int signed_code(uint16_t code) { return code & 0x800 ? static_cast<int>(code) - 4096 : code; }
}  // namespace

void tmp_init() {
  auto& b = platform::board();
  int h = b.tmp_open();
  if (h <= 0) {
    log_msg(LOG_USER | LOG_ERR, "Open tmp device failed.\r\n");
    tmp_fd = -1;
    return;
  }
  tmp_fd = h;
  if (b.tmp_select(h, TMP_ADDR) < 0) {
    log_msg(LOG_USER | LOG_ERR, "Ioctl tmp device failed.\r\n");
    return;
  }
  static constexpr uint8_t kConfig[2] = {0x01, 0xC0};
  b.tmp_write(h, kConfig, 2);
  sys_ad_buf.ad_point[3] = 0;
}

float tmp_degrees(uint16_t code) {
  return code <= 2047 ? static_cast<float>(code / 16) : -static_cast<float>((4096 - code) / 16);
}

void tmp_input() {
  if (tmp_fd < 0) return;
  uint8_t b[2];
  if (platform::board().tmp_read(tmp_fd, TMP_ADDR, 0x00, b) != 0) return;
  auto& s = sys_ad_buf;
  if (s.ad_point[3] > 3) s.ad_point[3] = 0;
  s.ad3_n[s.ad_point[3]++] = static_cast<uint16_t>(((b[0] << 8) | b[1]) >> 4);
  if (s.ad_point[3] <= 3) return;
  // Averaged as signed readings, so that a block around 0 degrees stays near 0.
  int sum = 0;
  for (uint16_t c : s.ad3_n) sum += signed_code(c);
  const auto code = static_cast<uint16_t>((sum >> 2) & 0xFFF);
  st(s.ad3_p, code);
  st(s.ad3_f, tmp_degrees(code));
  s.ad_point[3] = 0;
}
