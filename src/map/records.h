// The stored records: every settings and working record kept in the parameter map and its
// files, in their fixed little-endian layouts.
#pragma once
#include <cstddef>
#include <cstdint>

// Settings of one serial port, stored in the system parameter block (16 bytes).
struct UsartConfig {
  uint8_t station;
  uint8_t protocol;
  uint8_t state;
  uint8_t duplex;
  uint32_t baud;
  uint8_t parity;
  uint8_t data_bits;
  uint8_t stop_bits;
  uint8_t port_type;
  uint16_t time_out;
  uint16_t time_delay;
};
// The members fill the record exactly: four bytes, a 4-byte baud, four bytes, then two 16-bit
// values, 4 + 4 + 4 + 4 = 16. A change that grows or shrinks it stops the build instead of
// shifting whatever is stored after it.
static_assert(sizeof(UsartConfig) == 16);
// The size check alone would not notice members trading places inside the 16 bytes, so the
// positions are pinned too. Only the members listed here are covered: neighbours of equal width,
// such as station and protocol, could change order and still compile.
static_assert(offsetof(UsartConfig, baud) == 4 && offsetof(UsartConfig, parity) == 8 &&
              offsetof(UsartConfig, port_type) == 11 && offsetof(UsartConfig, time_out) == 12 &&
              offsetof(UsartConfig, time_delay) == 14);

struct NetConfig {
  uint8_t net_id[6];
  uint8_t net_ip[4];
  // Kept as two bytes because this order is the opposite of the little-endian integers elsewhere:
  // port 502 is stored as 1, 246 (1 * 256 + 246). Reading the pair as a uint16_t on a
  // little-endian machine would give 62977.
  uint8_t net_port[2];  // base port, high byte first
  uint8_t station;
  uint8_t protocol;
  uint8_t reserve[2];
};
static_assert(sizeof(NetConfig) == 16);
static_assert(offsetof(NetConfig, net_ip) == 6 && offsetof(NetConfig, net_port) == 10 &&
              offsetof(NetConfig, station) == 12 && offsetof(NetConfig, protocol) == 13);

struct IPConfig {
  uint8_t net_ip[4];
};
static_assert(sizeof(IPConfig) == 4);

struct FcConfig {
  uint8_t station;
  uint8_t protocol;
  uint8_t state;
  // Names the byte that alignment would otherwise insert before baud, which has to start on a
  // multiple of 4.
  uint8_t reserve0;
  uint32_t baud;
  uint16_t time_out;
  uint16_t time_delay;
  uint8_t control_module;
  // Fills offsets 13 to 15, so the size stays a multiple of the 4-byte alignment that baud imposes
  // and records can follow one another without a gap.
  uint8_t reserve1[3];
};
static_assert(sizeof(FcConfig) == 16);
static_assert(offsetof(FcConfig, baud) == 4 && offsetof(FcConfig, time_out) == 8 &&
              offsetof(FcConfig, time_delay) == 10 && offsetof(FcConfig, control_module) == 12);

struct IOMConfig {
  uint8_t module_type;
  uint8_t module_address;
  uint8_t signal_type;
  uint8_t scan_time;
  uint16_t d_address;
  uint16_t s_address;
  uint16_t reg_num;
  // Holds offsets 10 and 11, which keeps err_count at 12.
  uint8_t reserve[2];
  uint16_t err_count;
  uint8_t state;
  uint8_t lab;
};
static_assert(sizeof(IOMConfig) == 16);
static_assert(offsetof(IOMConfig, d_address) == 4 && offsetof(IOMConfig, reg_num) == 8 &&
              offsetof(IOMConfig, err_count) == 12 && offsetof(IOMConfig, state) == 14);

// At 16 bytes an entry, a full table takes 2048 bytes, and entry i starts at i * 16.
inline constexpr int IOM_TABLE_ENTRIES = 128;
inline constexpr uint8_t MODULE_END = 255;

struct AiPara {
  uint16_t state;
  uint16_t rt;
  uint16_t std_n0;
  uint16_t std_n1;
  uint16_t n0;
  uint16_t n1;
  // Six 16-bit words come before the floats, so they begin at offset 12, already a multiple of 4.
  // Adding or removing a single word above would bring in padding and move all four.
  float a0, a1, a_min, a_max;
  uint16_t reserve[2];
};
static_assert(sizeof(AiPara) == 32);
static_assert(offsetof(AiPara, a0) == 12 && offsetof(AiPara, a_max) == 24 && offsetof(AiPara, reserve) == 28);

