// The point database of the DNP3 sessions: each session block's point list names entries of
// the shared mapping table, each entry a register of the register image. No copy of the data.
#pragma once
#include <cstdint>

#include "map/records.h"

inline constexpr int SDNP_POINT_SLOTS = 200;

// Point families in the order of their slots in io_point.
enum SdnpFamily { SDNP_DI, SDNP_DO, SDNP_AI, SDNP_AO, SDNP_PI, SDNP_STR, SDNP_FAMILIES };

// Points of a family that the session block really holds: the count, cut where the slots end.
uint16_t sdnp_family_count(const SdnpSensCfg* blk, SdnpFamily f);
uint16_t sdnp_family_first(const SdnpSensCfg* blk, SdnpFamily f);
// The mapping entry of point n of a family; nullptr when n is past the count or the list
// names no entry.
SdnpDbCfg* sdnp_point(const SdnpSensCfg* blk, SdnpFamily f, uint16_t n);

// Set when a session opened with an output under local control; kept for the process life.
bool sdnp_local_mode();

// Change detection and freeze of point n against the session block's old values (the
// stack's callbacks find the block through the session).
struct DNPDATA_ANALOG_VALUE;
bool sdnp_binIn_changed(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* e, uint8_t* flags);
bool sdnp_anlgIn_changed(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* e, DNPDATA_ANALOG_VALUE* value, uint8_t* flags);
bool sdnp_binCntr_changed(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* e, uint32_t* value, uint8_t* flags);
bool sdnp_binCntr_freeze(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* e, bool clearAfterFreeze);
bool sdnp_str_changed(SdnpSensCfg* blk, uint16_t n, SdnpDbCfg* e, uint8_t* buf, uint8_t* length);

// When the entry's counter was last frozen (zeroed at start).
struct SdnpDbCfgFrzPt {
  uint8_t secs, minutes, hour, week, day, month, year;
};
extern SdnpDbCfgFrzPt sdnp_frz_time[400];
