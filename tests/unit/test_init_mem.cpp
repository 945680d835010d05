// Loading and creating the parameter files at start-up, and the reset options.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "map/register_image.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "fixture.h"
#include "init/init.h"
#include "drivers/net_driver.h"
#include "drivers/ai_driver.h"

namespace {


class InitMem : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    write_rooted(MRAM_DEV, std::vector<uint8_t>(MRAM_SIZE, 0));
    std::filesystem::create_directories(rooted("/dev/shm"));
    write_rooted(MAC_FILE, bytes("00:11:22:33:44:55 0a:0b:0c:0d:0e:0f\n"));
    getcwd(cwd_, sizeof cwd_);
    chdir(root_.c_str());
  }
  void TearDown() override {
    if (mapped_) close_mem();
    chdir(cwd_);
    FirmwareTest::TearDown();
  }
  static std::vector<uint8_t> bytes(const char* s) { return {s, s + std::strlen(s)}; }

  int start(int init_state = 0) {
    if (mapped_) close_mem();
    Init_State = init_state;
    int rc = init_mem();
    mapped_ = rc == 0;
    return rc;
  }
  // Changes one byte of a stored file (and so tells whether it was recreated).
  void mark(const char* file, size_t ofs, uint8_t v) {
    auto d = read_rooted(file);
    ASSERT_GT(d.size(), ofs) << file;
    d[ofs] = v;
    write_rooted(file, d);
  }
  uint8_t stored(const char* file, size_t ofs) { return read_rooted(file).at(ofs); }
  void set_mram_hold(u_short index, u_short v) {
    auto d = read_rooted(MRAM_DEV);
    std::memcpy(&d[HOLD_RD_OFS + 2 * index], &v, 2);
    write_rooted(MRAM_DEV, d);
  }

  bool mapped_ = false;
  char cwd_[4096];
};

