#include "fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"

// No unit test may reach the Linux board (it would set the host's clock): every suite
// runs on the simulated board, without an image unless a test supplies a board itself.
static const bool sim_board = [] { return setenv("RTU_BOARD", "sim", 1) == 0; }();

void FirmwareTest::SetUp() {
  ASSERT_TRUE(sim_board);
  char tmpl[] = "/tmp/rtu-unit-XXXXXX";
  root_ = mkdtemp(tmpl);
  platform::set_root(root_);
  mram_.assign(MRAM_SIZE, 0);
  MODBUS_ADDR = FM_ADDR = mram_.data();
  map_ = static_cast<ParaMap*>(std::aligned_alloc(4096, sizeof(ParaMap)));
  std::memset(map_, 0, sizeof(ParaMap));
  set_para_pointers(map_);
  Init_State = 0;
}

void FirmwareTest::TearDown() {
  set_para_pointers(nullptr);
  std::free(map_);
  MODBUS_ADDR = FM_ADDR = nullptr;
  std::filesystem::remove_all(root_);
  platform::set_root("");
}

std::string FirmwareTest::rooted(const char* abs) const { return root_ + abs; }

std::vector<uint8_t> FirmwareTest::read_rooted(const char* abs) const {
  std::ifstream f(rooted(abs), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void FirmwareTest::write_rooted(const char* abs, const std::vector<uint8_t>& data) const {
  std::string p = rooted(abs);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
