// The module tables and their scheduler: passes of scan_task/scan_extra_task as tables,
// the transfer queues, the entry builders.
#include <atomic>
#include <thread>
#include <vector>

#include "common/module.h"
#include "common/module_queue.h"
#include "drivers/can_driver.h"
#include "fixture.h"
#include "map/shared.h"
#include "map/sys_err.h"

namespace {

class ModuleTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    clear_all_module();
    clear_all_extra_module();
    for (int p = 0; p < 3; ++p) map_->sys.us[p].state = 1;  // module master mode
    module_init();
    scan_init();
    st(Sys_Err, 0);
  }
  void TearDown() override {
    module_exit();
    FirmwareTest::TearDown();
  }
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
  // Every job waiting in a slot's queue, the queue emptied.
  static std::vector<ModuleJob> take_all(int slot) {
    std::vector<ModuleJob> out;
    ModuleJob j;
    while (module_queue_len(slot) > 0 && (slot == CAN_QUEUE ? recv_fc_module(&j, 0) : recv_us_module(slot + 1, &j, 0)))
      out.push_back(j);
    return out;
  }
  // Table entries queued for a slot in each of n passes (the queue emptied after each).
  std::vector<std::vector<int>> passes(int n, int slot, bool extra = false) {
    std::vector<std::vector<int>> out;
    for (int k = 0; k < n; ++k) {
      scan_task();
      if (extra) scan_extra_task();
      std::vector<int> got;
      for (const ModuleJob& j : take_all(slot)) got.push_back(j.entry.d_address);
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
  ModuleJob filler{entry(MODULE_SERIAL1, 0x01, 100)};
  for (int k = 0; k < MODULE_QUEUE_LEN - 1; ++k) ASSERT_EQ(send_us_module(1, &filler), 1);
  for (uint16_t i = 0; i < 3; ++i) IOM_PARA_ADDR[i] = entry(MODULE_SERIAL1, 0x05, i);
  scan_task();
  ModuleJob j;
  std::vector<int> got;
  while (recv_us_module(1, &j, 0)) got.push_back(j.entry.d_address);
  ASSERT_EQ(got.size(), static_cast<size_t>(MODULE_QUEUE_LEN));
  EXPECT_EQ(got.back(), 0);
  scan_task();
  got.clear();
  while (recv_us_module(1, &j, 0)) got.push_back(j.entry.d_address);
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
  ModuleJob e{entry(MODULE_CAN, 0x01, 0)};
  for (uint16_t k = 0; k < MODULE_QUEUE_LEN; ++k) {
    e.entry.d_address = k;
    ASSERT_EQ(send_us_module(1, &e), 1);
  }
  EXPECT_EQ(send_us_module(1, &e), 0);
  EXPECT_EQ(module_queue_len(0), MODULE_QUEUE_LEN);

  for (uint16_t k = 0; k < MODULE_QUEUE_LEN - 1; ++k) {
    e.entry.d_address = k;
    ASSERT_EQ(send_fc_module(&e), 1);
  }
  IOMConfig pass = entry(MODULE_PASS_THROUGH, 0, 999);
  ASSERT_EQ(send_fc_module(&pass), 1);
  EXPECT_EQ(module_queue_len(CAN_QUEUE), MODULE_QUEUE_LEN - 1);
  ModuleJob out;
  std::vector<int> got;
  while (recv_fc_module(&out, 0)) got.push_back(out.entry.d_address);
  ASSERT_EQ(got.size(), static_cast<size_t>(MODULE_QUEUE_LEN - 1));
  EXPECT_EQ(got.front(), 999) << "the pass-through request is taken next";
  EXPECT_EQ(got.back(), MODULE_QUEUE_LEN - 3) << "the newest entry was dropped";
}

TEST_F(ModuleTest, ReceiveWaitsForAProducerWithoutLosingTheWakeUp) {
  ModuleJob e{entry(MODULE_SERIAL1, 0x01, 42)}, out{};
  std::thread producer([&] { EXPECT_EQ(send_us_module(2, &e), 1); });
  EXPECT_EQ(recv_us_module(2, &out), 1);
  producer.join();
  EXPECT_EQ(out.entry.d_address, 42);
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
  mod_trig_cfg(1, 0, 3, 40001, 40001, 2);
  EXPECT_EQ(mod_trig_status(1), TRIG_REJECTED);
  scan_task();
  EXPECT_EQ(module_queue_len(1), 0) << "a rejected request is never queued";
  mod_trig_cfg(1, 9, 3, 40001, 40001, 2);
  EXPECT_EQ(mod_trig_status(1), TRIG_WAITING);
  scan_task();
  EXPECT_EQ(mod_trig_status(1), TRIG_BUSY);
  ModuleJob job;
  ASSERT_EQ(recv_us_module(2, &job, 0), 1);
  EXPECT_EQ(job.table, ModuleTable::TRIGGER);
  EXPECT_EQ(job.index, 1);
  EXPECT_EQ(mod_trig_status(5), 0);
}

// A trigger ends in 2 or 255; a request made anew while the one before it is in flight gets
// its own end, never the older request's.
TEST_F(ModuleTest, TriggerJobsReportTheirEnd) {
  auto queued = [] {
    scan_task();
    ModuleJob j{};
    EXPECT_EQ(recv_us_module(2, &j, 0), 1);
    return j;
  };
  mod_trig_cfg(1, 9, 3, 40001, 40001, 2);
  EXPECT_EQ(module_job_done(queued(), true), 1);
  EXPECT_EQ(mod_trig_status(1), TRIG_ANSWERED);
  mod_trig_cfg(1, 9, 3, 40001, 40001, 2);
  EXPECT_EQ(module_job_done(queued(), false), 1);
  EXPECT_EQ(mod_trig_status(1), TRIG_NO_ANSWER);

  mod_trig_cfg(1, 9, 3, 40001, 40001, 2);
  ModuleJob old = queued();
  mod_trig_cfg(1, 9, 3, 40001, 40001, 2);
  EXPECT_EQ(module_job_done(old, true), 0);
  EXPECT_EQ(mod_trig_status(1), TRIG_WAITING);
  // The runtime kernel asks anew in the map itself: lab raised while a request is in flight.
  old = queued();
  st(MOD_TRIG_ADDR[1].state, TRIG_WAITING);
  st(MOD_TRIG_ADDR[1].lab, 1);
  EXPECT_EQ(module_job_done(old, true), 0);
  ModuleJob fresh = queued();
  EXPECT_EQ(module_job_done(old, true), 0);
  EXPECT_EQ(mod_trig_status(1), TRIG_BUSY);
  EXPECT_EQ(module_job_done(fresh, false), 1);
  EXPECT_EQ(mod_trig_status(1), TRIG_NO_ANSWER);
}

TEST_F(ModuleTest, EqualEntriesEachGetTheirOwnOutcome) {
  for (IOMConfig* t : {IOM_PARA_ADDR, IOM_EXTRA_PARA_ADDR}) {
    const uint8_t type = t == IOM_PARA_ADDR ? MODULE_SERIAL1 : MODULE_CAN_EXTRA;
    t[0] = t[1] = entry(type, 0x21, 7);
    t[0].state = 1;
  }
  scan_task();
  scan_extra_task();
  for (int slot : {0, CAN_QUEUE}) {
    IOMConfig* t = slot == 0 ? IOM_PARA_ADDR : IOM_EXTRA_PARA_ADDR;
    std::vector<ModuleJob> jobs = take_all(slot);
    ASSERT_EQ(jobs.size(), 2u) << slot;
    EXPECT_EQ(jobs[0].index, 0) << slot;
    EXPECT_EQ(jobs[1].index, 1) << slot;
    EXPECT_EQ(module_job_done(jobs[1], false), 1);
    EXPECT_EQ(module_job_done(jobs[0], true), 1);
    EXPECT_EQ(t[0].state, 0) << slot;
    EXPECT_EQ(t[0].err_count, 0) << slot;
    EXPECT_EQ(t[1].state, 1) << slot;
    EXPECT_EQ(t[1].err_count, 1) << slot;
  }
}

// A job of entry 1 in flight while the table changes: its failure lands in entry 1 while the
// table was not written, else it is dropped; never in another entry.
TEST_F(ModuleTest, AnEditInFlightLandsByIndexOrIsDropped) {
  struct Case {
    const char* what;
    void (*edit)(IOMConfig* t);
    bool stored;
  };
  const Case cases[] = {
      {"no edit", [](IOMConfig*) {}, true},
      {"entry 1 changed in the map, no write announced", [](IOMConfig* t) { st(t[1].reg_num, 2); }, true},
      {"entry 0 removed, entry 1 moved up, as the configuration service writes a table",
       [](IOMConfig* t) {
         t[0] = t[1];
         t[1].module_type = MODULE_END;
         clear_all_module_err();
         clear_quen_buffer(0);
         scan_table_written(false);
       },
       false},
      {"outcomes cleared", [](IOMConfig*) { clear_all_module_err(); }, false},
      {"entry 1's outcome cleared", [](IOMConfig*) { clear_module_err(1); }, false},
      {"table emptied and filled again",
       [](IOMConfig* t) {
         IOMConfig keep[2] = {t[0], t[1]};
         clear_all_module();
         t[0] = keep[0];
         t[1] = keep[1];
       },
       false},
  };
  TearDown();
  for (const Case& c : cases) {
    SetUp();
    IOMConfig* t = IOM_PARA_ADDR;
    t[0] = entry(MODULE_SERIAL1, 0x21, 1);
    t[1] = entry(MODULE_SERIAL1, 0x21, 2);
    scan_task();
    std::vector<ModuleJob> jobs = take_all(0);
    ASSERT_EQ(jobs.size(), 2u) << c.what;
    c.edit(t);
    EXPECT_EQ(module_job_done(jobs[1], false), c.stored ? 1 : 0) << c.what;
    EXPECT_EQ(t[0].state, 0) << c.what;
    EXPECT_EQ(t[0].err_count, 0) << c.what;
    EXPECT_EQ(t[1].err_count, c.stored ? 1 : 0) << c.what;
    TearDown();
  }
  SetUp();
}

// A port task storing an old job's failure over and over while the table is written: once
// the write is done, the fresh entry's outcome stays clear.
TEST_F(ModuleTest, AnOldResultNeverLandsAfterTheWriteThatReplacedIt) {
  IOMConfig* t = IOM_PARA_ADDR;
  t[0] = entry(MODULE_SERIAL1, 0x21, 1);
  for (int round = 0; round < 100; ++round) {
    const ModuleJob old = module_job(ModuleTable::MODULES, 0);
    std::atomic<bool> stop{false};
    std::thread port([&] {
      while (!stop.load()) module_job_done(old, false);
    });
    while (ld(t[0].err_count) == 0) std::this_thread::yield();
    clear_all_module_err();
    const uint16_t count = ld(t[0].err_count);
    const uint8_t state = ld(t[0].state);
    stop = true;
    port.join();
    ASSERT_EQ(count, 0) << round;
    ASSERT_EQ(state, 0) << round;
    ASSERT_EQ(ld(t[0].err_count), 0) << round;
  }
}

TEST_F(ModuleTest, AQueuedJobNamesItsLiveEntry) {
  IOM_PARA_ADDR[0] = entry(MODULE_SERIAL1, 0x21, 1);
  IOM_PARA_ADDR[1] = entry(MODULE_SERIAL1, 0x21, 2);
  scan_task();
  std::vector<ModuleJob> jobs = take_all(0);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].table, ModuleTable::MODULES);
  EXPECT_EQ(jobs[1].index, 1);
  EXPECT_EQ(jobs[1].entry.d_address, 2);
  EXPECT_EQ(jobs[1].generation, module_job(ModuleTable::MODULES, 1).generation);
  EXPECT_EQ(module_job(ModuleTable::MODULES, IOM_TABLE_ENTRIES).table, ModuleTable::NONE);
  EXPECT_EQ(module_job_done(ModuleJob{entry(MODULE_SERIAL1, 0x21, 1)}, false), 0) << "a job without an entry";
  EXPECT_EQ(IOM_PARA_ADDR[0].err_count, 0);
  EXPECT_EQ(read_scan_time(0x00), 0xFFFFFFFFu);
  EXPECT_EQ(read_scan_time(0xFF), 0xFFFFFFFFu);
  EXPECT_EQ(read_scan_time(0x20), 0u);
  EXPECT_EQ(read_scan_time(0xE3), 3u * 3600000u);
}

}  // namespace

// The status block's held-back mark survives a write of the same table: the scan keeps the
// entry's verdict and does not judge it again.
TEST_F(ModuleTest, AHeldBackEntryStaysMarkedAfterItsTableIsWrittenAgain) {
  IOMConfig bad = entry(MODULE_SERIAL1, 0x21, 1);
  bad.reg_num = 30000;
  IOM_PARA_ADDR[0] = bad;
  IOM_PARA_ADDR[1] = entry(MODULE_SERIAL1, 0x21, 2);
  passes(1, 0);
  ASSERT_TRUE(module_health(ModuleTable::MODULES, 0).flags & HEALTH_INVALID);
  scan_table_written(false);
  passes(1, 0);
  EXPECT_TRUE(module_health(ModuleTable::MODULES, 0).flags & HEALTH_INVALID);
  EXPECT_FALSE(module_health(ModuleTable::MODULES, 1).flags & HEALTH_INVALID);
}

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
