// Analog inputs (SPI converter, 8 channels to input registers 30001-30008), the board
// temperature and the battery voltage.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"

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

extern uint16_t ad_buf[9];
extern uint16_t ai_point[AI_CHANNELS];

void ai_init();
void ai_input();
// One block mean through a channel's calibration, as written to its register.
uint16_t ai_scale(const AiPara& p, uint16_t mean);

void tmp_init();
void tmp_input();
void adc_init();
void adc_input();
// Whole degrees of a 12-bit two's-complement reading in sixteenths of a degree.
float tmp_degrees(uint16_t code);