inline constexpr int AI_CHANNELS = 8;

// Sixteen PIDAdrConfig records take 512 bytes and sixteen PIDConfig records 1024.
inline constexpr int PID_LOOPS = 16;

// Sixteen 16-bit words. Members do not stand in the order of their namesakes in PIDConfig: Sk_adr
// is the second word here, while Sk lies at offset 32 there. Pair them by name, not by position.
struct PIDAdrConfig {
  uint16_t St_adr, Sk_adr, Uk_adr, Ek_adr, Sp_adr, Er_adr, Umax_adr, Umin_adr;
  uint16_t Kp_adr, Ti_adr, Td_adr, Tt_adr;
  uint16_t enable;
  uint16_t reserve_adr[3];
};
static_assert(sizeof(PIDAdrConfig) == 32);
static_assert(offsetof(PIDAdrConfig, Kp_adr) == 16 && offsetof(PIDAdrConfig, Tt_adr) == 22 &&
              offsetof(PIDAdrConfig, enable) == 24);

// Two words, twelve floats, two words and two floats: 4 + 48 + 4 + 8 = 64. The 16-bit members come
// in pairs so that each run of floats starts on a multiple of 4.
struct PIDConfig {
  uint16_t St;
  uint16_t Tt;
  float Sp, Kp, Ti, Td, Er, Umax, Umin, Sk, Ek, Ek_1, Uk, PIDk;
  uint16_t Old_St;
  uint16_t Tc;
  float reserve_para[2];
};
static_assert(sizeof(PIDConfig) == 64);
static_assert(offsetof(PIDConfig, Sp) == 4 && offsetof(PIDConfig, Sk) == 32 && offsetof(PIDConfig, PIDk) == 48 &&
              offsetof(PIDConfig, Old_St) == 52 && offsetof(PIDConfig, Tc) == 54);

struct EventConfig {
  uint8_t reset_lab;
  uint8_t rtc_ackupd_lab;
  uint8_t rtc_sec_lab;
  uint8_t ms_switch_lab;
  uint8_t sys_err_lab;
  uint8_t reserve0[3];
  uint8_t rtc_alarm_lab;
  uint8_t rtc_alarm_month;
  uint8_t rtc_alarm_day;
  uint8_t rtc_alarm_hour;
  uint8_t rtc_alarm_minute;
  uint8_t rtc_alarm_second;
  uint8_t rtc_timev_lab;
  uint8_t rtc_timev_type;
  uint8_t rtc_calev_lab;
  uint8_t rtc_calev_type;
  uint8_t reserve1[14];
};
static_assert(sizeof(EventConfig) == 32);
static_assert(offsetof(EventConfig, rtc_alarm_lab) == 8 && offsetof(EventConfig, rtc_timev_lab) == 14 &&
              offsetof(EventConfig, rtc_calev_type) == 17);

