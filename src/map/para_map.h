// The parameter map and the persistent memory: the layout shared with the PLC runtime
// kernel, the global block pointers, the parameter files and their sizes, the start-up
// reset options and the build's identity texts.
// Nothing here fails: the pointers are null until set_para_pointers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"

// System parameter block: 256 bytes, also the image of the system parameter file.
struct SysPara {
  uint8_t reserve0[16];
  UsartConfig us[3];  // serial ports 1, 2, 3
  NetConfig net[2];   // Ethernet ports 0, 1
  uint8_t reserve1[32];
  IPConfig net0_mask;
  IPConfig net0_gw;
  uint8_t reserve2[8];
  IPConfig net1_mask;
  IPConfig net1_gw;
  uint8_t reserve3[8];
  UsartConfig us3;  // serial port 4, the maintenance port
  FcConfig fc;
  EventConfig event;
  uint8_t reserve4[32];
};
static_assert(sizeof(SysPara) == 256);
static_assert(offsetof(SysPara, us) == 16 && offsetof(SysPara, net) == 64 && offsetof(SysPara, net0_mask) == 128 &&
              offsetof(SysPara, net0_gw) == 132 && offsetof(SysPara, net1_mask) == 144 &&
              offsetof(SysPara, net1_gw) == 148 && offsetof(SysPara, us3) == 160 && offsetof(SysPara, fc) == 176 &&
              offsetof(SysPara, event) == 192);

// Serial pass-through buffers shared with the PLC runtime kernel (1030 bytes).
struct UsRTxBuf {
  uint16_t rx_num;
  uint16_t tx_num;
  uint16_t tx_flag;
  uint8_t rx_buf[512];
  uint8_t tx_buf[512];
};
static_assert(sizeof(UsRTxBuf) == 1030);

struct PidBlock {
  PIDAdrConfig adr[16];
  uint8_t reserve0[512];
  PIDConfig value[16];
  uint8_t reserve1[1024];
};
static_assert(sizeof(PidBlock) == 3072 && offsetof(PidBlock, value) == 1024);

// The parameter map: 0x6000 bytes shared with the PLC runtime kernel.
struct ParaMap {
  uint8_t us0_lab, us1_lab, us2_lab;
  uint8_t net0_lab, net1_lab;
  uint8_t kervala_flag;
  uint16_t sys_err;
  uint16_t sys_err_save;
  uint16_t sys_ad_buf2;
  uint16_t sys_ad_buf3;
  uint16_t reserve0;
  SysPara sys;
  IOMConfig iom[IOM_TABLE_ENTRIES];
  uint8_t iom_pad[16];
  IOMConfig iom_extra[IOM_TABLE_ENTRIES];
  uint8_t iom_extra_pad[16];
  PidBlock pid;
  SdnpDbCfg sdnp_db[SDNP_DB_ENTRIES];
  SdnpChnlCfg sdnp_chnl0;
  uint8_t sdnp_chnl0_pad[5328 - 5252];
  IOMConfig mod_trig[3];
  uint8_t mod_trig_pad[128 - 48];
  uint8_t hartm[2064];
  uint8_t hard_info[48];
  UsRTxBuf us_rtx[3];
  uint8_t reserve_end[0x6000 - 24530];
};
static_assert(sizeof(ParaMap) == 0x6000);
static_assert(offsetof(ParaMap, kervala_flag) == 5 && offsetof(ParaMap, sys_err) == 6 &&
              offsetof(ParaMap, sys_err_save) == 8 && offsetof(ParaMap, sys_ad_buf2) == 10 &&
              offsetof(ParaMap, sys_ad_buf3) == 12 && offsetof(ParaMap, sys) == 16 &&
              offsetof(ParaMap, sys) + offsetof(SysPara, event) == 208 && offsetof(ParaMap, iom) == 272 &&
              offsetof(ParaMap, iom_extra) == 2336 && offsetof(ParaMap, pid) == 4400 &&
              offsetof(ParaMap, sdnp_db) == 7472 && offsetof(ParaMap, sdnp_chnl0) == 13872 &&
              offsetof(ParaMap, mod_trig) == 19200 && offsetof(ParaMap, hartm) == 19328 &&
              offsetof(ParaMap, hard_info) == 21392 && offsetof(ParaMap, us_rtx) == 21440 &&
              offsetof(ParaMap, us_rtx) + sizeof(UsRTxBuf) == 22470 &&
              offsetof(ParaMap, us_rtx) + 2 * sizeof(UsRTxBuf) == 23500);

