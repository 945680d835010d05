// Start-up of the persistent memory: maps the register image and the parameter map, and
// loads or creates the parameter files.
// Results: 0 on success, else a named failure that main turns into an exit status.
#pragma once
#include <cstdint>

#include "map/para_map.h"

// Results of init_mem besides 0; main turns them into the process's exit statuses.
inline constexpr int INIT_MEM_FAILED = -1;   // parameter memory or a file (memory released)
inline constexpr int INIT_MEM_NO_MRAM = -2;  // the MRAM device cannot be opened or mapped

// The whole memory and parameter-file start-up; 0 on success, else one of the above.
int init_mem();
// Releases what init_mem mapped (tests; the firmware itself never stops).
void close_mem();
// The factory system parameter block, the MAC addresses from their file, and a cleared
// register image.
void sys_para_init();
// Only the factory values of the system parameter block's records.
void sys_para_defaults();
// The factory event settings: all events off.
void event_para_init();
int update_mac_addr();

// Hook for the boot maintenance console, run between mapping the parameter map and
// loading the files; it may set Init_State.
void boot_console();
