// modbus_data on any request, against a register image of its own: every answer is one
// of the three layouts, within the caller's 256 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/modbus_slave.h"
#include "map/para_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> mram(MRAM_SIZE);
  MODBUS_ADDR = FM_ADDR = mram.data();
  if (size > 300) size = 300;
  // An exact-size copy, so that any read past the request shows.
  std::vector<uint8_t> req(data, data + size);
  uint8_t answer[256];
  u_short n = modbus_data(req.data(), static_cast<u_short>(size), answer);
  if (n < 3 || n > 253) std::abort();
  if (answer[1] & 0x80) {
    if (n != 3 || (answer[2] != 1 && answer[2] != 2)) std::abort();
  } else if (answer[1] <= 4) {
    if (n != 3 + answer[2]) std::abort();
  } else if (n != 6) {
    std::abort();
  }
  return 0;
}
