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
#include "init/init.h"
#include "platform/board.h"
#include "platform/paths.h"

namespace {

// The clock is a number here: a request that sets it must never reach the host's clock.
class FuzzBoard : public platform::Board {
 public:
  time_t now = 1700000000;
  const char* name() const override { return "fuzz"; }
  int gpio_open() override { return -1; }
  int gpio_config(int, uint16_t, uint16_t) override { return -1; }
  int gpio_read(int, uint16_t, uint16_t*) override { return -1; }
  int gpio_write(int, uint16_t, uint16_t) override { return -1; }
  void gpio_close(int) override {}
  int spi_open() override { return -1; }
  int spi_bits_per_word(int, uint8_t) override { return -1; }
  int spi_max_speed(int, uint32_t) override { return -1; }
  int spi_transfer16(int, uint16_t, uint16_t*) override { return -1; }
  int tmp_open() override { return -1; }
  int tmp_select(int, uint8_t) override { return -1; }
  int tmp_write(int, const uint8_t*, int) override { return -1; }
  int tmp_read(int, uint8_t, uint8_t, uint8_t*) override { return -1; }
  int adc_open() override { return -1; }
  int adc_read(int, uint32_t*) override { return -1; }
  int rtc_set(const struct tm&) override { return 0; }
  int clock_get(struct timespec* ts) override { return ts->tv_sec = now, ts->tv_nsec = 0, 0; }
  int clock_set(const struct timespec* ts) override { return now = ts->tv_sec, 0; }
  int serial_line_mode(int, const platform::serial_rs485_232&) override { return -1; }
  int can_open(const char*) override { return -1; }
};

struct FileSpec {
  const char* file;
  off_t size;
};
constexpr FileSpec kFiles[] = {{SYS_PARA_FILE, 256},    {SYS_IOM_FILE, 2048},       {SYS_IOM_EXTRA_FILE, 2064},
                               {SYS_PID_FILE, 512},     {SYS_PID_VALUE_FILE, 1024}, {SDNP_DB_FILE, 6400},
                               {SDNP_CHNL0_FILE, 5252}, {AI_PARA_FILE, 256}};

std::vector<uint8_t> mram(MRAM_SIZE);
alignas(4096) ParaMap map;
FuzzBoard board;

bool setup() {
  char tmpl[] = "/tmp/rtu-fuzz-cfg-XXXXXX";
  platform::set_root(mkdtemp(tmpl));
  platform::set_board(&board);
  MODBUS_ADDR = FM_ADDR = mram.data();
  set_para_pointers(&map);
  for (const FileSpec& f : kFiles) {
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
  for (const FileSpec& f : kFiles) {
    struct stat sb;
    if (stat(platform::path(f.file).c_str(), &sb) != 0 || sb.st_size != f.size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  std::vector<uint8_t> req(data, data + size);
  uint8_t ack[CFG_ACK_SIZE];
  u_short n = cfg_data(req.data(), ack, static_cast<int>(req.size()));
  if (n > CFG_ACK_SIZE) std::abort();
  check_files();
  return 0;
}
