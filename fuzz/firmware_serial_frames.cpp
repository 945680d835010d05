// The RTU and ASCII slave assemblers fed a byte stream cut into reads: the first input
// byte picks the framing and the station, the next ones the read sizes. Answers go to a
// socket pair that is drained after every run. Configuration frames reach the real service:
// its files go to a root of its own and its clock is a board without an image (never the
// host's clock).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "map/para_map.h"
#include "platform/board.h"
#include "platform/paths.h"
#include "platform/sim/board.h"
#include "task/usart_task.h"

namespace {
struct World {
  std::vector<uint8_t> mram = std::vector<uint8_t>(MRAM_SIZE);
  ParaMap* map = static_cast<ParaMap*>(std::calloc(1, sizeof(ParaMap)));
  int sock[2] = {-1, -1};
  World() {
    char tmpl[] = "/tmp/rtu-fuzz-XXXXXX";
    platform::set_root(mkdtemp(tmpl));
    platform::set_board(new platform::SimBoard());
    MODBUS_ADDR = FM_ADDR = mram.data();
    set_para_pointers(map);
    socketpair(AF_UNIX, SOCK_STREAM, 0, sock);
    us_set_fd(1, sock[0]);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  static bool quiet = (freopen("/dev/null", "w", stdout), true);
  (void)quiet;
  if (size < 2) return 0;
  UsartConfig cfg{};
  cfg.station = data[0] & 0x7F;
  cfg.protocol = data[0] & 0x80 ? 2 : 1;
  cfg.duplex = 1;
  cfg.port_type = 1;
  w.map->sys.us[0] = cfg;
  UsRxFifo f{};
  size_t pos = 2;
  uint8_t cut = data[1];
  while (pos < size) {
    size_t n = 1 + (cut % 64);
    if (n > size - pos) n = size - pos;
    if (cfg.protocol == 1)
      rtu_slave_feed(1, cfg, f, data + pos, static_cast<int>(n));
    else
      asc_slave_feed(1, cfg, f, data + pos, static_cast<int>(n));
    if (f.us_wp > US_BUF_SIZE) std::abort();
    pos += n;
    cut = static_cast<uint8_t>(cut * 31 + 7);
  }
  uint8_t sink[4096];
  while (recv(w.sock[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  return 0;
}