struct SdnpSensCfg {
  uint16_t master_station;
  uint8_t reserve1[2];
  uint8_t respondNeedTime;
  uint8_t unsolAllowed;
  uint8_t unsolMaxRetries;
  uint8_t deleteold;
  uint32_t clockValidPeriod;
  uint8_t unsolClassMask;
  uint8_t unsolClass1MaxEvents;
  uint8_t unsolClass2MaxEvents;
  uint8_t unsolClass3MaxEvents;
  uint16_t unsolResponseDelay;
  uint8_t reserve3[2];
  uint8_t obj20DefaultVariation;
  uint8_t obj21DefaultVariation;
  uint8_t obj22DefaultVariation;
  uint8_t obj23DefaultVariation;
  uint8_t obj01DefaultVariation;
  uint8_t obj02DefaultVariation;
  uint8_t obj10DefaultVariation;
  uint8_t obj30DefaultVariation;
  uint8_t obj32DefaultVariation;
  uint8_t obj40DefaultVariation;
  uint16_t stringMaxEvents;
  // From here to offset 63 the layout repeats in groups of eight bytes: one byte, an event mode, a
  // 16-bit maximum, a 32-bit scan period. The groups start at 32, 40, 48 and 56.
  uint8_t reserve5;
  uint8_t binaryInputEventMode;
  uint16_t binaryInputMaxEvents;
  uint32_t binaryInputScanPeriod;
  uint8_t reserve6;
  uint8_t analogInputEventMode;
  uint16_t analogInputMaxEvents;
  uint32_t analogInputScanPeriod;
  // Takes the spare first byte of the binary counter group. The string settings are spread out in
  // this way: stringMaxEvents at 30, this byte at 48, truncateStrings at 56, str_num at 74 and
  // stringScanPeriod at 76.
  uint8_t stringEventMode;
  uint8_t binaryCounterEventMode;
  uint16_t binaryCounterMaxEvents;
  uint32_t binaryCounterScanPeriod;
  uint8_t truncateStrings;
  uint8_t frozenCounterEventMode;
  uint16_t frozenCounterMaxEvents;
  uint32_t frozenCounterScanPeriod;
  uint16_t di_num;
  uint16_t do_num;
  uint16_t ai_num;
  uint16_t ao_num;
  uint16_t pi_num;
  uint16_t str_num;
  uint32_t stringScanPeriod;
  uint16_t io_point[200];
  // Four bytes for each of the 200 entries, starting at 480 + 4 * i. Together with io_point this
  // ends the record at 480 + 800 = 1280. As byte arrays the entries carry no type, so a wider
  // value has to be assembled or copied out.
  uint8_t old_data[200][4];
};
static_assert(sizeof(SdnpSensCfg) == 1280);
static_assert(offsetof(SdnpSensCfg, clockValidPeriod) == 8 && offsetof(SdnpSensCfg, unsolResponseDelay) == 16 &&
              offsetof(SdnpSensCfg, obj20DefaultVariation) == 20 && offsetof(SdnpSensCfg, stringMaxEvents) == 30 &&
              offsetof(SdnpSensCfg, binaryInputEventMode) == 33 && offsetof(SdnpSensCfg, binaryInputScanPeriod) == 36 &&
              offsetof(SdnpSensCfg, analogInputScanPeriod) == 44 && offsetof(SdnpSensCfg, binaryCounterScanPeriod) == 52 &&
              offsetof(SdnpSensCfg, truncateStrings) == 56 && offsetof(SdnpSensCfg, frozenCounterScanPeriod) == 60 &&
              offsetof(SdnpSensCfg, di_num) == 64 && offsetof(SdnpSensCfg, stringScanPeriod) == 76 &&
              offsetof(SdnpSensCfg, io_point) == 80 && offsetof(SdnpSensCfg, old_data) == 480);

struct OtherCfg {
  // A text that uses all 32 characters leaves no room for a NUL, so readers have to stop at the
  // field width and not rely on a terminator.
  char LocationName[32];
  char OutStationName[32];
  char OutStationID[32];
  char UserName[8];
  char PassWord[8];
  uint32_t AuthenticationKey;
};
static_assert(sizeof(OtherCfg) == 116);
static_assert(offsetof(OtherCfg, UserName) == 96 && offsetof(OtherCfg, PassWord) == 104 &&
              offsetof(OtherCfg, AuthenticationKey) == 112);

struct SdnpChnlCfg {
  uint8_t port;
  uint8_t reserve[5];
  uint16_t channelResponseTimeout;
  uint16_t slaver_station;
  uint8_t confirmMode;
  uint8_t maxRetries;
  uint32_t confirmTimeout;
  // Session k starts at 16 + 1280 * k, so the third (k = 2) is at 2576. The four end at 5136,
  // where OTHER begins. Any change to the size of SdnpSensCfg moves everything behind the first
  // session.
  SdnpSensCfg sesn_para[4];
  OtherCfg OTHER;
};
static_assert(sizeof(SdnpChnlCfg) == 5252);
static_assert(offsetof(SdnpChnlCfg, channelResponseTimeout) == 6 && offsetof(SdnpChnlCfg, slaver_station) == 8 &&
              offsetof(SdnpChnlCfg, confirmMode) == 10 && offsetof(SdnpChnlCfg, confirmTimeout) == 12 &&
              offsetof(SdnpChnlCfg, sesn_para) == 16 && offsetof(SdnpChnlCfg, OTHER) == 5136);

struct SdnpDbCfg {
  uint16_t modbus_reg;
  uint8_t data_type;
  uint8_t swap_type;
  uint8_t event_class;
  uint8_t reserve1;
  uint8_t signal_type;
  uint8_t frz_val_changed;
  // Byte arrays need no alignment of their own; the eight bytes before them place this one at 8
  // and frozen_value at 12.
  uint8_t event_data[4];
  uint8_t frozen_value[4];
};
static_assert(sizeof(SdnpDbCfg) == 16);
static_assert(offsetof(SdnpDbCfg, event_data) == 8 && offsetof(SdnpDbCfg, frozen_value) == 12);

// At 16 bytes an entry this comes to 6400 bytes.
inline constexpr int SDNP_DB_ENTRIES = 400;
