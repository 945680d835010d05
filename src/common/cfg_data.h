// The configuration service behind the 0x89 frames of the configuration tool, and the
// routines that keep related blocks consistent.
// Results: answer lengths, 0 for no answer; the block routines report on standard error.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/register_image.h"

// Request as the transports hand it over (after their own header, before their checksum):
// station, 0x89, target, block, operation, offset (2, high byte first), length, data.
inline constexpr int CFG_HDR_LEN = 8;
inline constexpr int CFG_MAX_DATA = 256;
// Size the answer buffer must have: the calibration read answers 8 + 256 bytes.
inline constexpr int CFG_ACK_SIZE = CFG_HDR_LEN + CFG_MAX_DATA;

inline constexpr uint8_t CFG_FUNCTION = 0x89;
inline constexpr uint8_t CFG_TARGET_SETTINGS = 254;
inline constexpr uint8_t CFG_TARGET_CALIBRATION = 255;

// Answers one request. command_len is the number of request bytes actually received; a
// request whose data is shorter than its length byte says gets no answer. ack_buf must hold
// CFG_ACK_SIZE bytes. Returns the answer length, 0 when nothing is to be sent. Any thread
// may call it: requests are served one at a time. A write that would leave a record of the
// block invalid (map/record_desc.h) is refused with "data value err!" and stores nothing.
u_short cfg_data(const uint8_t* command_buf, uint8_t* ack_buf, int command_len);

// Bytes of a block written since its last save, whoever wrote them: the range the next
// save of that block persists (cfg_num 0: nothing pending).
struct CfgInfo {
  u_short cfg_start;
  u_short cfg_num;
};
CfgInfo cfg_pending(uint8_t block);
// Forgets every pending range (tests, and a fresh parameter map).
void cfg_pending_clear();

// System information record (block 6), 64 bytes.
struct SysInfo {
  uint8_t t_state;
  uint8_t hour, minute, second, year, month, day, week;
  uint16_t ad0_p, ad1_p, ad2_p, ad3_p;
  float ad0_f, ad1_f, ad2_f, ad3_f;
  uint16_t sys_err;
  uint16_t sys_err_save;
  uint8_t opcs_state;
  uint8_t sys_state;
  uint8_t init_state;
  uint8_t reserve[25];
};
static_assert(sizeof(SysInfo) == 64);
static_assert(offsetof(SysInfo, ad0_p) == 8 && offsetof(SysInfo, ad0_f) == 16 && offsetof(SysInfo, sys_err) == 32 &&
              offsetof(SysInfo, sys_err_save) == 34 && offsetof(SysInfo, opcs_state) == 36 &&
              offsetof(SysInfo, init_state) == 38);

// Port protocol codes from the DNP3 channel's port choice; saves the system block.
void cfg_dnp_from_dnp();
// The DNP3 channel's port choice from the port protocol codes; saves that byte.
void cfg_dnp_from_sys();
// Copies the stored PID working values into their registers.
void pid_fill_data();
