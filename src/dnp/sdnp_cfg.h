// Stored DNP3 configuration: channel block with its sessions and identity, point table.
#pragma once
#include <cstddef>
#include <cstdint>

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
  uint8_t reserve5;
  uint8_t binaryInputEventMode;
  uint16_t binaryInputMaxEvents;
  uint32_t binaryInputScanPeriod;
  uint8_t reserve6;
  uint8_t analogInputEventMode;
  uint16_t analogInputMaxEvents;
  uint32_t analogInputScanPeriod;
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
  uint8_t event_data[4];
  uint8_t frozen_value[4];
};
static_assert(sizeof(SdnpDbCfg) == 16);
static_assert(offsetof(SdnpDbCfg, event_data) == 8 && offsetof(SdnpDbCfg, frozen_value) == 12);

inline constexpr int SDNP_DB_ENTRIES = 400;

void sdnp_chnl_init();
void sdnp_db_init();
// The factory file-access password of the identity block: RTU_DNP_FACTORY_PASSWORD at
// start-up, else the build's provisioning value.
const char* sdnp_factory_password();
