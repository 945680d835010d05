// Extension module tables and their scheduler. The scheduler only decides which entries
// are due and queues jobs; the port tasks transact them and hand the outcome back here, to
// be stored in the live entry by index. Nothing here blocks: a full queue is skipped and
// retried next pass.
#include "common/module.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/modbus_master.h"
#include "common/module_queue.h"
#include "dnp/sdnp_ring.h"
#include "drivers/board_def.h"
#include "drivers/can_driver.h"
#include "map/para_map.h"
#include "map/record_desc.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "platform/file_store.h"
#include "platform/paths.h"

uint16_t IO_MOD_MAX_NUM = IOM_TABLE_ENTRIES;
uint16_t FC_MAX_NUM = IOM_TABLE_ENTRIES;
IOMConfig* us0_trig_module = nullptr;
IOMConfig* us1_trig_module = nullptr;
IOMConfig* us2_trig_module = nullptr;

namespace {

constexpr uint32_t NO_PERIOD = 0xFFFFFFFF;
constexpr uint32_t SERIAL_MODULE_FAULTS = sys_err_serial_module(1) | sys_err_serial_module(2) | sys_err_serial_module(3);
constexpr uint32_t CAN_MODULE_FAULT = SYS_ERR_CAN_MODULE;

int32_t module_scan_time[IOM_TABLE_ENTRIES];
int32_t extra_scan_time[IOM_TABLE_ENTRIES];
uint16_t us_qk[3];  // us0_qk, us1_qk, us2_qk
uint16_t fc_qk;
uint16_t fc_extra_qk;
// Raised by the configuration service's thread, taken by the main loop's scan.
uint8_t module_table_new = 0;
uint8_t extra_table_new = 0;

// The tables are written by the configuration service meanwhile.
IOMConfig load(const IOMConfig& e) { return shared_copy_out(e); }

// The tables live in the parameter map, written by the configuration service's threads and
// the main loop, their outcomes by the port tasks: no one thread owns them. Every write that
// replaces entries or resets outcomes holds this lock and changes the table's generation
// before letting go; a port task checks the generation and stores under it too. So a table
// write comes either before the check (the result is dropped) or after the store (and
// replaces it); an old result never lands on the entries of a newer write.
std::mutex outcome_lock;
std::atomic<uint32_t> module_generation{0};
std::atomic<uint32_t> extra_generation{0};
std::atomic<uint32_t> trigger_generation[3];

// Health of each table entry, written by the port tasks as outcomes are stored and by the
// scan as it queues; read by the configuration service. Atomics: no lock is needed to read.
struct Health {
  std::atomic<uint32_t> good_ms{0};  // monotonic ms (low bit set) of the last good poll; 0 none
  std::atomic<uint16_t> failures{0};
  std::atomic<uint8_t> flags{0};
};
Health module_health_of[IOM_TABLE_ENTRIES];
Health extra_health_of[IOM_TABLE_ENTRIES];

Health* health_of(ModuleTable table, uint16_t index) {
  if (index >= IOM_TABLE_ENTRIES) return nullptr;
  if (table == ModuleTable::MODULES) return &module_health_of[index];
  if (table == ModuleTable::EXTRA) return &extra_health_of[index];
  return nullptr;
}

// The entry's verdict outlives a write that leaves its fields as they were (the scan keeps it
// cached and does not judge again), so the held-back mark stays with it.
void forget_health(Health& h) {
  h.good_ms.store(0, std::memory_order_relaxed);
  h.failures.store(0, std::memory_order_relaxed);
  h.flags.fetch_and(HEALTH_INVALID, std::memory_order_relaxed);
}

// The entries of a written table are other modules now.
void forget_table(bool extra) {
  for (Health& h : extra ? extra_health_of : module_health_of) forget_health(h);
}

void note_outcome(Health& h, bool answered) {
  if (answered) {
    h.good_ms.store(sdnp_ms_time() | 1, std::memory_order_relaxed);  // never 0, off by a millisecond at most
    h.flags.fetch_and(static_cast<uint8_t>(~HEALTH_LAST_FAILED), std::memory_order_relaxed);
    h.flags.fetch_or(HEALTH_ANSWERED, std::memory_order_relaxed);
    return;
  }
  uint16_t f = h.failures.load(std::memory_order_relaxed);
  if (f != 0xFFFF) h.failures.store(static_cast<uint16_t>(f + 1), std::memory_order_relaxed);
  h.flags.fetch_or(HEALTH_FAILED | HEALTH_LAST_FAILED, std::memory_order_relaxed);
}

void note_verdict(bool extra, uint16_t i, bool ok) {
  Health& h = *health_of(extra ? ModuleTable::EXTRA : ModuleTable::MODULES, i);
  if (ok) h.flags.fetch_and(static_cast<uint8_t>(~HEALTH_INVALID), std::memory_order_relaxed);
  else h.flags.fetch_or(HEALTH_INVALID, std::memory_order_relaxed);
}

void note_queued(bool extra, uint16_t i) {
  health_of(extra ? ModuleTable::EXTRA : ModuleTable::MODULES, i)->flags.fetch_or(HEALTH_QUEUED, std::memory_order_relaxed);
}

IOMConfig* trigger_entry(uint16_t port) {
  IOMConfig* trig[3] = {us0_trig_module, us1_trig_module, us2_trig_module};
  return port < 3 ? trig[port] : nullptr;
}

IOMConfig* live_entry(ModuleTable table, uint16_t index) {
  switch (table) {
    case ModuleTable::MODULES: return IOM_PARA_ADDR && index < IOM_TABLE_ENTRIES ? &IOM_PARA_ADDR[index] : nullptr;
    case ModuleTable::EXTRA:
      return IOM_EXTRA_PARA_ADDR && index < IOM_TABLE_ENTRIES ? &IOM_EXTRA_PARA_ADDR[index] : nullptr;
    case ModuleTable::TRIGGER: return trigger_entry(index);
    default: return nullptr;
  }
}

std::atomic<uint32_t>& generation(ModuleTable table, uint16_t index) {
  if (table == ModuleTable::EXTRA) return extra_generation;
  if (table == ModuleTable::TRIGGER && index < 3) return trigger_generation[index];
  return module_generation;
}

// Under outcome_lock. The scan copies the two tables without the lock: there it comes after
// the writes it announces, so that a scan that reads the new generation sees them.
void written(std::atomic<uint32_t>& g) { g.fetch_add(1, std::memory_order_release); }

void clear_outcomes(IOMConfig* table, std::atomic<uint32_t>& g) {
  std::lock_guard<std::mutex> hold(outcome_lock);
  for (int i = 0; i < IOM_TABLE_ENTRIES; ++i) {
    st(table[i].err_count, 0);
    st(table[i].state, 0);
  }
  written(g);
}

void set_all_types(IOMConfig* table, uint8_t type, ModuleTable which) {
  std::lock_guard<std::mutex> hold(outcome_lock);
  for (int i = 0; i < IOM_TABLE_ENTRIES; ++i) st(table[i].module_type, type);
  forget_table(which == ModuleTable::EXTRA);
  written(generation(which, 0));
}

// Addresses of a function in Modbus numbering: the local and module ranges, and the base
// that turns them into 0-based indexes.
struct Ranges {
  uint16_t local_lo, local_hi, module_lo, module_hi, base;
};
bool ranges_of(uint8_t function, Ranges* r) {
  switch (function) {
    case 1: case 5: case 15: *r = {1, 4096, 1, 9999, 1}; return true;
    case 2: *r = {10001, 14096, 10001, 19999, 10001}; return true;
    case 3: case 6: case 16: *r = {40001, 49999, 40001, 49999, 40001}; return true;
    case 4: *r = {30001, 34096, 30001, 39999, 30001}; return true;
    default: return false;
  }
}

bool in(uint16_t v, uint16_t lo, uint16_t hi) { return v >= lo && v <= hi; }

using Send = int (*)(int id, const ModuleJob*);
int send_can(int, const ModuleJob* j) { return send_fc_module(j); }

// Offers a due entry i to its port through the port's cursor qk: entries of one port that
// are due together go out in table order, so a full queue takes them in turn and none
// starves. Only a due entry at the cursor holds others back: one that is not due (a long
// period, or queued once for good) must not hold its port's other entries to its period.
template <class Releases>
bool offer(uint16_t& qk, uint16_t i, uint16_t max, Releases releases, Send send, int id, const ModuleJob& j) {
  bool released = qk >= IOM_TABLE_ENTRIES || releases(qk);
  if (qk >= max || released) qk = i;
  if (qk != i || !send(id, &j)) return false;
  qk = static_cast<uint16_t>(i + 1);
  return true;
}

void count_down(int32_t& t, uint8_t code, uint32_t limit) {
  if (code != 0 && code != 0xFF && t > 0) --t;
  if (static_cast<uint32_t>(t) > limit) t = static_cast<int32_t>(limit);
}

uint32_t extra_ticks(uint8_t code) {
  uint32_t t = read_scan_time(code);
  return t == NO_PERIOD ? NO_PERIOD : 2 * t;
}

bool serial_master(int port) {
  return us_def(port + 1).state == 1 && SYS_PARA_ADDR && ld(SYS_PARA_ADDR->us[port].state) == 1;
}

// What the scan last judged of each entry: the transaction fields (the outcome fields
// change with every poll and are not judged) and the verdict, so that an unchanged entry is
// not judged again on every pass.
struct Verdict {
  uint8_t fields[offsetof(IOMConfig, reserve)];
  bool known, ok;
};
Verdict module_verdict[IOM_TABLE_ENTRIES];
Verdict extra_verdict[IOM_TABLE_ENTRIES];

// Whether entry i may run, judged when it is due (or held back): an invalid one is
// reported once, held back with its countdown at 1 (not due, so it holds no other entry of
// its port back), and counts down to due once it has been made valid.
// A due entry is copied out into e on the way, as the queue takes it.
bool runnable(const IOMConfig& live, uint16_t i, bool extra, Verdict* verdicts, int32_t& countdown, IOMConfig& e) {
  Verdict& v = verdicts[i];
  if (countdown != 0 && (!v.known || v.ok)) return true;
  e = load(live);
  if (!module_entry_polled(e, extra)) return true;
  if (v.known && std::memcmp(v.fields, &e, sizeof v.fields) == 0) {
    if (!v.ok) countdown = 1;
    return v.ok;
  }
  std::memcpy(v.fields, &e, sizeof v.fields);
  v.known = true;
  Breach b;
  b.where = extra ? "extra_modules." : "modules.";
  b.number = i;
  v.ok = module_entry_ok(e, &b);
  note_verdict(extra, i, v.ok);
  if (v.ok) return true;
  char text[200];
  describe_breach(b, text, sizeof text);
  std::fprintf(stderr, "Module entry disabled: %s\n", text);
  countdown = 1;
  return false;
}

// The runtime kernel fills a trigger entry in the map itself and raises lab, so no write
// announces it: the generation changes as each request is queued instead, and a result of
// the request before it, still in flight, is dropped.
void queue_triggers() {
  for (uint16_t p = 0; p < 3; ++p) {
    IOMConfig* t = trigger_entry(p);
    if (!t || us_def(p + 1).state != 1 || ld(t->lab) != 1 || ld(t->module_type) != MODULE_TRIGGER) continue;
    ModuleJob job;
    {
      std::lock_guard<std::mutex> hold(outcome_lock);
      st(t->state, TRIG_BUSY);
      st(t->lab, 0);  // before the job can be taken: a raised lab drops its result
      written(trigger_generation[p]);
      job = module_job(ModuleTable::TRIGGER, p);
    }
    if (send_us_module(p + 1, &job)) continue;
    std::lock_guard<std::mutex> hold(outcome_lock);
    if (trigger_generation[p].load(std::memory_order_relaxed) == job.generation) st(t->lab, 1);  // retried next pass
  }
}

}  // namespace

