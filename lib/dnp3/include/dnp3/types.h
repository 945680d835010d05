// Types, limits and configuration records shared by the stack and its callbacks.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t DNP_MAX_CHANNELS = 1;
inline constexpr uint16_t DNP_MAX_SESSIONS = 4;
inline constexpr uint16_t DNP_FRAGMENT_SIZE = 2048;
inline constexpr uint16_t DNP_LINK_FRAME_SIZE = 292;
inline constexpr uint16_t DNP_TX_BUFFERS = 8;
inline constexpr uint16_t DNP_MAX_BIN_EVENTS = 2000;
inline constexpr uint16_t DNP_MAX_ANLG_EVENTS = 2000;
inline constexpr uint16_t DNP_MAX_CNTR_EVENTS = 100;
inline constexpr uint16_t DNP_MAX_FRZN_EVENTS = 100;
inline constexpr uint16_t DNP_MAX_STR_EVENTS = 5;
inline constexpr uint16_t DNP_MAX_FILE_CTRL = 4;
inline constexpr uint16_t DNP_MAX_STRING = 255;
inline constexpr uint8_t DNP_MAX_CLASS0_GROUPS = 16;

enum DNPDEFS_LINKCNFM : uint8_t {
  DNPDEFS_LINKCNFM_NEVER = 0,
  DNPDEFS_LINKCNFM_SOMETIMES = 1,
  DNPDEFS_LINKCNFM_ALWAYS = 2,
};

// Event class masks as used by the database and the unsolicited settings.
inline constexpr uint8_t DNPDEFS_CLASS_1 = 0x01;
inline constexpr uint8_t DNPDEFS_CLASS_2 = 0x02;
inline constexpr uint8_t DNPDEFS_CLASS_3 = 0x04;

// Point flags (one byte, as on the wire).
inline constexpr uint8_t DNPDEFS_FLAG_ON_LINE = 0x01;
inline constexpr uint8_t DNPDEFS_FLAG_RESTART = 0x02;
inline constexpr uint8_t DNPDEFS_FLAG_COMM_LOST = 0x04;
inline constexpr uint8_t DNPDEFS_FLAG_REMOTE_FORCED = 0x08;
inline constexpr uint8_t DNPDEFS_FLAG_LOCAL_FORCED = 0x10;
inline constexpr uint8_t DNPDEFS_FLAG_OVER_RANGE = 0x20;
inline constexpr uint8_t DNPDEFS_FLAG_BINARY_ON = 0x80;

// Control status codes returned by the control callbacks.
inline constexpr uint8_t DNPDEFS_CROB_ST_SUCCESS = 0;
inline constexpr uint8_t DNPDEFS_CROB_ST_TIMEOUT = 1;
inline constexpr uint8_t DNPDEFS_CROB_ST_NO_SELECT = 2;
inline constexpr uint8_t DNPDEFS_CROB_ST_FORMAT_ERROR = 3;
inline constexpr uint8_t DNPDEFS_CROB_ST_NOT_SUPPORTED = 4;
inline constexpr uint8_t DNPDEFS_CROB_ST_ALREADY_ACTIVE = 5;
inline constexpr uint8_t DNPDEFS_CROB_ST_HARDWARE_ERROR = 6;
inline constexpr uint8_t DNPDEFS_CROB_ST_LOCAL = 7;
inline constexpr uint8_t DNPDEFS_CROB_ST_TOO_MANY_OBJS = 8;

