// The configuration service: one request in, one answer out.
#include "common/cfg_data.h"

CfgInfo cfg_info = {0, 0};
uint8_t DNPCfg_Replace_flag = 0;
uint8_t PassWordReplaceFlag = 0;
uint8_t CFG_FLAG = 0;

u_short cfg_data(const uint8_t* command_buf, uint8_t* ack_buf, int command_len) {
  (void)command_buf;
  (void)ack_buf;
  (void)command_len;
  return 0;
}
