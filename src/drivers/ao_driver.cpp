// This board has no analog outputs; the main loop and the DNP3 adapter still call these.
#include "drivers/io_driver.h"

void Ao_Init() {}
void Ao_Output() {}
void Ao_Output_zero() {}
void set_Ao_Adjust_value() {}