TEST_F(InitMem, FirstStartCreatesEveryFileWithFactoryValues) {
  set_mram_hold(0, 77);
  ASSERT_EQ(start(), 0);
  for (const auto& f : PARA_FILES) EXPECT_EQ(read_rooted(f.file).size(), f.size) << f.file;
  auto extra = read_rooted(SYS_IOM_EXTRA_FILE);
  EXPECT_TRUE(std::all_of(extra.begin(), extra.begin() + 16, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(IOM_PARA_ADDR[0].module_type, 255);

  const SysPara* s = SYS_PARA_ADDR;
  EXPECT_EQ(s->us[0].baud, 9600u);
  EXPECT_EQ(s->us[0].duplex, 1);
  EXPECT_EQ(s->us[2].port_type, 0);
  EXPECT_EQ(s->us3.time_out, 100);
  EXPECT_EQ(s->fc.baud, 125000u);
  EXPECT_EQ(s->net[0].net_port[0], 1);
  EXPECT_EQ(s->net[0].net_port[1], 244);
  const uint8_t mac1[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  EXPECT_EQ(std::memcmp(s->net[1].net_id, mac1, 6), 0);
  EXPECT_EQ(std::memcmp(net1_cfg_old.net_ip, s->net[1].net_ip, 4), 0);
  EXPECT_EQ(SDNP_CHNL0_ADDR->sesn_para[3].master_station, 0xFFFF);
  EXPECT_STREQ(SDNP_CHNL0_ADDR->OTHER.UserName, "admin");
  EXPECT_EQ(Ai_Para[7].n1, 54079);
  // Creating the system parameters clears the register image.
  EXPECT_EQ(read_hold(0, 0), 0);
  // The map is reset at every start.
  EXPECT_EQ(para_map->kervala_flag, 0);
}

TEST_F(InitMem, StoredFilesAreLoadedAndTheImageKept) {
  ASSERT_EQ(start(), 0);
  mark(SYS_PARA_FILE, 16, 9);  // serial port 1 station
  set_mram_hold(3, 55);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(SYS_PARA_ADDR->us[0].station, 9);
  EXPECT_EQ(read_hold(3, 0), 55);
}

TEST_F(InitMem, FileSizesAcceptedAndRefused) {
  struct Case {
    const char* file;
    size_t size;
    bool ok;
  } cases[] = {{SYS_PARA_FILE, 512, true},       {SYS_PARA_FILE, 300, false},   {SYS_PARA_FILE, 0, false},
               {SYS_IOM_FILE, 4096, true},       {SYS_IOM_FILE, 2000, false},   {SYS_IOM_EXTRA_FILE, 4128, true},
               {SYS_IOM_EXTRA_FILE, 2048, false}, {SYS_PID_FILE, 1024, true},   {SYS_PID_VALUE_FILE, 1000, false},
               {SDNP_DB_FILE, 12800, true},      {SDNP_CHNL0_FILE, 5000, false}, {AI_PARA_FILE, 0, true}};
  ASSERT_EQ(start(), 0);
  for (const auto& c : cases) {
    auto saved = read_rooted(c.file);
    auto d = saved;
    d.resize(c.size, 0x5A);
    write_rooted(c.file, d);
    EXPECT_EQ(start(), c.ok ? 0 : -1) << c.file << " " << c.size;
    if (!c.ok) {
      // The failure path releases the map and removes its file; the bad file stays.
      EXPECT_EQ(para_map, nullptr);
      EXPECT_FALSE(std::filesystem::exists(rooted(SYS_PARA_TMP)));
      EXPECT_EQ(read_rooted(c.file).size(), c.size);
    }
    write_rooted(c.file, saved);
  }
}

TEST_F(InitMem, ADirectoryInPlaceOfAFileFailsStartUp) {
  ASSERT_EQ(start(), 0);
  std::filesystem::remove(rooted(SYS_PID_FILE));
  std::filesystem::create_directory(rooted(SYS_PID_FILE));
  EXPECT_EQ(start(), -1);
}

TEST_F(InitMem, ResetOptions) {
  struct Case {
    int bits;
    bool sys, dnp, image, isp;  // recreated / cleared / removed
  } cases[] = {{INIT_SYS_PARA, true, false, true, false}, {INIT_MODBUS, false, false, true, false},
               {INIT_SDNP, false, true, false, false},    {INIT_RM_ISP, false, false, false, true},
               {INIT_ALL, true, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    ASSERT_EQ(start(), 0);
    mark(SYS_PARA_FILE, 0, 0xAA);
    mark(SYS_IOM_FILE, 0, 0x10);
    mark(SYS_IOM_EXTRA_FILE, 16, 0x10);
    mark(SYS_PID_FILE, 24, 1);
    mark(SDNP_DB_FILE, 0, 0x77);
    mark(SDNP_CHNL0_FILE, 0, 1);              // DNP3 on Ethernet 0 ...
    mark(SYS_PARA_FILE, 64 + 13, 3);          // ... as the system block says
    write_rooted("/ISP1", bytes("x"));
    write_rooted("/IDS2", bytes("x"));
    set_mram_hold(0, 99);

    ASSERT_EQ(start(c.bits), 0);
    EXPECT_EQ(stored(SYS_PARA_FILE, 0), c.sys ? 0 : 0xAA);
    EXPECT_EQ(stored(SYS_IOM_FILE, 0), c.sys ? 255 : 0x10);
    EXPECT_EQ(stored(SYS_IOM_EXTRA_FILE, 16), c.sys ? 255 : 0x10);
    EXPECT_EQ(stored(SYS_PID_FILE, 24), c.sys ? 0 : 1);
    EXPECT_EQ(stored(SDNP_DB_FILE, 0), c.dnp ? 0 : 0x77);
    // A new block on either side puts the other back in step: the channel's carrier follows
    // a fresh system block, the ports' protocol codes follow a fresh channel block.
    EXPECT_EQ(stored(SDNP_CHNL0_FILE, 0), c.dnp || c.sys ? 0 : 1);
    EXPECT_EQ(stored(SYS_PARA_FILE, 64 + 13), c.dnp || c.sys ? 0 : 3);
    EXPECT_EQ(SYS_PARA_ADDR->net[0].protocol, c.dnp || c.sys ? 0 : 3);
    EXPECT_EQ(read_hold(0, 0), c.image ? 0 : 99);
    EXPECT_EQ(std::filesystem::exists(rooted("/ISP1")), !c.isp);
    EXPECT_EQ(std::filesystem::exists(rooted("/IDS2")), !c.isp);
  }
}

TEST_F(InitMem, MissingPidValueFileIsRecreatedWithoutResetBits) {
  ASSERT_EQ(start(), 0);
  mark(SYS_PID_FILE, 24, 1);  // loop 0 enabled in the stored address table
  std::filesystem::remove(rooted(SYS_PID_VALUE_FILE));
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(read_rooted(SYS_PID_VALUE_FILE).size(), 1024u);
  EXPECT_EQ(PID_PARA_ADDR->adr[0].enable, 0);  // the loops were stopped to create it
}

TEST_F(InitMem, StoredPidValuesGoBackIntoTheirRegisters) {
  ASSERT_EQ(start(), 0);
  auto adr = read_rooted(SYS_PID_FILE);
  const uint16_t sp_adr = 40010, enable = 1;
  std::memcpy(&adr[8], &sp_adr, 2);
  std::memcpy(&adr[24], &enable, 2);
  write_rooted(SYS_PID_FILE, adr);
  auto val = read_rooted(SYS_PID_VALUE_FILE);
  const float sp = 321.7f;
  std::memcpy(&val[4], &sp, 4);
  write_rooted(SYS_PID_VALUE_FILE, val);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(read_reg_n(40010), 321);
}

TEST_F(InitMem, EmptyAiFileLeavesCalibrationZero) {
  ASSERT_EQ(start(), 0);
  write_rooted(AI_PARA_FILE, {});
  ASSERT_EQ(start(), 0);
  for (const auto& a : Ai_Para) {
    EXPECT_EQ(a.rt, 0);
    EXPECT_EQ(a.n1, 0);
  }
}

TEST_F(InitMem, MalformedMacFileKeepsTheFactoryAddresses) {
  write_rooted(MAC_FILE, bytes("zz:11\n"));
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(SYS_PARA_ADDR->net[0].net_id[5], 0xFE);
  EXPECT_EQ(SYS_PARA_ADDR->net[1].net_id[5], 0xFD);
}

}  // namespace

namespace {

// A parameter file damaged by hand (or written by an older build): the device starts, the
// invalid record is reported and replaced in memory by its factory value (a module entry is
// kept but does not run), and the file stays as it is until the next valid save.
TEST_F(InitMem, InvalidStoredRecordsFallBackToTheirFactoryValues) {
  ASSERT_EQ(start(), 0);
  const size_t us0 = offsetof(SysPara, us), parity = offsetof(UsartConfig, parity);
  mark(SYS_PARA_FILE, us0 + offsetof(UsartConfig, station), 9);    // a valid change, kept
  mark(SYS_PARA_FILE, us0 + sizeof(UsartConfig) + parity, 9);       // serial port 2: parity 9
  mark(SDNP_CHNL0_FILE, 0, 9);                                      // DNP3 port 9
  auto iom = read_rooted(SYS_IOM_FILE);
  IOMConfig e{};
  e.module_type = 160;
  e.module_address = 1;
  e.signal_type = 3;
  e.reg_num = 30000;
  std::memcpy(iom.data(), &e, sizeof e);
  write_rooted(SYS_IOM_FILE, iom);
  auto ai = read_rooted(AI_PARA_FILE);
  const float bad = 1e30f;
  std::memcpy(ai.data() + sizeof(AiPara) + offsetof(AiPara, a_max), &bad, sizeof bad);
  write_rooted(AI_PARA_FILE, ai);
  const auto sys_file = read_rooted(SYS_PARA_FILE), iom_file = read_rooted(SYS_IOM_FILE);

  st(Sys_Err, 0);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(SYS_PARA_ADDR->us[0].station, 9);
  EXPECT_EQ(SYS_PARA_ADDR->us[1].parity, 4) << "factory serial record";
  EXPECT_EQ(SYS_PARA_ADDR->us[1].baud, 9600u);
  EXPECT_EQ(SDNP_CHNL0_ADDR->port, 0);
  EXPECT_EQ(Ai_Para[1].a_max, 22.0f);
  EXPECT_EQ(Ai_Para[0].a_max, 22.0f);
  EXPECT_EQ(IOM_PARA_ADDR[0].reg_num, 30000) << "a module entry is kept, held back by the scan";
  EXPECT_NE(ld(Sys_Err) & SYS_ERR_RECORD, 0u);
  EXPECT_EQ(read_rooted(SYS_PARA_FILE), sys_file);
  EXPECT_EQ(read_rooted(SYS_IOM_FILE), iom_file);
}

// A temporary file that a kill left beside the parameter files is gone after start-up.
TEST_F(InitMem, LeftoverTemporariesAreRemoved) {
  ASSERT_EQ(start(), 0);
  const std::string tmp = std::string(SYS_IOM_FILE) + ".tmp";
  write_rooted(tmp.c_str(), std::vector<uint8_t>(100, 1));
  ASSERT_EQ(start(), 0);
  EXPECT_FALSE(std::filesystem::exists(rooted(tmp.c_str())));
  EXPECT_EQ(read_rooted(SYS_IOM_FILE).size(), 2048u);
}

}  // namespace