void clear_all_module() { set_all_types(IOM_PARA_ADDR, MODULE_END, ModuleTable::MODULES); }
void clear_all_module_err() { clear_outcomes(IOM_PARA_ADDR, module_generation); }
void clear_all_extra_module() { set_all_types(IOM_EXTRA_PARA_ADDR, MODULE_END, ModuleTable::EXTRA); }
void clear_all_extra_module_err() { clear_outcomes(IOM_EXTRA_PARA_ADDR, extra_generation); }

void clear_module_err(int n) {
  if (n < 0 || n >= IOM_TABLE_ENTRIES) return;
  std::lock_guard<std::mutex> hold(outcome_lock);
  st(IOM_PARA_ADDR[n].err_count, 0);
  st(IOM_PARA_ADDR[n].state, 0);
  written(module_generation);
}

void get_module_err(int n, uint8_t* state, uint16_t* count) {
  if (n < 0 || n >= IOM_TABLE_ENTRIES) return;
  if (state) *state = ld(IOM_PARA_ADDR[n].state);
  if (count) *count = ld(IOM_PARA_ADDR[n].err_count);
}

uint32_t read_scan_time(uint8_t code) {
  static constexpr uint32_t unit[8] = {1, 10, 100, 1000, 6000, 60000, 360000, 3600000};
  if (code == 0x00 || code == 0xFF) return NO_PERIOD;
  return unit[code >> 5] * (code & 0x1F);
}

