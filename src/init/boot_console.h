// The boot maintenance console on serial port 4.
#pragma once
#include <cstdint>

// Eight of these in the first read of the 300 ms window open the console. The factory
// terminal sends 0x55 ('U'): alternating bits, unlikely as eight in a row on a bus.
inline constexpr uint8_t BOOT_KEY = 0x55;
inline constexpr int BOOT_KEY_COUNT = 8;

// The console on an open descriptor: one 300 ms window for the announcement, then
// commands until command 5. Sets Init_State.
void boot_console_run(int fd);