// IIN word: first octet (IIN1) in the high byte.
inline constexpr uint16_t DNPDEFS_IIN_ALL_STATIONS = 0x0100;
inline constexpr uint16_t DNPDEFS_IIN_CLASS_1 = 0x0200;
inline constexpr uint16_t DNPDEFS_IIN_CLASS_2 = 0x0400;
inline constexpr uint16_t DNPDEFS_IIN_CLASS_3 = 0x0800;
inline constexpr uint16_t DNPDEFS_IIN_NEED_TIME = 0x1000;
inline constexpr uint16_t DNPDEFS_IIN_LOCAL = 0x2000;
inline constexpr uint16_t DNPDEFS_IIN_TROUBLE = 0x4000;
inline constexpr uint16_t DNPDEFS_IIN_RESTART = 0x8000;
inline constexpr uint16_t DNPDEFS_IIN_BAD_FUNCTION = 0x0001;
inline constexpr uint16_t DNPDEFS_IIN_OBJECT_UNKNOWN = 0x0002;
inline constexpr uint16_t DNPDEFS_IIN_OUT_OF_RANGE = 0x0004;
inline constexpr uint16_t DNPDEFS_IIN_BUFFER_OVFL = 0x0008;
inline constexpr uint16_t DNPDEFS_IIN_ALREADY_EXECUTING = 0x0010;
inline constexpr uint16_t DNPDEFS_IIN_BAD_CONFIG = 0x0020;

enum DNPDTIME_QUALIFIER : uint8_t { DNPDTIME_ABSOLUTE = 0, DNPDTIME_RELATIVE = 1 };

// Calendar time in UTC; mSecsAndSecs is seconds * 1000 + milliseconds.
struct DNPDTIME {
  uint16_t mSecsAndSecs;
  uint8_t minutes;
  uint8_t hour;
  uint8_t dayOfWeek;  // 1 Monday .. 7 Sunday
  uint8_t dayOfMonth;
  uint8_t month;
  uint16_t year;
  bool dstInEffect;
  bool invalid;
  bool genuineTime;
  uint8_t tis;
  uint8_t energyTariff;
  uint8_t powerTariff;
  uint8_t qualifier;
};

enum DNPDATA_VALUE_TYPE : uint8_t {
  DNPDATA_VALUE_SHORT = 0,
  DNPDATA_VALUE_LONG = 2,
  DNPDATA_VALUE_SFLOAT = 6,
  DNPDATA_VALUE_DOUBLE = 7,
};

// Integer types carry lval, float types dval.
struct DNPDATA_ANALOG_VALUE {
  uint8_t type;
  int32_t lval;
  double dval;
};

enum SDNPSESN_EVENT_MODE : uint8_t {
  SDNPSESN_EVENT_MODE_SOE = 0,          // every change, in order
  SDNPSESN_EVENT_MODE_MOST_RECENT = 1,  // one event per point, the latest
  SDNPSESN_EVENT_MODE_CURRENT = 2,      // one event per point, value updated in place
  SDNPSESN_EVENT_MODE_PER_POINT = 3,    // asked of the database per point
};

struct DNPAPPL;
struct DNPCHNL;
struct SDNPSESN;

using DNPTARG_TIMER_CALLBACK = void (*)(void* param);

struct DNPCHNL_CONFIG {
  uint16_t rxFragmentSize;
  uint16_t txFragmentSize;
  uint32_t channelResponseTimeout;
};

struct DNPTPRT_CONFIG {
  uint8_t reserved;
};

struct DNPLINK_CONFIG {
  uint16_t rxFrameSize;
  uint16_t txFrameSize;
  uint32_t rxFrameTimeout;
  DNPDEFS_LINKCNFM confirmMode;
  uint32_t confirmTimeout;
  uint8_t maxRetries;
  uint32_t offlinePollPeriod;
  uint8_t networkType;  // 0 none
};

// modify masks for dnpchnl_modifyLink
inline constexpr uint32_t DNPLINK_MODIFY_RX_FRAME_TIMEOUT = 0x01;
inline constexpr uint32_t DNPLINK_MODIFY_OFFLINE_POLL = 0x02;
inline constexpr uint32_t DNPLINK_MODIFY_CONFIRM_MODE = 0x04;
inline constexpr uint32_t DNPLINK_MODIFY_CONFIRM_TIMEOUT = 0x08;
inline constexpr uint32_t DNPLINK_MODIFY_MAX_RETRIES = 0x10;

struct DNPPHYS_CONFIG {
  uint32_t firstCharWait;
  uint16_t rxBufferSize;
  bool monitorMode;
};

