// The configuration service behind the 0x89 frames of the configuration tool, and the
// routines that keep related blocks consistent.
// Results: answer lengths, 0 for no answer; the block routines report on standard error.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "map/register_image.h"
#include "map/status_block.h"

// Request as the transports hand it over (after their own header, before their checksum):
// station, 0x89, target, block, operation, offset (2, high byte first), length, data.
inline constexpr int CFG_HDR_LEN = 8;
inline constexpr int CFG_MAX_DATA = 256;
// Size the answer buffer must have: the calibration read answers 8 + 256 bytes.
inline constexpr int CFG_ACK_SIZE = CFG_HDR_LEN + CFG_MAX_DATA;

inline constexpr uint8_t CFG_FUNCTION = 0x89;
inline constexpr uint8_t CFG_TARGET_SETTINGS = 254;
inline constexpr uint8_t CFG_TARGET_CALIBRATION = 255;

// Bytes of a block, [cfg_start, cfg_start + cfg_num) (cfg_num 0: none).
struct CfgInfo {
  u_short cfg_start;
  u_short cfg_num;
};

struct CfgRange {
  u_short lo, hi;  // [lo, hi), empty when equal
};

// One requester's share of the configuration service: for each block, the bytes it wrote
// since its own last save of that block, which its next save persists however many
// requests the writes took. Each requester owns one (a TCP connection slot, a UDP peer,
// a serial port) and passes it with every request; one thread uses it at a time.
struct CfgSession {
  std::array<CfgRange, 256> pending{};
  uint32_t epoch = 0;  // the cfg_pending_clear() generation the ranges belong to
};
// Forgets the session's ranges, for a new requester in its place.
void cfg_session_reset(CfgSession& s);

// UDP requesters by address and port, CFG_UDP_PEERS of them. A new peer when all are
// taken gets the least recently heard one's session, reset: that peer's unsaved bytes stay
// unsaved bytes of their blocks, which the next save of the block (anyone's) persists.
inline constexpr int CFG_UDP_PEERS = 8;
class CfgPeerSessions {
 public:
  CfgSession& of(uint32_t addr, uint16_t port);

 private:
  struct Peer {
    uint32_t addr = 0;
    uint16_t port = 0;
    bool used = false;
    uint32_t heard = 0;
    CfgSession session;
  };
  std::array<Peer, CFG_UDP_PEERS> peers_{};
  uint32_t clock_ = 0;
};

// Answers one request of session s. command_len is the number of request bytes actually
// received; a request whose data is shorter than its length byte says gets no answer.
// ack_buf must hold CFG_ACK_SIZE bytes. Returns the answer length, 0 when nothing is to be
// sent. Any thread may call it, each with its own session: requests are served one at a
// time. A write that would leave a record of the block invalid (map/record_desc.h) is
// refused with "data value err!" and stores nothing. A save (operation 4) persists the
// session's own range of the block and every byte of the block acknowledged to anyone
// since the block's last save.
u_short cfg_data(CfgSession& s, const uint8_t* command_buf, uint8_t* ack_buf, int command_len);

// The range session s's next save of block persists of its own writes, and the bytes of
// block acknowledged to any session since its last save.
CfgInfo cfg_pending(const CfgSession& s, uint8_t block);
CfgInfo cfg_unsaved(uint8_t block);
// Forgets every pending range of every session (tests, and a fresh parameter map).
void cfg_pending_clear();

// What the network threads tell the status block (STATUS_BLOCK) of Ethernet port 0 or 1: the
// services open and their connection counts. Set by the network task when its servers start;
// until then the block shows none.
using CfgNetStatus = void (*)(int port, StatusNet& out);
void cfg_set_net_status(CfgNetStatus f);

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
