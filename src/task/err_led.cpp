// Status step, the last call of every main-loop pass. The run LED changes every 25
// passes (250 ms) and freezes when the loop stalls; the sensors are sampled and the error
// word published at the same rhythm. LED pin level 0 lights.
#include "task/err_led.h"

#include "map/shared.h"
#include "map/sys_err.h"
#include "drivers/ai_driver.h"
#include "drivers/io_driver.h"
#include "init/init.h"
#include "task/task.h"

namespace {
constexpr int STATUS_PASSES = 25;  // 250 ms of main-loop passes
int icount = 0;
int state_led1 = 1;
int err_led_state = 0;
int kervala_led_state = 1;

void run_led_toggle() {
  state_led1 = io_read(Io_Portfd, RUN_LED_DEF);
  io_write(Io_Portfd, RUN_LED_DEF, !state_led1);
}

// Temperature, then battery; their raw means go to the map for the other processes.
void sensors_sample() {
  tmp_input();
  adc_input();
  st(*sys_ad_buf2_p, sys_ad_buf.ad2_p);
  st(*sys_ad_buf3_p, sys_ad_buf.ad3_p);
}

// Takes another process's reset request first, then publishes the error word; the word.
uint32_t err_word_publish() {
  if (ld(*sys_err_save_p) == 1) {
    st(Sys_Err, 0);
    st(Sys_Err_Save, 0);
    st(*sys_err_save_p, 0);
  }
  const uint32_t err = ld(Sys_Err);
  st(*sys_err_p, err & 0xFFFF);
  return err;
}

// The error LED blinks while the error word is not 0, the status LED while the kernel runs.
void word_leds_blink(uint32_t err) {
  if (err) {
    err_led_state = !err_led_state;
    io_write(Io_Portfd, ERR_LED_DEF, !err_led_state);
  } else {
    err_led_state = 0;
    io_write(Io_Portfd, ERR_LED_DEF, 1);
  }

  if (ld(*sys_kervala_flag) == 1)
    kervala_led_state = !kervala_led_state;
  else
    kervala_led_state = 1;
  io_write(Io_Portfd, STAT_LED_DEF, kervala_led_state);
}
}  // namespace

void err_led_reset() {
  icount = 0;
  state_led1 = 1;
  err_led_state = 0;
  kervala_led_state = 1;
}

void err_led_task() {
  // Lights the run LED on the first pass; later periods repeat the level the toggle left.
  if (icount == 0) io_write(Io_Portfd, RUN_LED_DEF, !state_led1);
  if (++icount < STATUS_PASSES) return;
  icount = 0;

  run_led_toggle();
  sensors_sample();
  word_leds_blink(err_word_publish());
}
