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
