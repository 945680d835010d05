// The module tables and their scheduler: passes of scan_task/scan_extra_task as tables,
// the transfer queues, the entry builders.
#include <thread>
#include <vector>

#include "common/module.h"
#include "common/module_queue.h"
#include "drivers/can_driver.h"
#include "fixture.h"
#include "map/shared.h"
#include "map/sys_err.h"

namespace {

// Gives each test empty tables, three serial ports in master mode and a fresh scheduler. Tests
// write table entries directly, run passes by hand and look at what lands in the transfer queues.
class ModuleTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    clear_all_module();
    clear_all_extra_module();
    for (int p = 0; p < 3; ++p) map_->sys.us[p].state = 1;  // module master mode
    module_init();
    scan_init();
    // Cleared after the init calls, so that nothing they may leave in the error word reaches a
    // test.
    st(Sys_Err, 0);
  }
  void TearDown() override {
    module_exit();
    FirmwareTest::TearDown();
  }
  // Builds an entry for module 1 that moves one register. d is the label by which tests recognise
  // the entry when it leaves a queue.
  static IOMConfig entry(uint8_t type, uint8_t scan_time, uint16_t d = 0) {
    IOMConfig e{};
    e.module_type = type;
    e.module_address = 1;
    e.signal_type = 3;
    e.scan_time = scan_time;
    e.d_address = d;
    e.reg_num = 1;
    return e;
  }
  // Table entries queued for a slot in each of n passes (the queue emptied after each).
  std::vector<std::vector<int>> passes(int n, int slot, bool extra = false) {
    // Slots count from 0 but recv_us_module counts ports from 1, hence slot + 1 below. Draining
    // after each pass keeps a full queue from holding entries back, and the wait of 0 keeps the
    // receive from blocking.
    std::vector<std::vector<int>> out;
    for (int k = 0; k < n; ++k) {
      scan_task();
      if (extra) scan_extra_task();
      std::vector<int> got;
      IOMConfig e;
      while (module_queue_len(slot) > 0 &&
             (slot == CAN_QUEUE ? recv_fc_module(&e, 0) : recv_us_module(slot + 1, &e, 0)))
        got.push_back(e.d_address);
      out.push_back(got);
    }
    return out;
  }
};

using Passes = std::vector<std::vector<int>>;

TEST_F(ModuleTest, SchedulerPassesAsATable) {
  struct Case {
    const char* what;
    std::vector<IOMConfig> table;
    int passes;
    Passes want;  // d_address of every entry queued, per pass
  };
  const uint8_t P1 = MODULE_SERIAL1;
  // An entry of period n goes out in pass 0 and then every n passes, so periods 3, 1 and 1 give
  // {0, 1, 2}, {1, 2}, {1, 2}, {0, 1, 2}. The case with the slow entry and the once-entry differs
  // in pass 3: the cursor's entry 1 goes first, and entry 0, which stands before it in the table,
  // follows in pass 4.
  const std::vector<Case> cases = {
      {"two due entries of a port are queued in one pass", {entry(P1, 0x02, 0), entry(P1, 0x02, 1)}, 4,
       {{0, 1}, {}, {0, 1}, {}}},
      {"a due entry waits behind the cursor's entry while that one is due and refused... here both go",
       {entry(P1, 0x03, 0), entry(P1, 0x01, 1), entry(P1, 0x01, 2)}, 4, {{0, 1, 2}, {1, 2}, {1, 2}, {0, 1, 2}}},
      {"0x21 every 10 passes", {entry(P1, 0x21, 7)}, 21, {{7}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {7}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {7}}},
      {"0x00 once only", {entry(P1, 0x00, 3), entry(P1, 0x01, 4)}, 3, {{3, 4}, {4}, {4}}},
      {"a port not in master mode is skipped", {entry(P1 + 1, 0x01, 5)}, 2, {{}, {}}},
      {"a slow entry and a once-entry do not hold a fast one back; due together, the cursor's goes first",
       {entry(P1, 0x01, 0), entry(P1, 0x03, 1), entry(P1, 0x00, 2)}, 6, {{0, 1, 2}, {0}, {0}, {1}, {0}, {0}}},
      {"entries of other ports do not hold each other", {entry(P1, 0x02, 0), entry(P1 + 2, 0x01, 9), entry(P1, 0x02, 1)}, 3,
       {{0, 1}, {}, {0, 1}}},
  };
  TearDown();  // each case sets up a world of its own
  for (const Case& c : cases) {
    SetUp();
    // Has to follow SetUp, which puts the port back in master mode. Only the entry of type P1 + 1
    // uses this port.
    map_->sys.us[1].state = 0;
    for (size_t i = 0; i < c.table.size(); ++i) IOM_PARA_ADDR[i] = c.table[i];
    EXPECT_EQ(passes(c.passes, 0), c.want) << c.what;
    TearDown();
  }
  // The test framework calls TearDown once more after the body, so a world must be standing for it
  // to take down.
  SetUp();
}

