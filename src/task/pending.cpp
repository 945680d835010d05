// Subsystems that are not on this build yet: weak defaults that keep the start-up and the
// main loop whole. Each is replaced by its subsystem's own definition.
#include <pthread.h>

#include "task/hooks.h"

#define PENDING __attribute__((weak))

PENDING int make_can_dev(int, char* name) { return name ? (name[0] = 0, 0) : 0; }
PENDING int fc_open(const char*, const FcConfig*) { return 0; }
PENDING int fc_task_open(int, int) { return -1; }
