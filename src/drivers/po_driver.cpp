// This board has no pulse outputs.
#include "drivers/io_driver.h"

void Po_Init() {}
void Po_Output() {}
void Po_Output_zero() {}