TEST_F(ModuleTest, EntryHeldBackBehindTheCursorsEntryUntilThatOneIsQueued) {
  // The queue of port 1 holds 31 entries: entry 0 fits, entry 1 is refused and holds entry 2.
  IOMConfig filler = entry(MODULE_SERIAL1, 0x01, 100);
  for (int k = 0; k < MODULE_QUEUE_LEN - 1; ++k) ASSERT_EQ(send_us_module(1, &filler), 1);
  for (uint16_t i = 0; i < 3; ++i) IOM_PARA_ADDR[i] = entry(MODULE_SERIAL1, 0x05, i);
  scan_task();
  IOMConfig e;
  std::vector<int> got;
  while (recv_us_module(1, &e, 0)) got.push_back(e.d_address);
  // The fillers and entry 0 make up the full length, so entries 1 and 2 are still to come. The
  // check must stop the test on failure, as back() needs a vector that is not empty.
  ASSERT_EQ(got.size(), static_cast<size_t>(MODULE_QUEUE_LEN));
  EXPECT_EQ(got.back(), 0);
  // Entry 0 has a period of 5 passes and is not due again here, which leaves the two entries held
  // back.
  scan_task();
  got.clear();
  while (recv_us_module(1, &e, 0)) got.push_back(e.d_address);
  EXPECT_EQ(got, (std::vector<int>{1, 2})) << "entry 2 went out behind entry 1, in table order";
}

TEST_F(ModuleTest, ExtraTablePeriodsAreTwiceAsLong) {
  // In the main table 0x21 means every 10 passes; here it means 20, so 41 passes show three
  // transfers.
  IOM_EXTRA_PARA_ADDR[0] = entry(MODULE_CAN_EXTRA, 0x21, 8);
  Passes got = passes(41, CAN_QUEUE, true);
  std::vector<int> when;
  for (int k = 0; k < 41; ++k)
    if (!got[k].empty()) when.push_back(k);
  EXPECT_EQ(when, (std::vector<int>{0, 20, 40}));
}

TEST_F(ModuleTest, AShortenedPeriodTakesEffectAtOnce) {
  IOM_PARA_ADDR[0] = entry(MODULE_SERIAL1, 0x00, 1);
  EXPECT_EQ(passes(3, 0), (Passes{{1}, {}, {}}));
  // A once-entry that has run carries an endless countdown, so the scheduler must cut it down to
  // the new period. The pass that sees the change sends nothing, nor do the next two; the fourth
  // sends.
  IOM_PARA_ADDR[0].scan_time = 0x02;
  EXPECT_EQ(passes(4, 0), (Passes{{}, {}, {}, {1}})) << "countdown 2 at the end of the pass that sees it";
}

TEST_F(ModuleTest, AWrittenTableIsDueAgainOnceEntriesIncluded) {
  IOM_PARA_ADDR[0] = entry(MODULE_SERIAL1, 0x00, 1);
  EXPECT_EQ(passes(2, 0), (Passes{{1}, {}}));
  // Restarts the countdowns, so the once-entry that has had its turn goes out one more time and
  // then rests again.
  scan_table_written(false);
  EXPECT_EQ(passes(2, 0), (Passes{{1}, {}}));
}

TEST_F(ModuleTest, EmptyTablesClearTheirFaultBits) {
  st(Sys_Err, 0xF10u);
  scan_task();
  // The main scan takes 0x700 out of 0xF10 and the extra scan takes out 0x10. Bit 0x800 belongs to
  // neither and stays.
  EXPECT_EQ(ld(Sys_Err), 0x810u);
  scan_extra_task();
  EXPECT_EQ(ld(Sys_Err), 0x800u);
}

