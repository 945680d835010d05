// Analog inputs: one converter cycle of nine 16-bit transfers per main-loop pass, block
// means of rt samples per channel, then the two-point calibration.
#include "drivers/ai_driver.h"

#include <syslog.h>

#include <cstdint>

#include "map/register_image.h"
#include "map/shared.h"
#include "platform/board.h"
#include "platform/trace.h"

AiPara Ai_Para[AI_CHANNELS];
SysAdBuffer sys_ad_buf;
uint16_t ai_org[AI_CHANNELS];

uint16_t ad_buf[9];
uint16_t ai_point[AI_CHANNELS];

namespace {

struct AiConfig {
  uint16_t std_adr;  // Modbus number of the input register
};
const AiConfig Ai_Config[AI_CHANNELS] = {{30001}, {30002}, {30003}, {30004}, {30005}, {30006}, {30007}, {30008}};
// The ninth word repeats the first only to clock out the eighth conversion.
const uint32_t AD_Command[9] = {0x8400, 0xC400, 0x9400, 0xD400, 0xA400, 0xE400, 0xB400, 0xF400, 0x8400};

}  // namespace

namespace {
constexpr int AI_BLOCK = 128;
uint16_t ai_buf[AI_CHANNELS][AI_BLOCK];
int ai_fd = -1;
}  // namespace

void set_Ai_Adjust_value() {
  for (auto& a : Ai_Para) {
    AiPara d = shared_copy_out(a);
    d.state = 1;
    d.rt = 10;
    d.std_n0 = 10000;
    d.std_n1 = 50000;
    d.n0 = 10815;
    d.n1 = 54079;
    d.a0 = 4.0f;
    d.a1 = 20.0f;
    d.a_min = 3.5f;
    d.a_max = 22.0f;
    // The configuration service resets the calibration while the analog scan reads it.
    shared_copy_in(a, d);
  }
}

void ai_init() {
  auto& b = platform::board();
  int h = b.spi_open();
  if (h <= 0) {
    log_msg(LOG_USER | LOG_ERR, "Open AI device failed.\r\n");
    ai_fd = -1;
    return;
  }
  ai_fd = h;
  if (b.spi_bits_per_word(h, 16) < 0) {
    log_msg(LOG_USER | LOG_ERR, "Can't set AI bits per word.\r\n");
    return;
  }
  if (b.spi_max_speed(h, 1000000) < 0) log_msg(LOG_USER | LOG_ERR, "Can't set AI max speed hz.\r\n");
}

uint16_t ai_scale(const AiPara& para, uint16_t mean) {
  // The configuration service stores new calibrations field by field while the scan runs.
  const AiPara p = shared_copy_out(para);
  int64_t v = mean;
  if (p.n1 != p.n0) {
    v = (int64_t{p.std_n1} - p.std_n0) * (int64_t{mean} - p.n0) / (int64_t{p.n1} - p.n0) + p.std_n0;
    if (v < 0) v = 0;
  }
  if (v <= 399) v = 0;
  // Above the register's range the reading stays at full scale instead of wrapping low.
  if (v > 0xFFFF) v = 0xFFFF;
  return static_cast<uint16_t>(v);
}

void ai_input() {
  if (ai_fd < 0) return;
  auto& b = platform::board();
  for (int k = 0; k < 9; ++k) {
    uint16_t rx;
    if (b.spi_transfer16(ai_fd, static_cast<uint16_t>(AD_Command[k]), &rx) == 0) ad_buf[k] = rx;
  }
  for (int ch = 0; ch < AI_CHANNELS; ++ch) {
    // The reply to a transfer carries the conversion the previous one asked for.
    if (ai_point[ch] >= AI_BLOCK) ai_point[ch] = 0;
    ai_buf[ch][ai_point[ch]] = ad_buf[ch + 1];
    ++ai_point[ch];
    int r = ld(Ai_Para[ch].rt);
    if (r == 0 || r > 127) r = AI_BLOCK;
    if (ai_point[ch] < r) continue;
    ai_point[ch] = 0;
    uint32_t sum = 0;
    for (int i = 0; i < r; ++i) sum += ai_buf[ch][i];
    auto mean = static_cast<uint16_t>(sum / r);
    st(ai_org[ch], mean);
    write_reg_n(Ai_Config[ch].std_adr, ai_scale(Ai_Para[ch], mean));
  }
}
