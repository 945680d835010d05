// The boot maintenance console on serial port 4, and the build's identity texts.
#pragma once
#include <cstdint>

// Eight of these in the first read of the 300 ms window open the console. The factory
// terminal sends 0x55 ('U'): alternating bits, unlikely as eight in a row on a bus.
inline constexpr uint8_t BOOT_KEY = 0x55;
inline constexpr int BOOT_KEY_COUNT = 8;

inline constexpr const char* HARD_INFO_FILE = "/etc/init.d/.def_Sn_Rn_Hn.cfg";
inline constexpr int HARD_INFO_SIZE = 48;

// Build identity fields: P_DOWNLOAD from byte 0; CFG_NAME and CORE_PROG_NAME after an
// eight-character marker ("$" and "^"); FB_VERSION plain.
extern const char P_DOWNLOAD[128];
extern const char CFG_NAME[128];
extern const char CORE_PROG_NAME[128];
extern const char FB_VERSION[16];

// The console on an open descriptor: one 300 ms window for the announcement, then
// commands until command 5. Sets Init_State.
void boot_console_run(int fd);