inline constexpr size_t MRAM_SIZE = 0x20000;
inline constexpr size_t SYS_PARA_MAP_SIZE = 0x6000;

inline constexpr const char* MRAM_DEV = "/dev/mram";
inline constexpr const char* SYS_PARA_TMP = "/dev/shm/.sys_para_map.cfg";
inline constexpr const char* SYS_PARA_PATH = "/mnt/user/data_flash";
inline constexpr const char* SYS_PARA_FILE = "/mnt/user/data_flash/.sys_para.cfg";
inline constexpr const char* SYS_IOM_FILE = "/mnt/user/data_flash/.iom_para.cfg";
inline constexpr const char* SYS_IOM_EXTRA_FILE = "/mnt/user/data_flash/.iom_extra_para.cfg";
inline constexpr const char* SYS_PID_FILE = "/mnt/user/data_flash/.pid_para.cfg";
inline constexpr const char* SYS_PID_VALUE_FILE = "/mnt/user/data_flash/.pid_value.cfg";
inline constexpr const char* SDNP_DB_FILE = "/mnt/user/data_flash/.sdnp_db_para.cfg";
inline constexpr const char* SDNP_CHNL0_FILE = "/mnt/user/data_flash/.sdnp_chnl0_para.cfg";
inline constexpr const char* AI_PARA_FILE = "/mnt/user/data_flash/.ad_para.cfg";
inline constexpr const char* MAC_FILE = "/etc/init.d/.def_mac.cfg";

// The parameter files and the size each is written with.
struct ParaFileSize {
  const char* file;
  size_t size;
};
inline constexpr ParaFileSize PARA_FILES[] = {
    {SYS_PARA_FILE, 256},      {SYS_IOM_FILE, 2048},      {SYS_IOM_EXTRA_FILE, 2064}, {SYS_PID_FILE, 512},
    {SYS_PID_VALUE_FILE, 1024}, {SDNP_DB_FILE, 6400},     {SDNP_CHNL0_FILE, 5252},    {AI_PARA_FILE, 256}};

// Start-up reset options.
inline constexpr int INIT_SYS_PARA = 0x002;
inline constexpr int INIT_RM_ISP = 0x004;
inline constexpr int INIT_MODBUS = 0x008;
inline constexpr int INIT_ALL = 0x100;
inline constexpr int INIT_SDNP = 0x200;
extern int Init_State;

// The register image in MRAM (both point at the start of the mapping).
extern uint8_t* MODBUS_ADDR;
extern uint8_t* FM_ADDR;

extern ParaMap* para_map;
extern uint8_t* sys_para_us0_lab;
extern uint8_t* sys_para_us1_lab;
extern uint8_t* sys_para_us2_lab;
extern uint8_t* sys_para_net0_lab;
extern uint8_t* sys_para_net1_lab;
extern uint8_t* sys_kervala_flag;
extern uint16_t* sys_err_p;
extern uint16_t* sys_err_save_p;
extern uint16_t* sys_ad_buf2_p;
extern uint16_t* sys_ad_buf3_p;
extern SysPara* SYS_PARA_ADDR;
extern EventConfig* EVENT_PARA_ADDR;
extern IOMConfig* IOM_PARA_ADDR;
extern IOMConfig* IOM_EXTRA_PARA_ADDR;
extern PidBlock* PID_PARA_ADDR;
extern SdnpDbCfg* SDNP_DB_ADDR;
extern SdnpChnlCfg* SDNP_CHNL0_ADDR;
extern IOMConfig* MOD_TRIG_ADDR;
extern uint8_t* HARTM_PARA_ADDR;
extern uint8_t* HARD_INFO_ADDR;
extern UsRTxBuf* US0_RTX_ADDR;
extern UsRTxBuf* us_rtx_buf[3];

// Sets every block pointer into a map (start-up, and tests with a map of their own).
void set_para_pointers(ParaMap* map);

inline constexpr const char* HARD_INFO_FILE = "/etc/init.d/.def_Sn_Rn_Hn.cfg";
inline constexpr int HARD_INFO_SIZE = 48;

// Build identity fields: P_DOWNLOAD from byte 0; CFG_NAME and CORE_PROG_NAME after an
// eight-character marker ("$" and "^"); FB_VERSION plain.
extern const char P_DOWNLOAD[128];
extern const char CFG_NAME[128];
extern const char CORE_PROG_NAME[128];
extern const char FB_VERSION[16];
