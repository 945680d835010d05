// This board has no pulse inputs; the DNP3 counter freeze-and-clear clears the register.
#include "drivers/io_driver.h"

void Pi_Init() {}
void Pi_Input() {}
void clear_Pi_zero() {}
void clear_one_Pi(uint16_t) {}
