// Analog inputs: calibration records.
#include "drivers/ai_driver.h"

AiPara Ai_Para[AI_CHANNELS];
SysAdBuffer sys_ad_buf;
uint16_t ai_org[AI_CHANNELS];

void set_Ai_Adjust_value() {
  for (auto& a : Ai_Para) {
    a.state = 1;
    a.rt = 10;
    a.std_n0 = 10000;
    a.std_n1 = 50000;
    a.n0 = 10815;
    a.n1 = 54079;
    a.a0 = 4.0f;
    a.a1 = 20.0f;
    a.a_min = 3.5f;
    a.a_max = 22.0f;
  }
}
