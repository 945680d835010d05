// The secure-authentication callbacks of a database whose sessions run without secure
// authentication: the usual function codes count as critical, every request is allowed, no
// algorithm is supported and nothing is logged. A database that authenticates defines its own.
#include "dnp3/sdnpdata.h"

bool sdnpdata_authAssignClass(void*, uint8_t) { return false; }
uint8_t sdnpdata_authErrorEventClass(void*) { return 0; }
bool sdnpdata_authIsCriticalReq(void*, uint8_t fc, const uint8_t*, uint16_t) {
  switch (fc) {
    case 2: case 3: case 4: case 5: case 6: case 13: case 14: case 16: case 17: case 18: case 20: case 21: case 24:
    case 29: case 31: return true;
    default: return false;
  }
}
bool sdnpdata_authRequestAllowed(void*, uint8_t, const uint8_t*, uint16_t) { return true; }
bool sdnpdata_authDecryptKeyWrapData(void*, uint16_t, uint8_t, const uint8_t*, uint16_t, uint8_t*, uint16_t*) {
  return false;
}
bool sdnpdata_authHMACValue(void*, uint8_t, const uint8_t*, uint16_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return false;
}
bool sdnpdata_authRandomChallengeData(void*, uint8_t*, uint16_t, uint16_t*) { return false; }
uint8_t sdnpdata_authHMACSupport(uint8_t) { return 0; }
void sdnpdata_authLogChallTx(void*, uint16_t, uint32_t, uint8_t) {}
void sdnpdata_authLogChallRplyTx(void*, uint16_t, uint32_t) {}
void sdnpdata_authLogKeyStatusTx(void*, uint16_t, uint32_t, uint8_t) {}
void sdnpdata_authLogAggrTx(void*, uint16_t, uint32_t) {}
void sdnpdata_authLogChallRx(void*, uint16_t, uint32_t, uint8_t) {}
void sdnpdata_authLogChallRplyRx(void*, uint16_t, uint32_t) {}
void sdnpdata_authLogAggrRx(void*, uint16_t, uint32_t) {}
void sdnpdata_authLogKeyStatRqRx(void*, uint16_t) {}
void sdnpdata_authLogKeyChangeRx(void*, uint16_t, uint32_t) {}
void sdnpdata_authLogErrorRx(void*, uint16_t, uint32_t, uint8_t) {}
void sdnpdata_authLogErrorTx(void*, uint16_t, uint32_t, uint8_t) {}