TEST_F(ModuleTest, FullQueueRefusesThe33rdAndHeadInsertionDropsTheNewest) {
  IOMConfig e = entry(MODULE_CAN, 0x01, 0);
  for (uint16_t k = 0; k < MODULE_QUEUE_LEN; ++k) {
    e.d_address = k;
    ASSERT_EQ(send_us_module(1, &e), 1);
  }
  // The port argument picks the queue, not the entry's type, so these CAN entries fill the queue
  // of port 1.
  EXPECT_EQ(send_us_module(1, &e), 0);
  EXPECT_EQ(module_queue_len(0), MODULE_QUEUE_LEN);

  for (uint16_t k = 0; k < MODULE_QUEUE_LEN - 1; ++k) {
    e.d_address = k;
    ASSERT_EQ(send_fc_module(&e), 1);
  }
  IOMConfig pass = entry(MODULE_PASS_THROUGH, 0, 999);
  // The queue is one short of full, and still the head insertion does not lengthen it: with a
  // length of 32, labels 0 to 30 are waiting, 999 goes in front and 30 drops out, leaving 29 last.
  ASSERT_EQ(send_fc_module(&pass), 1);
  EXPECT_EQ(module_queue_len(CAN_QUEUE), MODULE_QUEUE_LEN - 1);
  IOMConfig out;
  std::vector<int> got;
  while (recv_fc_module(&out, 0)) got.push_back(out.d_address);
  ASSERT_EQ(got.size(), static_cast<size_t>(MODULE_QUEUE_LEN - 1));
  EXPECT_EQ(got.front(), 999) << "the pass-through request is taken next";
  EXPECT_EQ(got.back(), MODULE_QUEUE_LEN - 3) << "the newest entry was dropped";
}

TEST_F(ModuleTest, ReceiveWaitsForAProducerWithoutLosingTheWakeUp) {
  IOMConfig e = entry(MODULE_SERIAL1, 0x01, 42), out{};
  // The send may come before or after the receiver starts to wait, and the transfer has to arrive
  // either way. The receive below has no time limit, so a lost wake-up would hang the test.
  std::thread producer([&] { EXPECT_EQ(send_us_module(2, &e), 1); });
  EXPECT_EQ(recv_us_module(2, &out), 1);
  producer.join();
  EXPECT_EQ(out.d_address, 42);
  EXPECT_EQ(recv_us_module(2, &out, 0), 0);
  EXPECT_EQ(recv_us_module(4, &out, 0), 0) << "port 4 has no queue";
}

TEST_F(ModuleTest, AddModuleValidates) {
  // want is the table index that the new entry took, or 128 for a refusal. Ports count from 0
  // here.
  struct Case {
    int port;
    uint8_t addr, fn, period;
    uint16_t local, module, count;
    uint16_t want;
  };
  const Case cases[] = {
      {1, 5, 3, 0x21, 40011, 40001, 4, 0},  {0, 5, 1, 0x41, 17, 1, 8, 1},     {2, 5, 5, 0x41, 1, 1, 9, 2},
      {3, 5, 3, 0x21, 40001, 40001, 1, 128}, {0, 0, 3, 0x21, 40001, 40001, 1, 128}, {0, 5, 3, 0x20, 40001, 40001, 1, 128},
      {0, 5, 3, 0x2A, 40001, 40001, 1, 128}, {0, 5, 3, 0x21, 40001, 40001, 121, 128}, {0, 5, 2, 0x21, 1, 10001, 1, 128},
      {0, 5, 4, 0x21, 30001, 40001, 1, 128}, {0, 5, 7, 0x21, 40001, 40001, 1, 128},
  };
  for (const Case& c : cases)
    EXPECT_EQ(add_module(c.port, c.addr, c.fn, c.period, c.local, c.module, c.count), c.want) << int(c.fn);
  // Register numbers are stored as offsets from 0: 40011 becomes 10, 40001 becomes 0 and coil 17
  // becomes 16. Refused calls take no entry, so the end mark stands at index 3.
  const IOMConfig& a = IOM_PARA_ADDR[0];
  EXPECT_EQ(a.module_type, MODULE_SERIAL1 + 1);
  EXPECT_EQ(a.d_address, 10);
  EXPECT_EQ(a.s_address, 0);
  EXPECT_EQ(IOM_PARA_ADDR[1].d_address, 16);
  EXPECT_EQ(IOM_PARA_ADDR[2].reg_num, 1) << "function 5 moves one coil";
  EXPECT_EQ(IOM_PARA_ADDR[3].module_type, MODULE_END);
  EXPECT_EQ(mod_block_save_fb(), 0) << "no parameter directory";
  write_rooted(SYS_IOM_FILE, {});
  ASSERT_EQ(mod_block_save_fb(), 1);
  std::vector<uint8_t> file = read_rooted(SYS_IOM_FILE);
  ASSERT_EQ(file.size(), 2048u);
  // Entries take 16 bytes in the file, so byte 16 is the type of entry 1 and byte 48 that of entry
  // 3.
  EXPECT_EQ(file[16], MODULE_SERIAL1);
  EXPECT_EQ(file[48], MODULE_END);
}

