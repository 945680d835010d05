// Start-up of the persistent memory: maps the register image and the parameter map, and
// loads or creates the parameter files.
#pragma once
#include <cstdint>

#include "map/para_map.h"

// The whole memory and parameter-file start-up; 0 on success, -1 after the failure path
// (memory released). Ends the process with status 1 when the MRAM cannot be opened.
int init_mem();
// Releases what init_mem mapped (tests; the firmware itself never stops).
void close_mem();
void sys_para_init();
int update_mac_addr();

// Hook for the boot maintenance console, run between mapping the parameter map and
// loading the files; it may set Init_State.
void boot_console();