inline constexpr uint32_t DNPPHYS_MODIFY_FIRST_CHAR_WAIT = 0x01;

using DNPTARG_CHANNEL_CALLBACK = void (*)(void* param, bool open);

struct DNPTARG_CONFIG {
  uint16_t numCharTimesBetweenFrames;
  uint32_t interCharTimeout;
  // Set by the stack: call it (param, true) when a whole-channel carrier (serial) opens, (param, false) on close;
  // a TCP connection concerns only its master and is told through dnptarg_newRoute instead.
  DNPTARG_CHANNEL_CALLBACK pChannelCallback;
  void* pChannelCallbackParam;
  void* pChannelReadyCallback;
  void* pChannelReadyCbkParam;
};

struct SDNPSESN_CONFIG {
  uint16_t source;       // this outstation's address
  uint16_t destination;  // the master's address
  bool validateSourceAddress;
  bool enableSelfAddress;
  uint32_t linkStatusPeriod;  // silence after which REQUEST_LINK_STATUS probes the master; 0 off
  bool multiFragRespAllowed;
  bool multiFragConfirm;
  bool respondNeedTime;
  uint32_t clockValidPeriod;
  uint32_t applConfirmTimeout;
  uint32_t selectTimeout;
  uint32_t warmRestartDelay;
  uint32_t coldRestartDelay;
  bool allowMultiCtrlRequests;
  uint8_t maxControlRequests;
  uint32_t fileTransferTimeout;

  bool unsolAllowed;
  uint8_t unsolClassMask;  // classes the master may enable for unsolicited reporting
  bool unsolSendOnOnline;  // on coming online, buffered events of enabled classes go at once
  uint8_t unsolClass1MaxEvents;
  uint8_t unsolClass2MaxEvents;
  uint8_t unsolClass3MaxEvents;
  uint32_t unsolClass1MaxDelay;
  uint32_t unsolClass2MaxDelay;
  uint32_t unsolClass3MaxDelay;
  uint8_t unsolMaxRetries;
  uint32_t unsolRetryDelay;
  uint32_t unsolOfflineRetryDelay;

  // 0 = ask the database per point
  uint8_t obj01DefaultVariation;
  uint8_t obj02DefaultVariation;
  uint8_t obj03DefaultVariation;
  uint8_t obj04DefaultVariation;
  uint8_t obj10DefaultVariation;
  uint8_t obj11DefaultVariation;
  uint8_t obj13DefaultVariation;
  uint8_t obj20DefaultVariation;
  uint8_t obj21DefaultVariation;
  uint8_t obj22DefaultVariation;
  uint8_t obj23DefaultVariation;
  uint8_t obj30DefaultVariation;
  uint8_t obj32DefaultVariation;
  uint8_t obj34DefaultVariation;
  uint8_t obj40DefaultVariation;
  uint8_t obj42DefaultVariation;
  uint8_t obj43DefaultVariation;

  uint8_t class0Groups[DNP_MAX_CLASS0_GROUPS];
  uint8_t class0GroupCount;

  bool userManagedEvents;
  bool deleteOldestEvent;

  uint16_t binaryInputMaxEvents;
  SDNPSESN_EVENT_MODE binaryInputEventMode;
  uint32_t binaryInputScanPeriod;
  uint16_t analogInputMaxEvents;
  SDNPSESN_EVENT_MODE analogInputEventMode;
  uint32_t analogInputScanPeriod;
  uint16_t binaryCounterMaxEvents;
  SDNPSESN_EVENT_MODE binaryCounterEventMode;
  uint32_t binaryCounterScanPeriod;
  uint16_t frozenCounterMaxEvents;
  SDNPSESN_EVENT_MODE frozenCounterEventMode;
  uint32_t frozenCounterScanPeriod;
  uint16_t stringMaxEvents;
  SDNPSESN_EVENT_MODE stringEventMode;
  uint32_t stringScanPeriod;
  bool truncateStrings;

  bool xmlConfig;  // device profile document written
};
