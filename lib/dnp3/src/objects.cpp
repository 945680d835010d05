/*
 * Decodes one object header from a Reader: group, variation and qualifier, then the range field
 * that this qualifier calls for, leaving the reader just behind it.
 */
#include "objects.h"

namespace dnp {

int obj_header(Reader& r, ObjHdr& h) {
  h = {};
  h.group = r.u8();
  h.var = r.u8();
  h.qual = r.u8();
  if (r.bad) return -1;
  switch (h.qual) {
    case 0x00:
    case 0x01:
      h.range = true;
      h.start = h.qual == 0x00 ? r.u8() : r.u16();
      h.stop = h.qual == 0x00 ? r.u8() : r.u16();
      if (r.bad || h.stop < h.start) return -1;
      h.count = h.stop - h.start + 1;
      return 0;
    case 0x06:
      h.all = true;
      return 0;
    case 0x07:
    case 0x08:
      h.counted = true;
      h.count = h.qual == 0x07 ? r.u8() : r.u16();
      return r.bad ? -1 : 0;
    case 0x17:
    case 0x28:
      h.prefix = h.qual == 0x17 ? 1 : 2;
      h.count = h.qual == 0x17 ? r.u8() : r.u16();
      return r.bad ? -1 : 0;
    case 0x5B:
      h.sized = true;
      h.count = r.u8();
      return r.bad ? -1 : 0;
    default:
      // The range field stays unread here, so a caller cannot find the next header after -2.
      return -2;
  }
}

}  // namespace dnp
