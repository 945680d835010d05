// The main loop's application of changed settings.
#include <cstring>

#include "fixture.h"
#include "task/task.h"
#include "drivers/net_driver.h"

namespace {

class SysChanged : public FirmwareTest {
 protected:
  void run_passes(int n) {
    for (int i = 0; i < n; ++i) sys_changed();
  }
};

TEST_F(SysChanged, SerialFlagsApplyOnTheFiftiethPassTogether) {
  map_->us0_lab = 1;
  run_passes(30);
  map_->us2_lab = 1;  // saved meanwhile: applied in the same pass
  run_passes(19);
  EXPECT_EQ(map_->us0_lab, 1);
  run_passes(1);
  EXPECT_EQ(map_->us0_lab, 0);
  EXPECT_EQ(map_->us2_lab, 0);
  run_passes(5);  // no flag: passes without one are not counted
  map_->us1_lab = 1;
  run_passes(49);
  EXPECT_EQ(map_->us1_lab, 1);
  run_passes(1);
  EXPECT_EQ(map_->us1_lab, 0);
}

TEST_F(SysChanged, NetworkFlagRefreshesTheSettingsInForce) {
  SYS_PARA_ADDR->net[1].net_port[1] = 88;
  SYS_PARA_ADDR->net1_gw.net_ip[3] = 254;
  map_->net1_lab = 0x10;  // no low bits: copies refreshed, interface left alone
  sys_changed();
  EXPECT_EQ(map_->net1_lab, 0);
  EXPECT_EQ(net1_cfg_old.net_port[1], 88);
  EXPECT_EQ(net1_gw_old.net_ip[3], 254);
}

TEST_F(SysChanged, PassThroughFlagIsTakenOnce) {
  UsRTxBuf& b = map_->us_rtx[1];
  b.tx_num = 60000;  // more than the buffer holds: sent as at most 512 bytes
  b.tx_flag = 1;
  plc_passthrough_tx();
  EXPECT_EQ(b.tx_flag, 0);
}

}  // namespace
