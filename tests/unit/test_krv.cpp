// The PLC runtime link's IPC objects, each test in an IPC namespace of its own.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "map/krv.h"
#include "fixture.h"

namespace {

class KernelLink : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    if (unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "needs root for an IPC namespace of its own";
    getcwd(cwd_, sizeof cwd_);
    chdir(root_.c_str());
  }
  void TearDown() override {
    chdir(cwd_);
    FirmwareTest::TearDown();
  }
  static int value(int set, int n) { return semctl(set, n, GETVAL); }
  char cwd_[4096] = "";
};

TEST_F(KernelLink, SemaphoreSetIsExclusiveAndGivesAreBinary) {
  int id = -1;
  ASSERT_EQ(LNXsysSemCreate(&id, 0), 0);
  int again = -1;
  EXPECT_EQ(LNXsysSemCreate(&again, 0), -1);  // a second instance stops here
  EXPECT_EQ(LNXsysSemCreate(nullptr, 0), -1);
  for (int n = 0; n < SEM_NUM; ++n) EXPECT_EQ(value(id, n), 0);

  EXPECT_EQ(LNXsysSemGive(&id, SEM_RTC_SET), 0);
  EXPECT_EQ(LNXsysSemGive(&id, SEM_RTC_SET), -1);  // already pending
  EXPECT_EQ(value(id, SEM_RTC_SET), 1);
  EXPECT_EQ(value(id, SEM_ALARM), 0);
}

TEST_F(KernelLink, ModbusUpdateSpaceIsCreatedThenLinked) {
  typSPC_ID spc;
  auto* data = static_cast<uint8_t*>(LNXsysSpcCreate(&spc, MOD_UPDATE_NAME, MOD_UPDATE_SIZE));
  ASSERT_NE(data, nullptr);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(spc.dShmId, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 14120u);
  for (unsigned i = 0; i < MOD_UPDATE_SIZE; ++i) ASSERT_EQ(data[i], 0) << i;
  strSpcHdr hdr;
  std::memcpy(&hdr, spc.pvAddress, sizeof hdr);
  EXPECT_EQ(hdr.huCount, 1);
  EXPECT_EQ(hdr.luSize, MOD_UPDATE_SIZE);
  EXPECT_EQ(std::memcmp(hdr.tcName, "ModbusUpdate", 12), 0);

  typSPC_ID link;
  unsigned long size = 0;
  ASSERT_NE(LNXsysSpcLink(&link, MOD_UPDATE_NAME, &size), nullptr);
  EXPECT_EQ(size, MOD_UPDATE_SIZE);
  std::memcpy(&hdr, spc.pvAddress, sizeof hdr);
  EXPECT_EQ(hdr.huCount, 2);
}

TEST_F(KernelLink, DeletedSpaceRefusesLinkAndItsKeyFileBlocksCreate) {
  typSPC_ID spc;
  ASSERT_NE(LNXsysSpcCreate(&spc, MOD_UPDATE_NAME, MOD_UPDATE_SIZE), nullptr);
  static_cast<strSpcHdr*>(spc.pvAddress)->cuDeleted = 1;
  typSPC_ID link;
  EXPECT_EQ(LNXsysSpcLink(&link, MOD_UPDATE_NAME, nullptr), nullptr);
  EXPECT_EQ(LNXsysSpcCreate(&link, MOD_UPDATE_NAME, MOD_UPDATE_SIZE), nullptr);
  EXPECT_EQ(LNXsysSpcCreate(nullptr, MOD_UPDATE_NAME, 1), nullptr);
  EXPECT_EQ(LNXsysSpcCreate(&link, "Other", 0), nullptr);
}

TEST_F(KernelLink, KeyFileWithoutItsSegmentIsCreatedOverWithTheSameKey) {
  // A power cycle with the working directory kept: the key file is there, the segment not.
  key_t key = LNXsysCreateKey(MOD_UPDATE_NAME);
  ASSERT_NE(key, 0);
  LnxShare saved = LNX_MOD_UPDATE;
  LNX_MOD_UPDATE = {nullptr, nullptr, {nullptr, -1}};
  ASSERT_EQ(LNXsysModUpdateInit(), 0);
  EXPECT_EQ(shmget(key, 0, 0), LNX_MOD_UPDATE.SpcId.dShmId) << "the key the PLC kernel derives";
  EXPECT_EQ(LNX_MOD_UPDATE.addrSpcHldRegs[MOD_UPDATE_SIZE - 4096 - 1], 0);
  LNX_MOD_UPDATE = saved;
  LNXsysModUpdateTestSize(0);
}

TEST_F(KernelLink, MarksOfASmallerLinkedSpaceStayInside) {
  // A space made by someone else with a smaller data area: marks past it are dropped.
  typSPC_ID spc;
  auto* data = static_cast<uint8_t*>(LNXsysSpcCreate(&spc, MOD_UPDATE_NAME, 100));
  ASSERT_NE(data, nullptr);
  LnxShare saved = LNX_MOD_UPDATE;
  LNX_MOD_UPDATE = {nullptr, nullptr, {nullptr, -1}};
  ASSERT_EQ(LNXsysModUpdateInit(), 0);
  LNXsysModUpdateMark(LNX_COIL, 99);
  LNXsysModUpdateMark(LNX_HOLD, 0);  // offset 4096: outside this space
  EXPECT_EQ(data[99], 1);
  LNX_MOD_UPDATE = saved;
  LNXsysModUpdateTestSize(0);
}

}  // namespace
