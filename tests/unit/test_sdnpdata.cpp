// The DNP3 adapters on an in-memory register image and parameter map: change detection,
// freezes, controls, strings, routing, the millisecond clock and the file store's names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dnp/sdnp_link.h"
#include "dnp/sdnp_ring.h"
#include "dnp/sdnpdata.h"
#include "dnp/sdnpfsim.h"
#include "dnp3/dnptarg.h"
#include "dnp3/sdnpdata.h"
#include "fixture.h"
#include "map/register_image.h"
#include "platform/fake/board.h"

namespace {

class SdnpData : public FirmwareTest {
 protected:
  // The file store works in the working directory: the test's root.
  void SetUp() override {
    FirmwareTest::SetUp();
    // The old directory has to be saved before the change below, so that TearDown can return to
    // it.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    blk_ = &SDNP_CHNL0_ADDR->sesn_para[0];
  }
  void TearDown() override {
    // The file database is reset while the working directory is still the test's root, since its
    // names are relative.
    sdnpfsim_initDb(&pFDBHandle);
    ASSERT_EQ(chdir(cwd_), 0);
    FirmwareTest::TearDown();
  }
  char cwd_[4096] = {};
  // Entry e as the only point of family f (the other families empty).
  SdnpDbCfg* point(SdnpFamily f, uint16_t e, uint16_t reg, uint8_t type, uint8_t swap = 0) {
    // The six point counts are treated as one array beginning at di_num, indexed by SdnpFamily.
    // This holds only while the counts stay adjacent and in the order of that enumeration.
    uint16_t* counts = &blk_->di_num;
    std::memset(counts, 0, 6 * sizeof(uint16_t));
    counts[f] = 1;
    // With the other families empty, the single point of any family sits at position 0 of
    // io_point.
    blk_->io_point[0] = e;
    SdnpDbCfg* x = &SDNP_DB_ADDR[e];
    x->modbus_reg = reg;
    x->data_type = type;
    x->swap_type = swap;
    return x;
  }
  // The band is stored as four raw bytes: a 32-bit integer for types 3 and 4, a float for type 5.
  static void deadband(SdnpDbCfg* e, const void* v) { std::memcpy(e->event_data, v, 4); }
  SdnpSensCfg* blk_ = nullptr;
};

TEST_F(SdnpData, AnalogDeadbandIsStrictPerDataType) {
  // A step equal to the band is no change: with a band of 10, 100 to 110 stays quiet while 111 and
  // 89 report. A band of 0 reports any difference, and a value turning NAN counts as a change.
  struct Case {
    uint8_t type;
    double from, to, band;
    bool change;
  } cases[] = {
      {3, 100, 110, 10, false}, {3, 100, 111, 10, true},  {3, 100, 89, 10, true},   {3, 5, 5, 0, false},
      {3, 5, 6, 0, true},       {4, 70000, 70010, 10, false}, {4, 70000, 69989, 10, true},
      {5, 1.5, 2.0, 0.5, false}, {5, 1.5, 2.25, 0.5, true}, {5, 1.5, NAN, 0.5, true},
  };
  for (const Case& c : cases) {
    SdnpDbCfg* e = point(SDNP_AI, 4, 40001, c.type);
    auto put = [&](double v) {
      if (c.type == 5) write_reg_f(40001, static_cast<float>(v), 0);
      else write_reg_ln(40001, static_cast<u_int>(static_cast<int32_t>(v)), 0);
      // Type 3 uses a single register, so the upper half that write_reg_ln put into 40002 is
      // cleared.
      if (c.type == 3) write_reg_n(40002, 0);
    };
    int32_t ib = static_cast<int32_t>(c.band);
    float fb = static_cast<float>(c.band);
    if (c.type == 5) deadband(e, &fb);
    else deadband(e, &ib);
    put(c.from);
    // Initialising takes the current value as the last one seen, so the starting value must be
    // written before this call and the new one after it.
    sdnpdata_init(nullptr, blk_);
    put(c.to);
    DNPDATA_ANALOG_VALUE v{};
    uint8_t flags = 0;
    EXPECT_EQ(sdnp_anlgIn_changed(blk_, 0, e, &v, &flags), c.change) << int(c.type) << " " << c.from << "->" << c.to;
    EXPECT_EQ(flags, DNPDEFS_FLAG_ON_LINE);
  }
}

TEST_F(SdnpData, BinaryInputOnHoldingRegisterReportsAnyChange) {
  SdnpDbCfg* e = point(SDNP_DI, 1, 40005, 3);
  write_reg_n(40005, 5);
  sdnpdata_init(nullptr, blk_);
  uint8_t flags = 0;
  sdnpdata_binInRead(e, &flags);
  EXPECT_EQ(flags, DNPDEFS_FLAG_ON_LINE | DNPDEFS_FLAG_BINARY_ON);
  write_reg_n(40005, 6);
  // 5 to 6 is reported although both read as on, because the register value is compared and not
  // the resulting bit. The call also remembers the 6, so the second call finds nothing new.
  EXPECT_TRUE(sdnp_binIn_changed(blk_, 0, e, &flags));
  EXPECT_FALSE(sdnp_binIn_changed(blk_, 0, e, &flags));
}

TEST_F(SdnpData, CounterRollsOverAndFreezeAndClearReportsOnce) {
  SdnpDbCfg* e = point(SDNP_PI, 2, 40010, 3);
  write_reg_n(40010, 65535);
  write_reg_n(40011, 77);  // the next register is not the counter's
  sdnpdata_init(nullptr, blk_);
  write_reg_n(40010, 3);
  uint32_t v = 0;
  uint8_t flags = 0;
  // Falling from 65535 to 3 is still a change, and the count is passed on as it stands, without
  // adding the 65536 of the rollover.
  ASSERT_TRUE(sdnp_binCntr_changed(blk_, 0, e, &v, &flags));
  EXPECT_EQ(v, 3u);
  write_reg_n(40010, 9);  // not scanned before the freeze: the frozen value is the one last seen
  ASSERT_TRUE(sdnp_binCntr_freeze(blk_, 0, e, true));
  // The clear touches only the counter's own register; 77 in the next one has to survive.
  EXPECT_EQ(read_reg_n(40010), 0);
  EXPECT_EQ(read_reg_n(40011), 77);
  sdnpdata_frznCntrRead(e, &v, &flags, nullptr);
  EXPECT_EQ(v, 3u);
  EXPECT_TRUE(sdnpdata_frznCntrChanged(e, &v, &flags));
  // The first call consumed the report of this freeze.
  EXPECT_FALSE(sdnpdata_frznCntrChanged(e, &v, &flags));
  e->data_type = 5;
  // An entry of type 5, a float, cannot be frozen as a counter.
  EXPECT_FALSE(sdnp_binCntr_freeze(blk_, 0, e, false));
}

TEST_F(SdnpData, CrobCodesAndLocalControl) {
  // In a DNP3 control code the top two bits choose close (0x40) or trip (0x80) and the low bits
  // the operation. Here 0x41 and 0x03 write 1, 0x81 and 0x04 write 0, and 0xC1 and 0x05 are
  // answered with status 4 and write nothing.
  struct Case {
    uint8_t code, status;
    int value;  // -1: nothing written
  } cases[] = {{0x41, 0, 1}, {0x81, 0, 0}, {0xC1, 4, -1}, {0x03, 0, 1}, {0x04, 0, 0}, {0x05, 4, -1}};
  SdnpDbCfg* e = point(SDNP_DO, 3, 40020, 3);
  for (const Case& c : cases) {
    // 9 is a value no control writes, so a register left alone can be told from one set to 0 or 1.
    write_reg_n(40020, 9);
    EXPECT_EQ(sdnpdata_binOutOperate(e, c.code, 1, 0, 0), c.status) << std::hex << int(c.code);
    EXPECT_EQ(read_reg_n(40020), c.value < 0 ? 9 : c.value) << std::hex << int(c.code);
  }
  // Bit 0x80 of signal_type puts the output under local control: select and operate are both
  // refused, and reading the point shows the forced flag.
  e->signal_type = 0x80;
  EXPECT_EQ(sdnpdata_binOutSelect(e, 0x41, 1, 0, 0), DNPDEFS_CROB_ST_LOCAL);
  EXPECT_EQ(sdnpdata_binOutOperate(e, 0x41, 1, 0, 0), DNPDEFS_CROB_ST_LOCAL);
  uint8_t flags = 0;
  sdnpdata_binOutRead(e, &flags);
  EXPECT_TRUE(flags & DNPDEFS_FLAG_LOCAL_FORCED);
  // The local bit in the internal indications is checked after an initialisation that sees the
  // changed signal_type.
  sdnpdata_init(nullptr, blk_);
  uint16_t iin = 0;
  sdnpdata_getIIN(nullptr, &iin);
  EXPECT_EQ(iin, DNPDEFS_IIN_LOCAL);
}

TEST_F(SdnpData, PatternMaskOperatesTheMarkedPoints) {
  blk_->do_num = 10;
  for (uint16_t p = 0; p < 10; ++p) {
    blk_->io_point[p] = p;
    SDNP_DB_ADDR[p].modbus_reg = static_cast<uint16_t>(40101 + p);
    SDNP_DB_ADDR[p].data_type = 3;
  }
  // Bits count from the least significant of each byte: 0x05 marks points 0 and 2, and 0x02 in the
  // second byte marks 8 + 1 = 9.
  const uint8_t mask[] = {0x05, 0x02};
  EXPECT_EQ(sdnpdata_binOutOpPatternMask(blk_, 0x41, 1, 0, 0, 0, 9, mask), 0);
  for (uint16_t p = 0; p < 10; ++p) EXPECT_EQ(read_reg_n(static_cast<u_short>(40101 + p)), p == 0 || p == 2 || p == 9) << p;
  // The range 0 to 10 asks for an eleventh point where only ten exist; the next call has its start
  // after its end.
  EXPECT_EQ(sdnpdata_binOutSelPatternMask(blk_, 0x41, 1, 0, 0, 0, 10, mask), DNPDEFS_CROB_ST_NOT_SUPPORTED);
  EXPECT_EQ(sdnpdata_binOutSelPatternMask(blk_, 0x41, 1, 0, 0, 5, 4, mask), DNPDEFS_CROB_ST_FORMAT_ERROR);
}

TEST_F(SdnpData, AnalogOutputConversion) {
  // The two widths treat excess differently. In 16 bits 70000 wraps to 70000 - 65536 = 4464, while
  // 1e12 in 32 bits stops at 0xFFFFFFFF. A negative value and NAN are both stored as 0.
  struct Case {
    uint8_t type;
    DNPDATA_ANALOG_VALUE v;
    uint32_t stored;
  } cases[] = {{3, {DNPDATA_VALUE_SFLOAT, 0, -5.0}, 0},     {3, {DNPDATA_VALUE_SFLOAT, 0, 70000.0}, 4464},
               {3, {DNPDATA_VALUE_SHORT, 1234, 0}, 1234},    {4, {DNPDATA_VALUE_LONG, 100000, 0}, 100000},
               {4, {DNPDATA_VALUE_SFLOAT, 0, 1e12}, 0xFFFFFFFF}, {3, {DNPDATA_VALUE_SFLOAT, 0, NAN}, 0}};
  for (const Case& c : cases) {
    SdnpDbCfg* e = point(SDNP_AO, 5, 40030, c.type);
    EXPECT_EQ(sdnpdata_anlgOutOperate(e, &c.v), 0);
    EXPECT_EQ(c.type == 3 ? read_reg_n(40030) : read_reg_ln(40030, 0), c.stored) << c.v.dval;
  }
  // A swap type of 1 stores the high word first, so the value is read back with order 1.
  SdnpDbCfg* f = point(SDNP_AO, 5, 40030, 5, 1);
  DNPDATA_ANALOG_VALUE v{DNPDATA_VALUE_SFLOAT, 0, 12.5};
  EXPECT_EQ(sdnpdata_anlgOutOperate(f, &v), 0);
  EXPECT_EQ(read_reg_f(40030, 1), 12.5f);
  f->data_type = 7;
  EXPECT_EQ(sdnpdata_anlgOutOperate(f, &v), DNPDEFS_CROB_ST_NOT_SUPPORTED);
}

TEST_F(SdnpData, StringsReadUpToNulAndWriteWithOne) {
  SdnpDbCfg* e = point(SDNP_STR, 6, 40040, 6, 1);
  // With swap type 1 the high byte is the first character: 0x4142 is "AB", and the zero high byte
  // of 0x0043 ends the string before the C.
  write_reg_n(40040, 0x4142);
  write_reg_n(40041, 0x0043);
  uint8_t buf[256], len = 0;
  sdnpdata_strRead(e, 255, buf, &len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "AB");
  ASSERT_TRUE(sdnpdata_strWrite(e, reinterpret_cast<const uint8_t*>("XYZ"), 3));
  EXPECT_EQ(read_reg_n(40040), 0x5859);
  // Three characters leave one byte of the second register free, and it takes the closing NUL: 'Z'
  // gives 0x5A00.
  EXPECT_EQ(read_reg_n(40041), 0x5A00);
  e->swap_type = 0;
  sdnpdata_strRead(e, 2, buf, &len);
  // With swap type 0 the low byte comes first, so 0x5859 reads as "YX", and the limit of 2 stops
  // the read there.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "YX");
  write_reg_n(40040, 0);
  sdnpdata_strRead(e, 255, buf, &len);
  EXPECT_EQ(len, 1);  // an empty string goes out as one NUL
}

TEST_F(SdnpData, RoutingFollowsTheMastersLastConnection) {
  sdnp_route_clear(0);
  // 05 64 len ctrl dest(10) src(master)
  const uint8_t m1[] = {0x05, 0x64, 5, 0xC4, 10, 0, 1, 0}, m2[] = {0x05, 0x64, 5, 0xC4, 10, 0, 2, 0};
  // The route is learned from the link header, whose addresses are low byte first: m1 comes from
  // master 1 to station 10 and is tied to connection 7. A lookup takes the channel, the master and
  // the station.
  EXPECT_EQ(sdnp_route_update(0, 7, m1, sizeof m1), 1);
  EXPECT_EQ(sdnp_route_update(0, 8, m2, sizeof m2), 1);
  EXPECT_EQ(sdnp_route_find(0, 1, 10), 7);
  EXPECT_EQ(sdnp_route_find(0, 2, 10), 8);
  EXPECT_EQ(sdnp_route_update(0, 9, m1, sizeof m1), 1);  // master 1 reconnected
  EXPECT_EQ(sdnp_route_find(0, 1, 10), 9);
  // Seven bytes cut off the high byte of the source address, so the frame is ignored and the known
  // route stays.
  EXPECT_EQ(sdnp_route_update(0, 5, m1, 7), 0);          // too short for the addresses
  EXPECT_EQ(sdnp_route_find(0, 1, 10), 9);
  sdnp_route_forget(0, 9);
  EXPECT_EQ(sdnp_route_find(0, 1, 10), -1);
  // Master 2 still has its route on channel 0; channel 1 knows nothing of it.
  EXPECT_EQ(sdnp_route_find(1, 2, 10), -1);
}

TEST_F(SdnpData, RingNeverOverwritesUnreadBytes) {
  SdnpRxBuf ring{};
  std::vector<uint8_t> a(2000, 0xAA), b(100, 0xBB), out(4096);
  sdnp_ring_write(&ring, a.data(), static_cast<int>(a.size()));
  // The drop counter is not a member of the ring, so the test measures its growth instead of its
  // absolute value.
  const uint32_t dropped = sdnp_ring_dropped();
  // The 2000 unread bytes leave too little room, and the block is dropped whole: all 100 bytes are
  // counted and the read below still returns exactly 2000.
  sdnp_ring_write(&ring, b.data(), static_cast<int>(b.size()));
  EXPECT_EQ(sdnp_ring_dropped() - dropped, 100u);
  EXPECT_EQ(sdnp_ring_read(&ring, out.data(), 4096), 2000);
  EXPECT_EQ(out[1999], 0xAA);
  // Reading has freed the space, so the same block now fits.
  sdnp_ring_write(&ring, b.data(), static_cast<int>(b.size()));
  EXPECT_EQ(sdnp_ring_read(&ring, out.data(), 4096), 100);
  EXPECT_EQ(out[0], 0xBB);
}

TEST_F(SdnpData, MillisecondClockIgnoresCalendarJumps) {
  platform::FakeBoard board;
  platform::set_board(&board);
  const uint32_t t0 = dnptarg_getMSTime();
  board.now += 7200;  // the calendar two hours ahead
  DNPDTIME dt{};
  dnptarg_getDateTime(&dt);
  EXPECT_EQ(dt.year, 2023);
  const uint32_t t1 = dnptarg_getMSTime();
  // The calendar jump would show up as 7,200,000 ms. The unsigned difference stays right even if
  // the counter wraps between the two readings.
  EXPECT_LT(t1 - t0, 1000u);
  // The board is a local object, so it must be unregistered before the test returns.
  platform::set_board(nullptr);
}

class SdnpFiles : public SdnpData {
 protected:
  void SetUp() override {
    // The base SetUp enters the test's root first, because the file names used here are relative
    // to it.
    SdnpData::SetUp();
    sdnpfsim_initDb(&db_);
    ASSERT_TRUE(sdnpfsim_setAuthentication(&db_, 0, "admin", ""));
  }
  void TearDown() override {
    sdnpfsim_initDb(&db_);
    SdnpData::TearDown();
  }
  // Opens a file with fixed defaults and returns the DNP3 file status, 0 on success. The handle
  // and size land in the fixture, so a second open may overwrite the handle of the first.
  uint8_t open(const char* name, uint8_t mode, uint32_t key = 0) {
    uint16_t block = 1024, perms = 0;
    DNPDTIME t{};
    uint8_t type = 0;
    size_ = 0;
    return sdnpfsim_openFile(nullptr, &db_, name, key, mode, &block, &perms, &t, &handle_, &size_, &type);
  }
  SDNPFSIM_DATABASE db_{};
  uint32_t handle_ = 0, size_ = 0;
};

TEST_F(SdnpFiles, NamesStayInsideTheStore) {
  std::ofstream("outside.txt") << "secret";
  std::ofstream("dnp/a.txt") << "ok";
  // A symbolic link's target is resolved from the directory holding the link, so this one leads
  // out of dnp.
  ASSERT_EQ(symlink("../outside.txt", "dnp/link.txt"), 0);
  // A hard link's path gives nothing away: it names the same file as outside.txt, so checking the
  // resolved name alone would accept it.
  ASSERT_EQ(link("outside.txt", "dnp/hard.txt"), 0);
  ASSERT_EQ(symlink("..", "dnp/up"), 0);
  // A file that does not exist yet may still be inside, as creating it needs that answer. dnpx
  // merely begins with the same letters, and the last name tries to climb out with backslashes.
  struct Case {
    const char* name;
    bool inside;
  } cases[] = {{"dnp", true},           {"dnp/a.txt", true},      {"dnp/new.txt", true},    {"dnp/", true},
               {"outside.txt", false},  {"/etc/passwd", false},   {"dnp/../outside.txt", false},
               {"dnp/link.txt", false}, {"dnp/hard.txt", false},  {"dnp/up/outside.txt", false},
               {"dnpx/a.txt", false},   {"", false},              {"dnp\\..\\outside.txt", false}};
  for (const Case& c : cases) EXPECT_EQ(sdnpfsim_inside(c.name), c.inside ? 1 : 0) << c.name;
  EXPECT_EQ(open("dnp/link.txt", DNPDEFS_FILE_MODE_READ), DNPDEFS_FILE_CMD_STAT_DENIED);
  EXPECT_EQ(open("/etc/passwd", DNPDEFS_FILE_MODE_READ), DNPDEFS_FILE_CMD_STAT_DENIED);
  EXPECT_EQ(sdnpfsim_deleteFile(&db_, "dnp/hard.txt", 0), DNPDEFS_FILE_CMD_STAT_DENIED);
  uint8_t type;
  uint32_t size;
  DNPDTIME t;
  uint16_t perms;
  // The file information call answers not found for an outside name, where open and delete answer
  // denied.
  EXPECT_EQ(sdnpfsim_getFileInfo(nullptr, &db_, "/etc/passwd", &type, &size, &t, &perms), DNPDEFS_FILE_CMD_STAT_NOT_FOUND);
  EXPECT_EQ(sdnpfsim_deleteFile(&db_, "dnp/missing.txt", 0), DNPDEFS_FILE_CMD_STAT_NOT_FOUND);
  EXPECT_EQ(sdnpfsim_deleteFile(&db_, "dnp/a.txt", 0), 0);
  EXPECT_TRUE(std::filesystem::exists("outside.txt"));
}

TEST_F(SdnpFiles, WriteBudgetEndsWithBufferOverrun) {
  ASSERT_EQ(open("dnp/big.bin", DNPDEFS_FILE_MODE_WRITE), 0);
  // Kept apart because the later open call is handed handle_ to fill in, while the file still has
  // to be closed by its own handle.
  const uint32_t h = handle_;
  std::vector<uint8_t> block(1024, 0x55);
  uint8_t st = 0;
  size_t written = 0;
  while (written < 600 * 1024 && (st = sdnpfsim_writeFile(&db_, handle_, false, 1024, block.data())) == 0) written += 1024;
  EXPECT_EQ(st, DNPDEFS_FILE_CMD_STAT_BUFFER_OVERRUN);
  EXPECT_LE(written, SDNP_WRITE_BUDGET);
  // The overrun may come a little early because of what else is charged to the budget, but by less
  // than 8192 bytes. The 600 KiB cap in the loop merely ends it should no overrun come.
  EXPECT_GT(written, SDNP_WRITE_BUDGET - 8192);
  EXPECT_EQ(sdnpfsim_writeFile(&db_, handle_ + 1, false, 1, block.data()), DNPDEFS_FILE_CMD_STAT_INV_HANDLE);
  // The big file is still open, and the store refuses a second one meanwhile.
  EXPECT_EQ(open("dnp/other", DNPDEFS_FILE_MODE_READ), DNPDEFS_FILE_CMD_STAT_TOO_MANY);
  EXPECT_EQ(sdnpfsim_closeFile(nullptr, &db_, h), 0);
}

TEST_F(SdnpFiles, ListingReportsEveryFileAndLoginReplacesTheKey) {
  std::ofstream("dnp/a.txt") << "x";
  std::ofstream("dnp/b.txt") << "y";
  ASSERT_EQ(open("dnp", DNPDEFS_FILE_MODE_READ), 0);
  // Each entry counts 20 bytes plus its name: two names of 5 characters give 2 * (20 + 5) = 50.
  EXPECT_EQ(size_, 2u * 20 + 10);
  std::vector<std::string> names;
  bool last = false;
  while (!last) {
    char name[256];
    uint8_t type;
    uint32_t size;
    DNPDTIME t;
    uint16_t perms;
    ASSERT_EQ(sdnpfsim_readFileInfo(nullptr, &db_, sizeof name, name, &last, &type, &size, &t, &perms), 0);
    names.push_back(name);
  }
  // Directory order is not fixed, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(sdnpfsim_closeFile(nullptr, &db_, handle_), 0);

  ASSERT_TRUE(sdnpfsim_setAuthentication(&db_, 0, "admin", "pw"));
  EXPECT_EQ(open("dnp/a.txt", DNPDEFS_FILE_MODE_READ, 0), DNPDEFS_FILE_CMD_STAT_DENIED);  // a password asks for a login
  // Both start at the value they must not end with, so a call that leaves its output alone fails
  // the test.
  uint32_t bad = 1, good = 0;
  // A wrong password still makes the call return true; the refusal is the key 0 it hands back.
  ASSERT_TRUE(sdnpfsim_getAuthentication(&db_, "admin", "wrong", &bad));
  EXPECT_EQ(bad, 0u);
  const uint32_t after_bad = db_.fileAuthenticationKey;
  ASSERT_TRUE(sdnpfsim_getAuthentication(&db_, "admin", "pw", &good));
  EXPECT_NE(good, 0u);
  // The database key is read after the failed login, so this shows that a successful login issues
  // a new one.
  EXPECT_NE(good, after_bad);
  EXPECT_EQ(open("dnp/a.txt", DNPDEFS_FILE_MODE_READ, good), 0);
  EXPECT_EQ(sdnpfsim_closeFile(nullptr, &db_, handle_), 0);
  // The password was accepted for admin above, so it is the eight-character user name that is
  // refused.
  EXPECT_FALSE(sdnpfsim_setAuthentication(&db_, 0, "eightchr", "pw"));
}

TEST_F(SdnpData, DeviceProfileNamesTheChannelsPort) {
  struct Case {
    uint8_t code;
    const char* serial;  // portName of the serial section, or none
    const char* net;     // portName of the network section, or none
  } cases[] = {{0, nullptr, nullptr}, {1, nullptr, "eth0"}, {2, nullptr, "eth1"}, {3, "ttyS1", nullptr},
               {4, "ttyS2", nullptr},  {5, "ttyS3", nullptr}, {6, nullptr, nullptr}, {255, nullptr, nullptr}};
  auto port_name = [](bool (*get)(void*, SDNPDATA_XML_SECTION*)) -> std::string {
    SDNPDATA_XML_SECTION s{};
    if (!get(nullptr, &s)) return "none";
    for (uint8_t i = 0; i < s.count; ++i)
      if (std::string(s.items[i].name) == "portName") return s.items[i].value;
    return "";
  };
  for (const Case& c : cases) {
    SDNP_CHNL0_ADDR->port = c.code;
    EXPECT_EQ(port_name(sdnpdata_XmlGetSerialConfig), c.serial ? c.serial : "none") << int(c.code);
    EXPECT_EQ(port_name(sdnpdata_XmlGetNetworkConfig), c.net ? c.net : "none") << int(c.code);
  }
}

}  // namespace
