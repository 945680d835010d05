// The parameter map's block pointers and the build's identity texts.
#include "map/para_map.h"

int Init_State = 0;
// set_para_pointers leaves these two alone; they do not belong to the parameter map.
uint8_t* MODBUS_ADDR = nullptr;
uint8_t* FM_ADDR = nullptr;

ParaMap* para_map = nullptr;
uint8_t* sys_para_us0_lab = nullptr;
uint8_t* sys_para_us1_lab = nullptr;
uint8_t* sys_para_us2_lab = nullptr;
uint8_t* sys_para_net0_lab = nullptr;
uint8_t* sys_para_net1_lab = nullptr;
uint8_t* sys_kervala_flag = nullptr;
uint16_t* sys_err_p = nullptr;
uint16_t* sys_err_save_p = nullptr;
uint16_t* sys_ad_buf2_p = nullptr;
uint16_t* sys_ad_buf3_p = nullptr;
SysPara* SYS_PARA_ADDR = nullptr;
EventConfig* EVENT_PARA_ADDR = nullptr;
IOMConfig* IOM_PARA_ADDR = nullptr;
IOMConfig* IOM_EXTRA_PARA_ADDR = nullptr;
PidBlock* PID_PARA_ADDR = nullptr;
SdnpDbCfg* SDNP_DB_ADDR = nullptr;
SdnpChnlCfg* SDNP_CHNL0_ADDR = nullptr;
IOMConfig* MOD_TRIG_ADDR = nullptr;
uint8_t* HARTM_PARA_ADDR = nullptr;
uint8_t* HARD_INFO_ADDR = nullptr;
UsRTxBuf* US0_RTX_ADDR = nullptr;
UsRTxBuf* us_rtx_buf[3] = {nullptr, nullptr, nullptr};

// Derives every block pointer from one base, so they all refer to the same map or, given null, are
// all cleared. Nothing is copied or allocated: the caller keeps ownership, and the map must
// outlive the use of the pointers.
void set_para_pointers(ParaMap* m) {
  para_map = m;
  sys_para_us0_lab = m ? &m->us0_lab : nullptr;
  sys_para_us1_lab = m ? &m->us1_lab : nullptr;
  sys_para_us2_lab = m ? &m->us2_lab : nullptr;
  sys_para_net0_lab = m ? &m->net0_lab : nullptr;
  sys_para_net1_lab = m ? &m->net1_lab : nullptr;
  sys_kervala_flag = m ? &m->kervala_flag : nullptr;
  sys_err_p = m ? &m->sys_err : nullptr;
  sys_err_save_p = m ? &m->sys_err_save : nullptr;
  sys_ad_buf2_p = m ? &m->sys_ad_buf2 : nullptr;
  sys_ad_buf3_p = m ? &m->sys_ad_buf3 : nullptr;
  SYS_PARA_ADDR = m ? &m->sys : nullptr;
  // The event area lies inside the system block, at byte 208 of the map, so writes through this
  // pointer also change what SYS_PARA_ADDR shows.
  EVENT_PARA_ADDR = m ? &m->sys.event : nullptr;
  IOM_PARA_ADDR = m ? m->iom : nullptr;
  IOM_EXTRA_PARA_ADDR = m ? m->iom_extra : nullptr;
  PID_PARA_ADDR = m ? &m->pid : nullptr;
  SDNP_DB_ADDR = m ? m->sdnp_db : nullptr;
  SDNP_CHNL0_ADDR = m ? &m->sdnp_chnl0 : nullptr;
  MOD_TRIG_ADDR = m ? m->mod_trig : nullptr;
  HARTM_PARA_ADDR = m ? m->hartm : nullptr;
  HARD_INFO_ADDR = m ? m->hard_info : nullptr;
  US0_RTX_ADDR = m ? m->us_rtx : nullptr;
  // With a map set, entry 0 equals US0_RTX_ADDR. The three buffers are 1030 bytes apart, at bytes
  // 21440, 22470 and 23500.
  for (int i = 0; i < 3; ++i) us_rtx_buf[i] = m ? &m->us_rtx[i] : nullptr;
}

// The arrays have a fixed size, and the bytes after each text are zero.
const char P_DOWNLOAD[128] = "RTU-A9 RTU1000 AT91-MB DL V1.0.2";
const char CFG_NAME[128] = "$$$$$$$$NET0/NET1/CAN/RS485/RS485/RS232/RS232/AI6/DI8/DO4";
const char CORE_PROG_NAME[128] = "^^^^^^^^RTU-A9 RTU1000 FW V2.1.0 Linux2.6.30 KRV 3.2 DNP3 L2";
const char FB_VERSION[16] = "1.0.1";
