// Arbitrary reads to the MBAP frame walk (engine and configuration rules) and arbitrary
// datagrams to the UDP check and answering path (past the gate as well, so that every input
// reaches the answering code).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/modbus_frame.h"
#include "map/para_map.h"
#include "platform/board.h"
#include "platform/paths.h"
#include "task/net_task.h"

namespace {
std::vector<uint8_t> mram(MRAM_SIZE);
alignas(4096) ParaMap map;

bool setup() {
  // The simulated board without an image: a clock request reaches nothing, least of all
  // the host's clock.
  setenv("RTU_BOARD", "sim", 1);
  char tmpl[] = "/tmp/rtu-fuzz-net-XXXXXX";
  platform::set_root(mkdtemp(tmpl));
  if (std::strcmp(platform::board().name(), "sim") != 0) std::abort();
  MODBUS_ADDR = FM_ADDR = mram.data();
  set_para_pointers(&map);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < 1) return 0;
  size_t n = std::min<size_t>(size - 1, NET_BUF_SIZE);
  uint8_t buf[NET_BUF_SIZE];
  std::memcpy(buf, data + 1, n);
  uint8_t ack[NET_BUF_SIZE + 2];
  static CfgSession session;
  switch (data[0] % 3) {
    case 0:
    case 1: {
      uint16_t fwd;
      int len = mbap_answer_frames(session, buf, static_cast<uint16_t>(n), ack, data[0] % 3 == 1, &fwd);
      if (len < 0 || len > NET_BUF_SIZE || fwd > n) std::abort();
      break;
    }
    default:
      (void)udp_datagram_ok(buf, static_cast<int>(n), 1);
      cfg_udp_ack(session, buf, ack, static_cast<u_short>(n), 1);
      break;
  }
  return 0;
}