TEST_F(ModuleTest, TriggerRequests) {
  // Module address 0 is what gets this request rejected; the same request for address 9 is
  // accepted below.
  mod_trig_cfg(1, 0, 3, 40001, 40001, 2);
  EXPECT_EQ(mod_trig_status(1), TRIG_REJECTED);
  scan_task();
  EXPECT_EQ(module_queue_len(1), 0) << "a rejected request is never queued";
  mod_trig_cfg(1, 9, 3, 40001, 40001, 2);
  EXPECT_EQ(mod_trig_status(1), TRIG_WAITING);
  scan_task();
  EXPECT_EQ(mod_trig_status(1), TRIG_BUSY);
  IOMConfig copy;
  ASSERT_EQ(recv_us_module(2, &copy, 0), 1);
  // The queued copy leads back to the trigger record it was made from, not to an entry of the scan
  // table.
  EXPECT_EQ(check_io_mod_id(&copy), &MOD_TRIG_ADDR[1]);
  EXPECT_EQ(mod_trig_status(5), 0);
}

TEST_F(ModuleTest, QueuedCopyFindsItsLiveEntry) {
  IOM_PARA_ADDR[0] = entry(MODULE_SERIAL1, 0x21, 1);
  IOM_PARA_ADDR[1] = entry(MODULE_SERIAL1, 0x21, 2);
  scan_task();
  IOMConfig copy = IOM_PARA_ADDR[1];
  EXPECT_EQ(check_io_mod_id(&copy), &IOM_PARA_ADDR[1]);
  // The match goes by content, so a copy that no longer agrees with its table entry finds none.
  copy.reg_num = 2;
  EXPECT_EQ(check_io_mod_id(&copy), nullptr);
  // The high digit picks the unit and the low digit the count: 0xE3 is 3 hours in milliseconds.
  // 0x00 and 0xFF give the longest countdown there is.
  EXPECT_EQ(read_scan_time(0x00), 0xFFFFFFFFu);
  EXPECT_EQ(read_scan_time(0xFF), 0xFFFFFFFFu);
  EXPECT_EQ(read_scan_time(0x20), 0u);
  EXPECT_EQ(read_scan_time(0xE3), 3u * 3600000u);
}

}  // namespace

// An entry that cannot be transacted is held back, neither queued nor holding its port's
// other entries back, and runs once it has been made valid.
TEST_F(ModuleTest, InvalidEntriesAreHeldBackWithoutBlockingTheirPort) {
  IOMConfig bad = entry(MODULE_SERIAL1, 0x21, 1);
  bad.reg_num = 30000;
  IOMConfig* t = IOM_PARA_ADDR;
  t[0] = bad;
  t[1] = entry(MODULE_SERIAL1, 0x21, 2);
  IOMConfig bad_can = entry(MODULE_CAN_EXTRA, 0x21, 3);
  bad_can.signal_type = 16;
  bad_can.reg_num = 0xFFFF;
  IOM_EXTRA_PARA_ADDR[0] = bad_can;
  IOM_EXTRA_PARA_ADDR[1] = entry(MODULE_CAN_EXTRA, 0x21, 4);
  EXPECT_EQ(passes(1, 0), (Passes{{2}}));
  EXPECT_EQ(passes(1, CAN_QUEUE, true), (Passes{{4}}));
  t[0].reg_num = 4;
  // The corrected entry may run in either of the next two passes, but only once. Entry 2 has a
  // period of 10 passes and cannot add to the sum.
  auto later = passes(2, 0);
  EXPECT_EQ(later[0].size() + later[1].size(), 1u);
  EXPECT_TRUE(later[0] == std::vector<int>{1} || later[1] == std::vector<int>{1});
}
