// The board's fixed equipment: which devices this build has (state 1 = present) and the
// pins that serve them.
#pragma once
#include <cstdint>

struct IoDefine {
  uint8_t state;
  uint8_t pio;
};
struct NetDefine {
  uint8_t state;
};
struct UsartDefine {
  uint8_t state;
  IoDefine rts;
  IoDefine cts;
};
struct FcDefine {
  uint8_t spi_id;
  uint8_t state;
};

extern const NetDefine NET0_DEF, NET1_DEF;
extern const UsartDefine US0_DEF, US1_DEF, US2_DEF, US3_DEF;
// The definition of serial port n (1..4).
inline const UsartDefine& us_def(int n) {
  const UsartDefine* const defs[4] = {&US0_DEF, &US1_DEF, &US2_DEF, &US3_DEF};
  return *defs[n - 1];
}
extern const FcDefine FC_DEF;
extern const IoDefine ERR_LED_DEF, RUN_LED_DEF, STAT_LED_DEF;
