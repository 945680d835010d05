/*
 * Exercises the register image by writing through Modbus numbers and zero-based indexes and
 * reading the values back from both the read image and the write image. The fixture lends
 * LNX_MOD_UPDATE a local flag array, so each test can see which writes were announced. With
 * kervala_flag down a write reaches both images and raises no flag; with it up the write reaches
 * the write image only and raises the flag byte of that register.
 */
#include <cstring>

#include "map/krv.h"
#include "map/register_image.h"
#include "fixture.h"

namespace {

class RegisterImage : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    std::memset(flags_, 0, sizeof flags_);
    saved_ = LNX_MOD_UPDATE;
    // Coil flags start at byte 0 and holding register flags at byte 4096, so coil 1 marks
    // flags_[0] and 40001 marks flags_[4096].
    LNX_MOD_UPDATE.addrSpcCoils = flags_;
    LNX_MOD_UPDATE.addrSpcHldRegs = flags_ + 4096;
    // The marks are bounded by the linked space's size; give the test a full one.
    LNXsysModUpdateTestSize(sizeof flags_);
  }
  void TearDown() override {
    // The saved pointers go back before flags_ dies with the fixture; otherwise LNX_MOD_UPDATE
    // would point into a dead object.
    LNX_MOD_UPDATE = saved_;
    LNXsysModUpdateTestSize(0);
    FirmwareTest::TearDown();
  }
  void kernel(bool on) { map_->kervala_flag = on ? 1 : 0; }

  uint8_t flags_[MOD_UPDATE_SIZE];
  LnxShare saved_;
};

TEST_F(RegisterImage, ModbusNumbersMapToTheirSpaces) {
  struct Case {
    u_short reg;
    bool valid;
  } cases[] = {{0, false},     {1, true},      {4096, true},   {4097, false}, {10000, false},
               {10001, true},  {14096, true},  {14097, false}, {30000, false}, {30001, true},
               {34096, true},  {34097, false}, {40000, false}, {40001, true},  {49999, true},
               {50000, false}, {65535, false}};
  for (const auto& c : cases) {
    write_reg_n(c.reg, 1);
    EXPECT_EQ(read_reg_n(c.reg), c.valid ? 1 : 0) << c.reg;
  }
  // Nothing outside the ranges landed anywhere else: exactly the valid writes are set.
  EXPECT_EQ(read_coil(0, 0), 1);
  EXPECT_EQ(read_coil(4095, 0), 1);
  // 49999 - 40001 = 9998 is the last holding index; 9999 would be register 50000 and reads 0.
  EXPECT_EQ(read_hold(9998, 0), 1);
  EXPECT_EQ(read_hold(9999, 0), 0);
}

TEST_F(RegisterImage, ZeroBasedIndexesAndWrapAround) {
  // The last argument picks the addressing: 0 takes a zero-based index, 1 a Modbus number.
  write_hold(0, 7, 0);
  EXPECT_EQ(read_hold(40001, 1), 7);
  // 40000 - 40001 wraps to 65535: out of range, nothing written.
  write_hold(40000, 9, 1);
  for (u_short i = 0; i < HOLD_NUM; ++i) ASSERT_EQ(read_hold(i, 0), i == 0 ? 7 : 0) << i;
  write_input(4096, 5, 0);
  EXPECT_EQ(read_input(4096, 0), 0);
  write_state(10001, 2, 1);  // not 0 or 1: unchanged
  EXPECT_EQ(read_state(10001, 1), 0);
}

TEST_F(RegisterImage, KernelStoppedWritesBothImages) {
  write_coil(5, 1, 1);
  write_hold(40002, 1234, 1);
  EXPECT_EQ(read_coil(5, 1), 1);
  EXPECT_EQ(read_coil_wr(4), 1);
  EXPECT_EQ(read_hold(40002, 1), 1234);
  EXPECT_EQ(read_hold_wr(1), 1234);
  EXPECT_EQ(flags_[4], 0);
  EXPECT_EQ(flags_[4096 + 1], 0);
}

TEST_F(RegisterImage, KernelRunningAnnouncesAndLeavesTheReadImage) {
  // Written while the kernel is stopped, so both images start at 3 and the later 5 shows which one
  // moved.
  write_hold(40001, 3, 1);
  kernel(true);
  write_hold(40001, 5, 1);
  EXPECT_EQ(read_hold(40001, 1), 3);
  EXPECT_EQ(read_hold_wr(0), 5);
  EXPECT_EQ(flags_[4096], 1);

  write_coil(1, 1, 1);
  EXPECT_EQ(read_coil(1, 1), 0);
  EXPECT_EQ(read_coil_wr(0), 1);
  EXPECT_EQ(flags_[0], 1);
}

TEST_F(RegisterImage, IllegalCoilValueChangesNoImageButStillAnnounces) {
  write_coil(7, 1, 1);
  write_coil(7, 2, 1);
  EXPECT_EQ(read_coil(7, 1), 1);
  EXPECT_EQ(read_coil_wr(6), 1);
  EXPECT_EQ(flags_[6], 0);
  kernel(true);
  write_coil(7, 2, 1);
  EXPECT_EQ(read_coil_wr(6), 1);
  EXPECT_EQ(flags_[6], 1);
}

TEST_F(RegisterImage, ThirtyTwoBitPairsAndWordOrder) {
  // 1.0f is 0x3F800000. Order 1 puts the high word in the first register, order 0 the low word.
  write_reg_f(40001, 1.0f, 1);
  EXPECT_EQ(read_hold(40001, 1), 0x3F80);
  EXPECT_EQ(read_hold(40002, 1), 0x0000);
  EXPECT_FLOAT_EQ(read_reg_f(40001, 1), 1.0f);
  write_reg_f(40001, 1.0f, 0);
  EXPECT_EQ(read_hold(40001, 1), 0x0000);
  EXPECT_EQ(read_hold(40002, 1), 0x3F80);

  write_reg_ln(30010, 0x12345678u, 1);
  EXPECT_EQ(read_input(30010, 1), 0x1234);
  EXPECT_EQ(read_reg_ln(30010, 0), 0x56781234u);

  // At the top of a range the second half reads 0 and its write is dropped.
  write_input(34096, 0xBEEF, 1);
  EXPECT_EQ(read_reg_ln(34096, 0), 0xBEEFu);
  // Order 0 puts the low word 0x5555 in 49999; the high word would need 50000, which does not
  // exist.
  write_reg_ln(49999, 0xAAAA5555u, 0);
  EXPECT_EQ(read_hold(49999, 1), 0x5555);
  // Coils and discrete inputs carry no pairs.
  EXPECT_EQ(read_reg_ln(1, 0), 0u);
  EXPECT_EQ(read_reg_f(10001, 0), 0.0f);
}

TEST_F(RegisterImage, ClearWipesEverySpace) {
  write_reg_n(1, 1);
  write_reg_n(14096, 1);
  write_reg_n(34096, 9);
  write_reg_n(49999, 9);
  clear_register_image();
  for (u_short r : {1, 14096, 34096, 49999}) EXPECT_EQ(read_reg_n(r), 0) << r;
  EXPECT_EQ(read_hold_wr(9998), 0);
}

}  // namespace
