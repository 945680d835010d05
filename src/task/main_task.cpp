// Start-up order, thread creation and the per-cycle call chain of the main loop.
#include <pthread.h>
#include <sys/select.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "map/shared.h"
#include "platform/trace.h"
#include "init/init.h"
#include "task/hooks.h"
#include "task/task.h"

namespace {

pthread_t net0_thread[3], net1_thread[3], usr_thread[4], dnp_thread;
pfcmodel_t can_link = nullptr;  // the CAN channel (task/fc_task.h)

}  // namespace

// select without descriptors serves as a sleep. A signal can end it early, and the return value
// does not tell.
int mySleep(int sec, int msec) {
  struct timeval tv = {sec, static_cast<suseconds_t>(msec) * 1000};
  select(0, nullptr, nullptr, nullptr, &tv);
  return 0;
}

int system_init() {
  // The settings that init_device reads live in the map, so a failure here returns before any
  // device is touched.
  if (int rc = init_mem(); rc != 0) return rc;
  init_device();
  module_init();
  ai_init();
  Ao_Init();
  di_init();
  do_init();
  Pi_Init();
  Po_Init();
  tmp_init();
  adc_init();
  ev_rtc_init();
  return 0;
}

// Io_Portfd is used by every pin call, so io_open comes first. The rts pins are given their levels
// before the serial ports are opened.
void init_device() {
  io_open();
  io_config(Io_Portfd, ERR_LED_DEF);
  io_config(Io_Portfd, STAT_LED_DEF);
  io_config(Io_Portfd, RUN_LED_DEF);

  io_config(Io_Portfd, US0_DEF.rts);
  io_write(Io_Portfd, US0_DEF.rts, 0);
  io_config(Io_Portfd, US1_DEF.rts);
  io_write(Io_Portfd, US1_DEF.rts, 0);
  io_config(Io_Portfd, US2_DEF.rts);
  io_config(Io_Portfd, US2_DEF.cts);
  io_write(Io_Portfd, US2_DEF.rts, 1);
  io_config(Io_Portfd, US3_DEF.rts);
  io_config(Io_Portfd, US3_DEF.cts);
  io_write(Io_Portfd, US3_DEF.rts, 1);

  for (int n = 1; n <= 3; ++n)
    if (us_def(n).state == 1) us_open(n, &SYS_PARA_ADDR->us[n - 1]);
  // The fourth serial port has a settings record of its own, outside the us array.
  if (US3_DEF.state == 1) us_open(4, &SYS_PARA_ADDR->us3);

  if (FC_DEF.state == 1) {
    char can_name[16];
    make_can_dev(1, can_name);
    fc_open(can_name, &SYS_PARA_ADDR->fc);
  }

  char name0[16] = "", name1[16] = "";
  if (NET0_DEF.state == 1) {
    make_net_dev(1, name0);
    IPConfig ip;
    std::memcpy(ip.net_ip, SYS_PARA_ADDR->net[0].net_ip, 4);
    // The gateway and mask are applied only when the address was accepted.
    if (config_ip(name0, &ip) == 1) {
      config_gw(name0, &SYS_PARA_ADDR->net0_gw, &ip);
      config_mask(name0, &SYS_PARA_ADDR->net0_mask);
    }
  }
  if (NET1_DEF.state == 1) {
    make_net_dev(2, name1);
    IPConfig ip;
    std::memcpy(ip.net_ip, SYS_PARA_ADDR->net[1].net_ip, 4);
    if (config_ip(name1, &ip) == 1) {
      config_gw(name1, &SYS_PARA_ADDR->net1_gw, &ip);
      config_mask(name1, &SYS_PARA_ADDR->net1_mask);
    }
  }
  // Both interface names are filled in only when both ports are in use, and the common route setup
  // needs the two together.
  if (NET0_DEF.state == 1 && NET1_DEF.state == 1) {
    IPConfig ip0, ip1;
    std::memcpy(ip0.net_ip, SYS_PARA_ADDR->net[0].net_ip, 4);
    std::memcpy(ip1.net_ip, SYS_PARA_ADDR->net[1].net_ip, 4);
    config_route(name0, &ip0, &SYS_PARA_ADDR->net0_gw, name1, &ip1, &SYS_PARA_ADDR->net1_gw);
  }
}

