// Battery voltage: one converter read every 250 ms, published after four.
#include <syslog.h>

#include <cstdio>

#include "drivers/ai_driver.h"
#include "map/shared.h"
#include "platform/board.h"
#include "platform/trace.h"

namespace {
int adc_fd = -1;
}

void adc_init() {
  int h = platform::board().adc_open();
  if (h <= 0) {
    log_msg(LOG_USER | LOG_ERR, "Open Adc(battery) failed.\r\n");
    adc_fd = -1;
    return;
  }
  adc_fd = h;
  sys_ad_buf.ad_point[2] = 0;
}

void adc_input() {
  if (adc_fd < 0) return;
  uint32_t v;
  if (platform::board().adc_read(adc_fd, &v) != 0) {
    std::perror("Adc_input error!\r\n");
    return;
  }
  auto& s = sys_ad_buf;
  if (s.ad_point[2] > 3) s.ad_point[2] = 0;
  s.ad2_n[s.ad_point[2]++] = static_cast<uint16_t>(v);
  if (s.ad_point[2] <= 3) return;
  unsigned sum = 0;
  for (uint16_t c : s.ad2_n) sum += c;
  st(s.ad2_p, static_cast<uint16_t>(sum >> 2));
  // Scaled from the latest reading, not from the mean.
  float p = static_cast<float>(v * 3.3);
  st(s.ad2_f, static_cast<float>(2 * p / 1024.0));
  s.ad_point[2] = 0;
}
