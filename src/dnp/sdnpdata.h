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

// When the entry's counter was last frozen (zeroed at start).
struct SdnpDbCfgFrzPt {
  uint8_t secs, minutes, hour, week, day, month, year;
};
extern SdnpDbCfgFrzPt sdnp_frz_time[400];
