// The status step: run, error and status LEDs, and the words published in the map.
#pragma once

void err_led_task();
// For tests: back to the state of a fresh start.
void err_led_reset();