ModuleJob module_job(ModuleTable table, uint16_t index) {
  const IOMConfig* live = live_entry(table, index);
  if (!live) return ModuleJob{};
  ModuleJob j{};
  j.table = table;
  j.index = index;
  // The generation first: the copy is then never older than the generation it carries.
  j.generation = generation(table, index).load(std::memory_order_acquire);
  j.entry = load(*live);
  return j;
}

int module_job_done(const ModuleJob& job, bool answered) {
  IOMConfig* live = live_entry(job.table, job.index);
  if (!live) return 0;
  std::lock_guard<std::mutex> hold(outcome_lock);
  // A table written meanwhile needs nothing more: the scan queues its entries again (a
  // written table is due again whole, a new trigger request is queued when it is raised).
  if (generation(job.table, job.index).load(std::memory_order_relaxed) != job.generation) return 0;
  if (job.table == ModuleTable::TRIGGER) {
    if (ld(live->lab)) return 0;  // the kernel asked anew meanwhile
    // A trigger entry ends in 2 or 255 whatever failed, so that its caller always sees an end.
    st(live->state, answered ? TRIG_ANSWERED : TRIG_NO_ANSWER);
    return 1;
  }
  if (Health* h = health_of(job.table, job.index)) note_outcome(*h, answered);
  st(live->state, answered ? 0 : 1);
  if (!answered) st(live->err_count, static_cast<uint16_t>(ld(live->err_count) + 1));
  return 1;
}

