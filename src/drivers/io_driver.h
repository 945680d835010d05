// The board's GPIO pins and the local digital points; the analog-output and pulse
// drivers, which this board has as operations without effect.
// Results: a pin level (0 or 1) or 0 on success, -1 with errno intact on failure.
#pragma once
#include <cstdint>

#include "drivers/board_def.h"

// The GPIO handle, set by io_open alone; the other layers only pass it back in.
extern int Io_Portfd;
int io_open();
int io_config(int h, IoDefine d);
int io_read(int h, IoDefine d);
int io_write(int h, IoDefine d, uint8_t level);
void io_close(int h);

struct DiDefine {
  IoDefine pio;
  uint16_t reg_adr;  // Modbus number
};
using DoDefine = DiDefine;

void di_init();
void di_input();
void do_init();
void do_output();

void Ao_Init();
void Ao_Output();
void Ao_Output_zero();
void set_Ao_Adjust_value();
void Pi_Init();
void Pi_Input();
void clear_Pi_zero();
void clear_one_Pi(uint16_t reg_adr);
void Po_Init();
void Po_Output();
void Po_Output_zero();
