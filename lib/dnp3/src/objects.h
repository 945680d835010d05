// Object headers of application fragments.
#pragma once
#include "wire.h"

namespace dnp {

struct ObjHdr {
  uint8_t group;
  uint8_t var;
  uint8_t qual;
  uint32_t start;
  uint32_t stop;
  uint32_t count;
  uint8_t prefix;  // index prefix size of 0x17 / 0x28, else 0
  bool all;        // 0x06
  bool counted;    // 0x07 / 0x08
  bool range;      // 0x00 / 0x01
  bool sized;      // 0x5B: each object prefixed by its 2-byte size
};

// Reads one object header and its range field. 0 ok, -1 truncated or inconsistent,
// -2 qualifier not supported.
int obj_header(Reader& r, ObjHdr& h);

}  // namespace dnp