StatusEntry module_health(ModuleTable table, uint16_t index) {
  StatusEntry out{HEALTH_NEVER, 0, 0, 0};
  const Health* h = health_of(table, index);
  if (!h) return out;
  const uint32_t good = h->good_ms.load(std::memory_order_relaxed);
  if (good) {
    const uint32_t ago = sdnp_ms_time() - good;
    out.good_ago_ms = static_cast<int32_t>(ago) < 0 ? 0 : ago;  // the low bit set on store
  }
  out.failures = h->failures.load(std::memory_order_relaxed);
  out.flags = h->flags.load(std::memory_order_relaxed);
  return out;
}

uint16_t add_module(int port, uint8_t address, uint8_t function, uint8_t period, uint16_t local, uint16_t module,
                    uint16_t count) {
  Ranges r;
  uint8_t n = period & 0x1F;
  if (port < 0 || port > 2 || n < 1 || n > 9 || address < 1 || address > 247 || count < 1 ||
      count > MODULE_REG_MAX || !ranges_of(function, &r) || !in(local, r.local_lo, r.local_hi) ||
      !in(module, r.module_lo, r.module_hi))
    return IOM_TABLE_ENTRIES;
  uint16_t i = 0;
  while (i < IOM_TABLE_ENTRIES && ld(IOM_PARA_ADDR[i].module_type) != MODULE_END) ++i;
  if (i >= IOM_TABLE_ENTRIES) return IOM_TABLE_ENTRIES;
  IOMConfig& e = IOM_PARA_ADDR[i];
  st(e.module_address, address);
  st(e.signal_type, function);
  st(e.scan_time, period);
  st(e.d_address, local - r.base);
  st(e.s_address, module - r.base);
  st(e.reg_num, function == 5 || function == 6 ? 1 : count);
  st(e.err_count, 0);
  st(e.state, 0);
  forget_health(module_health_of[i]);
  // No generation change: nothing is queued at or past the end marker, so no job is in flight
  // for the entries written here.
  if (i + 1 < IOM_TABLE_ENTRIES) st(IOM_PARA_ADDR[i + 1].module_type, MODULE_END);
  // The type last: the scheduler sees a whole entry or the end marker.
  st(e.module_type, MODULE_SERIAL1 + port);
  return i;
}

