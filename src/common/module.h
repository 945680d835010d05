// Extension I/O module tables: the module table and the extra (CAN) table in the
// parameter map, the trigger area of one-shot requests, and the scan scheduler that the
// main loop runs every pass to queue due entries for their ports' tasks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"
#include "map/status_block.h"

static_assert(offsetof(IOMConfig, module_address) == 1 && offsetof(IOMConfig, signal_type) == 2 &&
              offsetof(IOMConfig, scan_time) == 3 && offsetof(IOMConfig, s_address) == 6 &&
              offsetof(IOMConfig, reserve) == 10 && offsetof(IOMConfig, lab) == 15);

// module_type values.
inline constexpr uint8_t MODULE_TRIGGER = 16;
inline constexpr uint8_t MODULE_CAN = 144;
inline constexpr uint8_t MODULE_SERIAL1 = 160;  // 160, 161, 162: serial ports 1, 2, 3
inline constexpr uint8_t MODULE_CAN_EXTRA = 184;

// Trigger entry state values (table entries: 0 answered, 1 failed).
inline constexpr uint8_t TRIG_WAITING = 0, TRIG_BUSY = 1, TRIG_ANSWERED = 2, TRIG_REJECTED = 3,
                         TRIG_NO_ANSWER = 255;

// Entries before the end marker of each table (128 until a pass finds one).
extern uint16_t IO_MOD_MAX_NUM;
extern uint16_t FC_MAX_NUM;
// The trigger entries of serial ports 1, 2, 3 (set by scan_init).
extern IOMConfig* us0_trig_module;
extern IOMConfig* us1_trig_module;
extern IOMConfig* us2_trig_module;

void clear_all_module();
void clear_all_module_err();
void clear_all_extra_module();
void clear_all_extra_module_err();
void clear_module_err(int n);
void get_module_err(int n, uint8_t* state, uint16_t* count);

// Ticks (10 ms passes) of a period code; 0xFFFFFFFF for 0x00 and 0xFF (no period).
uint32_t read_scan_time(uint8_t code);

// Where a job's entry lives: the module table, the extra table, or the trigger area (its
// index the serial port 0..2); NONE for a request with no entry behind it (pass-through).
enum class ModuleTable : uint8_t { NONE, MODULES, EXTRA, TRIGGER };

// A due entry on its way to its port: a copy of the entry, where it lives, and that table's
// generation when it was queued. Every write of a table's entries or outcomes by anyone but
// the port tasks changes its generation; a trigger's changes each time it is queued.
struct ModuleJob {
  IOMConfig entry{};
  ModuleTable table = ModuleTable::NONE;
  uint16_t index = 0;
  uint32_t generation = 0;
};

// The job of a live entry as it stands now; a NONE job for an entry outside its table.
ModuleJob module_job(ModuleTable table, uint16_t index);
// Stores the outcome of a job's transaction in its live entry: answered, state 0 (a trigger
// 2); failed, state 1 and err_count + 1 (a trigger 255). 1 when stored; 0 when dropped: no
// entry, the table written since the job was queued, or a new trigger request waiting.
int module_job_done(const ModuleJob& job, bool answered);

// What the bookkeeping knows of an entry of the module (MODULES) or extra table since start,
// or since its table was last written: kept in process memory only, any thread may ask.
StatusEntry module_health(ModuleTable table, uint16_t index);

// Appends a serial-module entry (port 0..2; addresses in Modbus numbering); the index
// used, 128 when the entry is invalid or the table full.
uint16_t add_module(int port, uint8_t address, uint8_t function, uint8_t period, uint16_t local, uint16_t module,
                    uint16_t count);
// Writes the module table to its file; 1, or 0 with the reason on standard error.
int mod_block_save_fb();
// Fills port 0..2's trigger entry: waiting to be queued (state 0) or rejected (state 3).
void mod_trig_cfg(int port, uint8_t address, uint8_t function, uint16_t local, uint16_t module, uint16_t count);
uint16_t mod_trig_status(int port);

// Trigger pointers into the map; every countdown and cursor back to 0 (all entries due).
void scan_init();
// A table was written: its countdowns and cursors start again at the next pass, so every
// entry of the new table is due once (a new entry with no period included), and the results
// of its jobs still in flight are dropped.
void scan_table_written(bool extra);
// One scheduler pass over the module table, and over the extra table.
void scan_task();
void scan_extra_task();
