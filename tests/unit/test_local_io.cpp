#include <filesystem>

#include "map/register_image.h"
#include "drivers/ai_driver.h"
#include "drivers/io_driver.h"
#include "fixture.h"
#include "platform/sim/board.h"

namespace {

// Local I/O against the simulated board's image.
class LocalIo : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    std::filesystem::create_directories(rooted("/dev"));
    ASSERT_EQ(platform::sim_board_create(rooted("/dev/board").c_str()), 0);
    start_board();
  }
  void TearDown() override {
    platform::set_board(nullptr);
    delete board_;
    FirmwareTest::TearDown();
  }
  void start_board() {
    board_ = new platform::SimBoard();
    platform::set_board(board_);
    Io_Portfd = io_open();
    set_Ai_Adjust_value();
    for (auto& p : ai_point) p = 0;
    sys_ad_buf = SysAdBuffer{};
    ai_init();
    tmp_init();
    adc_init();
  }
  platform::sim::BoardImage& img() { return *board_->image(); }
  platform::SimBoard* board_ = nullptr;
};

TEST(AiScale, CalibrationArithmetic) {
  AiPara def{1, 10, 10000, 50000, 10815, 54079, 4, 20, 3.5, 22, {0, 0}};
  AiPara raw = def;
  raw.n1 = raw.n0;
  AiPara steep = def;
  steep.std_n1 = 65000;
  steep.n1 = 20000;
  AiPara low = def;
  low.std_n0 = 100;
  low.n0 = 5000;
  const struct {
    const AiPara* p;
    uint16_t mean, value;
  } cases[] = {
      {&def, 10815, 10000}, {&def, 54079, 50000}, {&def, 32447, 30000}, {&def, 0, 0},   {&def, 10900, 10078}, {&low, 0, 0},
      {&raw, 399, 0},       {&raw, 400, 400},     {&raw, 4321, 4321},   {&steep, 30000, 0xFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_scale(*c.p, c.mean), c.value) << c.mean;
}

TEST_F(LocalIo, ConverterChannelsLandInTheirInputRegisters) {
  for (auto& p : Ai_Para) {
    p.rt = 1;
    p.n1 = p.n0;
  }
  for (int k = 0; k < 8; ++k) img().adc_code[k] = static_cast<uint16_t>(1000 * (k + 1));
  ai_input();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(read_input(static_cast<u_short>(k), 0), 1000 * (k + 1)) << k;
  EXPECT_EQ(ai_org[7], 8000);
}

TEST_F(LocalIo, BlockLengthFollowsRt) {
  for (uint16_t rt : {0, 200, 1, 10}) {
    const int passes = rt == 0 || rt > 127 ? 128 : rt;
    Ai_Para[0].rt = rt;
    Ai_Para[0].n1 = Ai_Para[0].n0;
    img().adc_code[0] = 1000;
    for (int i = 0; i < 2; ++i) ai_input();  // the converter's pipeline holds the code now
    for (auto& p : ai_point) p = 0;
    write_input(0, 0, 0);
    for (int i = 1; i < passes; ++i) ai_input();
    EXPECT_EQ(read_input(0, 0), 0) << rt;
    ai_input();
    EXPECT_EQ(read_input(0, 0), 1000) << rt;
  }
}

TEST_F(LocalIo, WithoutTheConverterNothingIsWritten) {
  platform::set_board(nullptr);
  delete board_;
  std::filesystem::remove(rooted("/dev/board"));
  start_board();
  write_input(0, 77, 0);
  for (int i = 0; i < 200; ++i) ai_input();
  EXPECT_EQ(read_input(0, 0), 77);
}

TEST_F(LocalIo, DigitalPointsAreActiveLow) {
  di_init();
  do_init();
  img().pin_level[20] = 0;
  img().pin_level[70] = 1;
  di_input();
  EXPECT_EQ(read_state(10001, 1), 1);
  EXPECT_EQ(read_state(10008, 1), 0);
  EXPECT_EQ(img().pin_mode[20], 129);
  write_coil(1, 1, 1);
  write_coil(4, 0, 1);
  do_output();
  EXPECT_EQ(img().pin_level[84], 0);
  EXPECT_EQ(img().pin_level[44], 1);
  EXPECT_EQ(img().pin_mode[84], 2);
}

TEST_F(LocalIo, TemperatureCodes) {
  const struct {
    uint16_t c0, c1;
    float degrees;
  } cases[] = {{0x190, 0x190, 25.0f}, {0xFF0, 0xFF0, -1.0f}, {0xE70, 0xE70, -25.0f}, {0x001, 0xFFF, 0.0f}};
  for (const auto& c : cases) {
    for (uint16_t code : {c.c0, c.c1, c.c0, c.c1}) {
      img().tmp_code = static_cast<uint16_t>(code << 4);
      tmp_input();
    }
    EXPECT_EQ(sys_ad_buf.ad3_f, c.degrees) << c.c0;
    EXPECT_EQ(sys_ad_buf.ad_point[3], 0);
  }
  EXPECT_EQ(tmp_degrees(0x7FF), 127.0f);
  EXPECT_EQ(tmp_degrees(0x800), -128.0f);
}

TEST_F(LocalIo, BatteryAfterFourReadings) {
  img().battery = 512;
  for (int i = 0; i < 3; ++i) adc_input();
  EXPECT_EQ(sys_ad_buf.ad2_p, 0);
  adc_input();
  EXPECT_EQ(sys_ad_buf.ad2_p, 512);
  EXPECT_FLOAT_EQ(sys_ad_buf.ad2_f, 3.3f);
}

}  // namespace