int mod_block_save_fb() {
  IOMConfig table[IOM_TABLE_ENTRIES];
  for (int i = 0; i < IOM_TABLE_ENTRIES; ++i) table[i] = load(IOM_PARA_ADDR[i]);
  // The table is the whole file: replaced whole, so a power loss leaves the old or the new.
  bool ok = platform::file_replace(platform::path(SYS_IOM_FILE), table, sizeof table, 0) ==
            static_cast<ssize_t>(sizeof table);
  if (!ok) std::perror("Block write SYS_IOM_FILE error.\r\n");
  return ok ? 1 : 0;
}

void mod_trig_cfg(int port, uint8_t address, uint8_t function, uint16_t local, uint16_t module, uint16_t count) {
  if (port < 0 || port > 2 || !MOD_TRIG_ADDR) return;
  IOMConfig& t = MOD_TRIG_ADDR[port];
  std::lock_guard<std::mutex> hold(outcome_lock);
  written(trigger_generation[port]);  // a result of an earlier request is no answer to this one
  st(t.lab, 0);  // not queued while it is being filled
  Ranges r{};
  int faults = 0;
  if (address < 1 || address > 247) ++faults;
  if (count < 1 || count > MODULE_REG_MAX) ++faults;
  if (!ranges_of(function, &r)) ++faults;
  else if (!in(local, r.local_lo, r.local_hi) || !in(module, r.module_lo, r.module_hi)) ++faults;
  st(t.module_type, MODULE_TRIGGER);
  st(t.module_address, address);
  st(t.signal_type, function);
  st(t.reg_num, function == 5 || function == 6 ? 1 : count);
  st(t.d_address, local - r.base);
  st(t.s_address, module - r.base);
  if (faults) {
    st(t.state, TRIG_REJECTED);
    return;
  }
  st(t.state, TRIG_WAITING);
  st(t.lab, 1);
}

uint16_t mod_trig_status(int port) {
  if (port < 0 || port > 2 || !MOD_TRIG_ADDR) return 0;
  return ld(MOD_TRIG_ADDR[port].state);
}

void scan_init() {
  us0_trig_module = MOD_TRIG_ADDR ? &MOD_TRIG_ADDR[0] : nullptr;
  us1_trig_module = MOD_TRIG_ADDR ? &MOD_TRIG_ADDR[1] : nullptr;
  us2_trig_module = MOD_TRIG_ADDR ? &MOD_TRIG_ADDR[2] : nullptr;
  for (int i = 0; i < IOM_TABLE_ENTRIES; ++i) module_scan_time[i] = extra_scan_time[i] = 0;
  us_qk[0] = us_qk[1] = us_qk[2] = fc_qk = fc_extra_qk = 0;
  st(IO_MOD_MAX_NUM, IOM_TABLE_ENTRIES);
  st(FC_MAX_NUM, IOM_TABLE_ENTRIES);
  // The tables were just loaded from their files.
  std::lock_guard<std::mutex> hold(outcome_lock);
  for (std::atomic<uint32_t>* g : {&module_generation, &extra_generation, &trigger_generation[0],
                                   &trigger_generation[1], &trigger_generation[2]})
    written(*g);
}