static int start_thread(pthread_attr_t* attr, pthread_t* handle, void* (*body)(void*), long arg) {
  // The number travels inside the pointer itself, so no argument storage has to outlive this call.
  return pthread_create(handle, attr, body, reinterpret_cast<void*>(arg));
}

void create_task() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  struct sched_param sp;
  pthread_attr_getschedparam(&attr, &sp);
  pthread_attr_setschedparam(&attr, &sp);

  int rc;
  const NetDefine* net_def[2] = {&NET0_DEF, &NET1_DEF};
  pthread_t* net_thread[2] = {net0_thread, net1_thread};
  for (long p = 0; p < 2; ++p) {
    if (net_def[p]->state != 1) continue;
    // One thread serves the port's Modbus TCP, UDP and DNP3 TCP (task/net_task.h).
    if ((rc = start_thread(&attr, &net_thread[p][2], net_rx_task, p)) != 0)
      log_msg(LOG_USER | LOG_ERR, "Net%ld Can't create net_rx_task: %s\r\n", p, std::strerror(rc));
  }
  for (long n = 1; n <= 4; ++n) {
    if (us_def(static_cast<int>(n)).state != 1) continue;
    if ((rc = start_thread(&attr, &usr_thread[n - 1], us_rx_task, n)) != 0)
      log_msg(LOG_USER | LOG_ERR, "US%ld Can't create us_rx_task: %s\r\n", n - 1, std::strerror(rc));
  }
  if (FC_DEF.state == 1) can_link = fc_task_open(1, 512);
  if ((rc = pthread_create(&dnp_thread, &attr, sdnp_task, nullptr)) != 0)
    log_msg(LOG_USER | LOG_ERR, "Can't create sdnp task: %s\r\n", std::strerror(rc));
  pthread_attr_destroy(&attr);
}

void timer_task() {
  ai_input();
  Ao_Output();
  di_input();
  do_output();
  Pi_Input();
  Po_Output();
  User_Program_10ms();
  sys_changed();
  plc_passthrough_tx();
  err_led_task();
}

static uint8_t change_count = 0;  // passes seen while a serial settings change is pending

void sys_changed() {
  uint8_t* us_lab[3] = {sys_para_us0_lab, sys_para_us1_lab, sys_para_us2_lab};
  if (ld(*us_lab[0]) || ld(*us_lab[1]) || ld(*us_lab[2])) {
    if (++change_count >= 50) {
      change_count = 0;
      for (int i = 0; i < 3; ++i) {
        if (!ld(*us_lab[i])) continue;
        st(*us_lab[i], 0);
        us_config_valid(i + 1);
        if (i == 2) us_config_valid(4);
      }
    }
  }

  uint8_t* net_lab[2] = {sys_para_net0_lab, sys_para_net1_lab};
  for (int p = 0; p < 2; ++p) {
    uint8_t flag = ld(*net_lab[p]);
    if (!flag) continue;
    if (flag & 0x07) ChangeNetConfig(p);
    st(*net_lab[p], 0);
    net_refresh_in_force(p);
    net_settings_changed(p);
  }
}

void plc_passthrough_tx() {
  for (int i = 0; i < 3; ++i) {
    UsRTxBuf* b = us_rtx_buf[i];
    if (!ld(b->tx_flag)) continue;
    st(b->tx_flag, 0);
    uint16_t n = ld(b->tx_num);
    if (n > sizeof b->tx_buf) n = sizeof b->tx_buf;
    us_tx(i + 1, b->tx_buf, n);
  }
}
