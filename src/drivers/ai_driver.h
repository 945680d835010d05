// Analog inputs: calibration records.
#pragma once
#include <cstddef>
#include <cstdint>

struct AiPara {
  uint16_t state;
  uint16_t rt;
  uint16_t std_n0;
  uint16_t std_n1;
  uint16_t n0;
  uint16_t n1;
  float a0, a1, a_min, a_max;
  uint16_t reserve[2];
};
static_assert(sizeof(AiPara) == 32);
static_assert(offsetof(AiPara, a0) == 12 && offsetof(AiPara, a_max) == 24 && offsetof(AiPara, reserve) == 28);

inline constexpr int AI_CHANNELS = 8;
extern AiPara Ai_Para[AI_CHANNELS];

void set_Ai_Adjust_value();

// The system A/D record: battery (slot 2) and board temperature (slot 3).
struct SysAdBuffer {
  uint16_t ad0_p, ad1_p, ad2_p, ad3_p;
  float ad0_f, ad1_f, ad2_f, ad3_f;
  uint16_t ad_point[4];
  uint16_t ad0_n[4], ad1_n[4], ad2_n[4], ad3_n[4];
};
extern SysAdBuffer sys_ad_buf;
// Raw mean of each channel's last completed block (read for calibration).
extern uint16_t ai_org[AI_CHANNELS];