void scan_table_written(bool extra) {
  {
    std::lock_guard<std::mutex> hold(outcome_lock);
    written(extra ? extra_generation : module_generation);
    forget_table(extra);
  }
  st(extra ? extra_table_new : module_table_new, 1);
}

void scan_task() {
  if (!IOM_PARA_ADDR) return;
  if (ld(module_table_new)) {
    st(module_table_new, 0);
    for (int32_t& t : module_scan_time) t = 0;
    us_qk[0] = us_qk[1] = us_qk[2] = fc_qk = 0;
  }
  queue_triggers();
  IOMConfig* table = IOM_PARA_ADDR;
  // Read before any entry is copied: a job never carries a newer generation than its copy.
  const uint32_t gen = module_generation.load(std::memory_order_acquire);
  for (uint16_t i = 0; i < IOM_TABLE_ENTRIES; ++i) {
    const uint8_t type = ld(table[i].module_type);
    if (type == MODULE_END) {
      st(IO_MOD_MAX_NUM, i);
      if (i == 0) sys_err_clear(SERIAL_MODULE_FAULTS);
      return;
    }
    IOMConfig e;
    if (!runnable(table[i], i, false, module_verdict, module_scan_time[i], e)) continue;
    const uint8_t code = ld(table[i].scan_time);
    const uint16_t max = ld(IO_MOD_MAX_NUM);
    if (module_scan_time[i] == 0) {
      uint16_t* qk = nullptr;
      Send send = nullptr;
      int id = 0;
      if (type == MODULE_CAN && FC_DEF.state == 1) {
        qk = &fc_qk;
        send = send_can;
      } else if (type >= MODULE_SERIAL1 && type <= MODULE_SERIAL1 + 2 && serial_master(type - MODULE_SERIAL1)) {
        id = type - MODULE_SERIAL1 + 1;
        qk = &us_qk[id - 1];
        send = send_us_module;
      }
      if (qk) {
        auto other = [&](uint16_t k) { return ld(table[k].module_type) != type || module_scan_time[k] != 0; };
        if (offer(*qk, i, max, other, send, id, ModuleJob{e, ModuleTable::MODULES, i, gen})) {
          module_scan_time[i] = static_cast<int32_t>(read_scan_time(code));
          note_queued(false, i);
        }
      }
    }
    count_down(module_scan_time[i], code, read_scan_time(code));
  }
}

void scan_extra_task() {
  if (!IOM_EXTRA_PARA_ADDR) return;
  if (ld(extra_table_new)) {
    st(extra_table_new, 0);
    for (int32_t& t : extra_scan_time) t = 0;
    fc_extra_qk = 0;
  }
  IOMConfig* table = IOM_EXTRA_PARA_ADDR;
  const uint32_t gen = extra_generation.load(std::memory_order_acquire);
  for (uint16_t i = 0; i < IOM_TABLE_ENTRIES; ++i) {
    if (ld(table[i].module_type) == MODULE_END) {
      st(FC_MAX_NUM, i);
      if (i == 0) sys_err_clear(CAN_MODULE_FAULT);
      return;
    }
    IOMConfig e;
    if (!runnable(table[i], i, true, extra_verdict, extra_scan_time[i], e)) continue;
    const uint8_t code = ld(table[i].scan_time);
    if (extra_scan_time[i] == 0) {
      if (FC_DEF.state != 1) return;
      auto at_end = [&](uint16_t k) { return ld(table[k].module_type) == MODULE_END || extra_scan_time[k] != 0; };
      if (offer(fc_extra_qk, i, ld(FC_MAX_NUM), at_end, send_can, 0, ModuleJob{e, ModuleTable::EXTRA, i, gen})) {
        extra_scan_time[i] = static_cast<int32_t>(extra_ticks(code));
        note_queued(true, i);
      }
    }
    count_down(extra_scan_time[i], code, extra_ticks(code));
  }
}
