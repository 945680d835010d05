// The link to the PLC runtime kernel: the notification semaphore set and the named
// System V shared spaces ("ModbusUpdate" holds one change flag per coil and holding
// register).
#pragma once
#include <sys/types.h>

#include <cstdint>

inline constexpr key_t SEM_KEY = 6666;
inline constexpr int SEM_NUM = 8;
inline constexpr int KEY_PROJ_ID = 77;

// Semaphores of the set.
inline constexpr int SEM_US0_RX = 0;
inline constexpr int SEM_US1_RX = 1;
inline constexpr int SEM_US2_RX = 2;
inline constexpr int SEM_RTC_SET = 3;
inline constexpr int SEM_ALARM = 4;
inline constexpr int SEM_SECOND = 5;
inline constexpr int SEM_TIMEV = 6;
inline constexpr int SEM_CALEV = 7;

extern int SemID;

// Where this floor's system log messages go (syslog's signature); the floor above points it
// at its own log path, which also copies them to the console on the simulated board.
using KrvLogFn = void (*)(int prio, const char* fmt, ...);
extern KrvLogFn krv_log;

int LNXsysSemCreate(int* pldSemId, unsigned char cuInitValue);
int LNXsysSemGive(int* pldSemId, int id);

// Header of a shared space; the data area begins at byte 24 of the segment.
struct strSpcHdr {
  uint8_t cuDeleted;
  uint8_t cuReserved;
  uint16_t huCount;
  uint32_t luSize;
  char tcName[12];
};
static_assert(sizeof(strSpcHdr) == 20);
inline constexpr int SPC_DATA_OFS = 24;

struct typSPC_ID {
  void* pvAddress;
  int dShmId;
};

struct LnxShare {
  uint8_t* addrSpcCoils;
  uint8_t* addrSpcHldRegs;
  typSPC_ID SpcId;
};
extern LnxShare LNX_MOD_UPDATE;

inline constexpr const char* MOD_UPDATE_NAME = "ModbusUpdate";
inline constexpr unsigned long MOD_UPDATE_SIZE = 4096 + 10000;

key_t LNXsysCreateKey(const char* psName);
key_t LNXsysOpenKey(const char* psName);
void* LNXsysSpcCreate(typSPC_ID* pSpcId, const char* psName, unsigned long luSize);
void* LNXsysSpcLink(typSPC_ID* pSpcId, const char* psName, unsigned long* pluSize);
int LNXsysModUpdateInit();

enum LnxSpace { LNX_COIL, LNX_HOLD };
// Marks one element written while the kernel runs (zero-based index).
void LNXsysModUpdateMark(LnxSpace space, unsigned index);
// For tests that supply their own flag area.
void LNXsysModUpdateTestSize(unsigned long size);

// Thin wrappers of the standard memory and string functions used by this layer.
void* dsysMemCpy(void* dst, const void* src, size_t n);
void* dsysMemReset(void* dst, size_t n);
char* dsysStrCpy(char* dst, const char* src);
char* dsysStrCat(char* dst, const char* src);
