// Arbitrary configuration requests to cfg_data over a parameter map and parameter files in
// a temporary root. The request sits in a buffer of exactly its own size, so that any read
// past it is caught; after each request every parameter file still has its record size.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cfg_data.h"
#include "map/para_map.h"
#include "platform/fake/board.h"
#include "platform/paths.h"

namespace {


std::vector<uint8_t> mram(MRAM_SIZE);
alignas(4096) ParaMap map;
// The clock is a number here: a request that sets it must never reach the host's clock.
platform::FakeBoard board;

bool setup() {
  char tmpl[] = "/tmp/rtu-fuzz-cfg-XXXXXX";
  platform::set_root(mkdtemp(tmpl));
  platform::set_board(&board);
  MODBUS_ADDR = FM_ADDR = mram.data();
  set_para_pointers(&map);
  for (const ParaFileSize& f : PARA_FILES) {
    std::string p = platform::path(f.file);
    platform::make_parents(p);
    FILE* fp = std::fopen(p.c_str(), "wb");
    if (!fp) std::abort();
    std::vector<uint8_t> zero(static_cast<size_t>(f.size), 0);
    std::fwrite(zero.data(), 1, zero.size(), fp);
    std::fclose(fp);
  }
  return true;
}

void check_files() {
  for (const ParaFileSize& f : PARA_FILES) {
    struct stat sb;
    if (stat(platform::path(f.file).c_str(), &sb) != 0 || sb.st_size != static_cast<off_t>(f.size)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  std::vector<uint8_t> req(data, data + size);
  uint8_t ack[CFG_ACK_SIZE];
  static CfgSession session;
  u_short n = cfg_data(session, req.data(), ack, static_cast<int>(req.size()));
  if (n > CFG_ACK_SIZE) std::abort();
  check_files();
  return 0;
}
