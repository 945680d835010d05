// Device attributes (group 0) of the DNP3 sessions and the remaining database hooks:
// file transfer forwarded to the file store, device-profile providers, secure
// authentication answers.
#pragma once
#include <cstdint>

#include "map/records.h"

inline constexpr int SDNP_ATTRIBS = 41;

struct DNPSIM_ATTRIBUTE {
  uint16_t point;
  double value;
  char pBuf[65];
  uint8_t length;
  uint8_t type;
  uint8_t property;
  uint32_t variation;
  SdnpSensCfg* pDbHandle;
};

// Rebuilds the attribute table from a session block and the identity block.
void UpdataObject0(SdnpSensCfg* blk);
// Hands the identity block's credentials to the file store.
void SetPassWord();
