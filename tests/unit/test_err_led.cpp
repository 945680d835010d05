/*
 * Runs the LED task pass by pass on a simulated board and checks pin levels and published map
 * words. Each test sets an input in the error word, the map or the board image, runs a number of
 * passes and looks at the result. The expected levels depend on exact pass counts, so the task's
 * counters are reset before each test.
 */
#include <filesystem>

#include "map/sys_err.h"
#include "drivers/ai_driver.h"
#include "drivers/io_driver.h"
#include "fixture.h"
#include "platform/sim/board.h"
#include "task/err_led.h"

namespace {

class ErrLed : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    std::filesystem::create_directories(rooted("/dev"));
    ASSERT_EQ(platform::sim_board_create(rooted("/dev/board").c_str()), 0);
    board_ = new platform::SimBoard();
    platform::set_board(board_);
    Io_Portfd = io_open();
    sys_ad_buf = SysAdBuffer{};
    tmp_init();
    adc_init();
    err_led_reset();
    Sys_Err = 0;
    Sys_Err_Save = 0;
  }
  void TearDown() override {
    platform::set_board(nullptr);
    delete board_;
    FirmwareTest::TearDown();
  }
  uint8_t pin(int n) { return board_->image()->pin_level[n]; }
  void passes(int n) {
    for (int i = 0; i < n; ++i) err_led_task();
  }
  platform::SimBoard* board_ = nullptr;
};

constexpr int RUN = 28, ERR = 67, STAT = 27;

// Changes may fall on passes 1, 25, 50, 75 and 100, so a count of five means that none was missed.
TEST_F(ErrLed, RunLedChangesEvery25Passes) {
  int changes = 0, last = pin(RUN);
  for (int i = 1; i <= 100; ++i) {
    err_led_task();
    if (pin(RUN) != last) {
      EXPECT_TRUE(i == 1 || i % 25 == 0) << i;
      ++changes;
      last = pin(RUN);
    }
  }
  EXPECT_EQ(changes, 5);
}

// Level 1 is the resting state of the pin; with an error bit set it alternates every 25 passes,
// starting with 0.
TEST_F(ErrLed, ErrorWordBlinksTheErrorLedAndIsPublished) {
  passes(25);
  EXPECT_EQ(pin(ERR), 1);
  sys_err_set(0x100);
  passes(25);
  EXPECT_EQ(*sys_err_p, 0x100);
  EXPECT_EQ(pin(ERR), 0);
  passes(25);
  EXPECT_EQ(pin(ERR), 1);
  passes(25);
  EXPECT_EQ(pin(ERR), 0);
  sys_err_clear(0x100);
  passes(50);
  EXPECT_EQ(pin(ERR), 1);
  EXPECT_EQ(*sys_err_p, 0);
}

// Writing 1 to the map word requests the reset, and the task sets it back to 0 when done.
TEST_F(ErrLed, ResetWordClearsTheErrorWord) {
  sys_err_set(0x800);
  sys_err_set(0x10);
  *sys_err_save_p = 1;
  passes(25);
  EXPECT_EQ(Sys_Err, 0u);
  EXPECT_EQ(Sys_Err_Save, 0);
  EXPECT_EQ(*sys_err_save_p, 0);
  EXPECT_EQ(pin(ERR), 1);
}

TEST_F(ErrLed, StatusLedBlinksWhileTheKernelRuns) {
  *sys_kervala_flag = 2;
  passes(50);
  EXPECT_EQ(pin(STAT), 1);
  *sys_kervala_flag = 1;
  passes(25);
  EXPECT_EQ(pin(STAT), 0);
  passes(25);
  EXPECT_EQ(pin(STAT), 1);
}

TEST_F(ErrLed, SensorsArePublishedEverySecond) {
  board_->image()->tmp_code = 0x1900;
  board_->image()->battery = 700;
  passes(75);
  EXPECT_EQ(*sys_ad_buf3_p, 0);
  passes(25);
  // The code is published shifted right by four bits: 0x1900 becomes 0x190.
  EXPECT_EQ(*sys_ad_buf3_p, 0x190);
  EXPECT_EQ(*sys_ad_buf2_p, 700);
}

}  // namespace
