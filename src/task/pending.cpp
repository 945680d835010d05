// Subsystems that are not on this build yet: weak defaults that keep the start-up and the
// main loop whole. Each is replaced by its subsystem's own definition.
#include <pthread.h>

#include "task/hooks.h"

#define PENDING __attribute__((weak))

PENDING int Io_Portfd = -1;
PENDING int io_open() { return -1; }
PENDING int io_config(int, IoDefine) { return 0; }
PENDING int io_read(int, IoDefine) { return 0; }
PENDING int io_write(int, IoDefine, uint8_t) { return 0; }
PENDING void io_close(int) {}
PENDING void ai_init() {}
PENDING void ai_input() {}
PENDING void Ao_Init() {}
PENDING void Ao_Output() {}
PENDING void di_init() {}
PENDING void di_input() {}
PENDING void do_init() {}
PENDING void do_output() {}
PENDING void Pi_Init() {}
PENDING void Pi_Input() {}
PENDING void Po_Init() {}
PENDING void Po_Output() {}
PENDING void tmp_init() {}
PENDING void adc_init() {}
PENDING void err_led_task() {}
PENDING int us_open(int, const UsartConfig*) { return 0; }
PENDING int us_config_valid(int) { return 0; }
PENDING int us_tx(int, const uint8_t*, int) { return 0; }
PENDING void* us_rx_task(void*) { return nullptr; }
PENDING int make_net_dev(int, char* name) { return name ? (name[0] = 0, 0) : 0; }
PENDING int config_ip(const char*, const IPConfig*) { return -1; }
PENDING int config_mask(const char*, const IPConfig*) { return -1; }
PENDING int config_gw(const char*, const IPConfig*, const IPConfig*) { return -1; }
PENDING int config_route(const char*, const IPConfig*, const IPConfig*, const char*, const IPConfig*,
                         const IPConfig*) {
  return 1;
}
PENDING void ChangeNetConfig(int) {}
PENDING void* net_rx_task(void*) { return nullptr; }
PENDING int make_can_dev(int, char* name) { return name ? (name[0] = 0, 0) : 0; }
PENDING int fc_open(const char*, const FcConfig*) { return 0; }
PENDING int fc_task_open(int, int) { return -1; }
PENDING void module_init() {}
PENDING void scan_init() {}
PENDING void scan_task() {}
PENDING void scan_extra_task() {}
PENDING void User_Program_10ms() {}
PENDING void* sdnp_tcp_task(void*) { return nullptr; }
PENDING void* sdnp_task(void*) { return nullptr; }
PENDING void boot_console() {}
