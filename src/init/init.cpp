// Start-up of the persistent memory: maps the register image (MRAM) and the parameter
// map, runs the boot console, applies the reset options and loads or creates every
// parameter file. A file that exists but fails its check or read is never replaced:
// start-up fails instead, so that a damaged file is not silently overwritten. A file that
// loads but holds invalid records starts with their factory values in memory (reported in
// the log and the error word) and stays as it is until the next valid save.
#include "init/init.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "common/cfg_data.h"
#include "common/module.h"
#include "common/pid.h"
#include "dnp/sdnp_cfg.h"
#include "drivers/ai_driver.h"
#include "drivers/net_driver.h"
#include "map/record_desc.h"
#include "map/register_image.h"
#include "map/shared.h"
#include "map/sys_err.h"
#include "platform/file_store.h"
#include "platform/paths.h"
#include "platform/trace.h"

namespace {

int mram_fd = -1;

void log_err(const char* msg) { log_msg(LOG_USER | LOG_ERR, "%s", msg); }

bool exists(const char* file) {
  struct stat sb;
  return stat(platform::path(file).c_str(), &sb) == 0;
}

// Regular file whose size is a multiple of unit.
bool acceptable(const char* file, off_t unit) {
  struct stat sb;
  return stat(platform::path(file).c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size % unit == 0;
}

// Creates (or replaces whole, see file_store.h) a file of n bytes at ofs; -1 when it
// cannot be written, else the count written.
ssize_t create_file(const char* file, const void* data, size_t n, off_t ofs) {
  return platform::file_replace(platform::path(file), data, n, ofs);
}

ssize_t read_file(const char* file, void* data, size_t n, off_t ofs) {
  int fd = open(platform::path(file).c_str(), O_RDONLY);
  if (fd < 0) return -1;
  ssize_t r = pread(fd, data, n, ofs);
  close(fd);
  return r;
}

// One parameter file: created with its factory block when missing or asked for, else
// checked and loaded.
struct ParaFile {
  const char* file;
  const char* open_err;
  void* block;
  size_t n;
  off_t ofs;   // where the block sits in the file
  off_t unit;  // accepted sizes are multiples of this
  void (*factory)();
  uint8_t code;  // the block's configuration code: how its records are judged after a load
  void (*after_create)() = nullptr;
  void (*before_load)() = nullptr;
  void (*after_load)() = nullptr;
};

// The factory value of the block behind f, computed in a parameter map of its own so that
// nothing live changes.
void factory_image(const ParaFile& f, uint8_t* out, size_t n) {
  static ParaMap scratch;
  ParaMap* live = para_map;
  std::memset(&scratch, 0, sizeof scratch);
  set_para_pointers(&scratch);
  if (f.code == 1) {
    sys_para_defaults();
    event_para_init();
  } else if (f.factory) {
    f.factory();
  }
  const size_t at = static_cast<const uint8_t*>(f.block) - reinterpret_cast<const uint8_t*>(live);
  std::memcpy(out, reinterpret_cast<const uint8_t*>(&scratch) + at, n);
  set_para_pointers(live);
}

void report_record(const char* file, const Breach& b, const char* what) {
  char text[256];
  describe_breach(b, text, sizeof text);
  log_msg(LOG_USER | LOG_ERR, "Init %s: invalid record, %s; %s.\r\n", file, text, what);
  st(Sys_Err, ld(Sys_Err) | SYS_ERR_RECORD);
}

// Every invalid record of a loaded block is reported and replaced in memory by its factory
// value; an invalid module entry stays as it is and does not run (the scan holds it back).
// The file keeps what it holds until the next valid save.
void judge_loaded(const ParaFile& f) {
  const BlockDesc* d = block_desc(f.code);
  if (!d || d->size != f.n) return;
  uint8_t* block = static_cast<uint8_t*>(f.block);
  size_t n = block_breaches(*d, block, 0, d->size, nullptr, 0);
  if (n == 0) return;
  std::vector<Breach> found(n);
  block_breaches(*d, block, 0, d->size, found.data(), n);
  std::vector<uint8_t> factory;
  if (d->module_table < 0) {
    factory.resize(f.n);
    if (f.code == 161) {
      std::memcpy(factory.data(), f.block, f.n);
      set_Ai_Adjust_value();
      std::swap_ranges(factory.begin(), factory.end(), block);
    } else {
      factory_image(f, factory.data(), f.n);
    }
  }
  for (const Breach& b : found) {
    if (factory.empty()) {
      report_record(f.file, b, "the entry does not run");
      continue;
    }
    std::memcpy(block + b.at, factory.data() + b.at, b.record->size);
    report_record(f.file, b, "the factory value is used");
  }
}

bool load_or_create(const ParaFile& f, bool recreate) {
  if (recreate || !exists(f.file)) {
    if (f.factory) f.factory();
    ssize_t w = create_file(f.file, f.block, f.n, f.ofs);
    if (w < 0) log_err(f.open_err);
    if (w != static_cast<ssize_t>(f.n)) return false;
    if (f.after_create) f.after_create();
    return true;
  }
  if (!acceptable(f.file, f.unit)) return false;
  if (f.before_load) f.before_load();
  if (read_file(f.file, f.block, f.n, f.ofs) != static_cast<ssize_t>(f.n)) return false;
  judge_loaded(f);
  if (f.after_load) f.after_load();
  return true;
}

void copy_net_in_force() {
  net_refresh_in_force(0);
  net_refresh_in_force(1);
}

void init_iom() {
  clear_all_module();
  clear_all_module_err();
}

void init_iom_extra() {
  clear_all_extra_module();
  clear_all_extra_module_err();
}

// The system parameter file: the factory block includes the event settings; a new file
// brings the DNP3 channel's port choice in line when the channel file is there already.
void sys_para_factory() {
  sys_para_init();
  event_para_init();
}

void sys_para_created() {
  copy_net_in_force();
  if (exists(SDNP_CHNL0_FILE)) cfg_dnp_from_sys();
}

void sys_para_loaded() {
  update_mac_addr();
  copy_net_in_force();
}

bool load_ai_para() {
  if (!exists(AI_PARA_FILE)) {
    set_Ai_Adjust_value();
    ssize_t w = create_file(AI_PARA_FILE, Ai_Para, sizeof Ai_Para, 0);
    if (w < 0) log_err("Open AI_PARA_FILE error.\r\n");
    return w == static_cast<ssize_t>(sizeof Ai_Para);
  }
  int fd = open(platform::path(AI_PARA_FILE).c_str(), O_RDWR);
  std::memset(Ai_Para, 0, sizeof Ai_Para);
  if (fd < 0) return false;
  ssize_t r = read(fd, Ai_Para, sizeof Ai_Para);
  if (r <= 0) std::memset(Ai_Para, 0, sizeof Ai_Para);
  close(fd);
  const ParaFile ai{AI_PARA_FILE, nullptr, Ai_Para, sizeof Ai_Para, 0, sizeof Ai_Para, set_Ai_Adjust_value, 161};
  if (r > 0) judge_loaded(ai);
  return true;
}

bool load_files() {
  std::string dir = platform::path(SYS_PARA_PATH);
  platform::make_parents(dir);
  if (mkdir(dir.c_str(), 0600) != 0 && errno != EEXIST) {
    log_err("Cann't creat directory SYS_PARA_PATH.\r\n");
    return false;
  }
  platform::remove_leftover_temporaries(dir);
  if (Init_State & INIT_RM_ISP) {
    ignore_result(std::system("rm ISP* IDS*"));
  }
  const bool reset_sys = Init_State & INIT_SYS_PARA;
  const bool reset_dnp = Init_State & INIT_SDNP;
  const ParaFile sys{SYS_PARA_FILE, "Open SYS_PARA_FILE error.\r\n", SYS_PARA_ADDR, sizeof(SysPara), 0, 256,
                     sys_para_factory, 1, sys_para_created, nullptr, sys_para_loaded};
  const ParaFile iom{SYS_IOM_FILE, "Open SYS_IOM_FILE error.\r\n", IOM_PARA_ADDR, 2048, 0, 2048, init_iom, 2,
                     nullptr, init_iom};
  const ParaFile extra{SYS_IOM_EXTRA_FILE, "Open SYS_IOM_EXTRA_FILE error.\r\n", IOM_EXTRA_PARA_ADDR, 2048, 16, 2064,
                       init_iom_extra, 226};
  const ParaFile pid{SYS_PID_FILE, "Open SYS_PID_FILE error.\r\n", PID_PARA_ADDR->adr, 512, 0, 512, close_all_pid, 4};
  const ParaFile pid_value{SYS_PID_VALUE_FILE, "Open SYS_PID_VALUE_FILE error.\r\n", PID_PARA_ADDR->value, 1024, 0,
                           1024, close_all_pid, 5, nullptr, nullptr, pid_fill_data};
  const ParaFile db{SDNP_DB_FILE, "Open SDNP_DB_FILE error.\r\n", SDNP_DB_ADDR, 6400, 0, 6400, sdnp_db_init, 17};
  const ParaFile chnl{SDNP_CHNL0_FILE, "Open SDNP_CHNL0_FILE error.\r\n", SDNP_CHNL0_ADDR, 5252, 0, 5252,
                      sdnp_chnl_init, 18, cfg_dnp_from_dnp};
  return load_or_create(sys, reset_sys) && load_or_create(iom, reset_sys) && load_or_create(extra, reset_sys) &&
         load_or_create(pid, reset_sys) && load_or_create(pid_value, false) && load_or_create(db, reset_dnp) &&
         load_or_create(chnl, reset_dnp) && load_ai_para();
}

void release(void* map) {
  if (map) {
    munmap(map, SYS_PARA_MAP_SIZE);
    unlink(platform::path(SYS_PARA_TMP).c_str());
  }
  set_para_pointers(nullptr);
  if (MODBUS_ADDR) munmap(MODBUS_ADDR, MRAM_SIZE);
  MODBUS_ADDR = FM_ADDR = nullptr;
  if (mram_fd >= 0) close(mram_fd);
  mram_fd = -1;
  log_err("System init error.\r\n");
}

}  // namespace

void close_mem() {
  if (para_map) munmap(para_map, SYS_PARA_MAP_SIZE);
  set_para_pointers(nullptr);
  if (MODBUS_ADDR) munmap(MODBUS_ADDR, MRAM_SIZE);
  MODBUS_ADDR = FM_ADDR = nullptr;
  if (mram_fd >= 0) close(mram_fd);
  mram_fd = -1;
}

int init_mem() {
  mram_fd = open(platform::path(MRAM_DEV).c_str(), O_RDWR);
  void* m = mram_fd < 0 ? MAP_FAILED : mmap(nullptr, MRAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mram_fd, 0);
  if (m == MAP_FAILED) {
    log_err("open /dev/mram failed\n");
    if (mram_fd >= 0) close(mram_fd);
    mram_fd = -1;
    return INIT_MEM_NO_MRAM;
  }
  MODBUS_ADDR = FM_ADDR = static_cast<uint8_t*>(m);

  std::string tmp = platform::path(SYS_PARA_TMP);
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT, 0);
  if (fd < 0) {
    log_err("Init open file SYS_PARA_TMP error.\r\n");
    release(nullptr);
    return INIT_MEM_FAILED;
  }
  void* map = MAP_FAILED;
  if (ftruncate(fd, SYS_PARA_MAP_SIZE) == 0)
    map = mmap(nullptr, SYS_PARA_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    log_err("Init mmap file SYS_PARA_TMP error.\r\n");
    release(nullptr);
    return INIT_MEM_FAILED;
  }
  std::memset(map, 0, SYS_PARA_MAP_SIZE);
  set_para_pointers(static_cast<ParaMap*>(map));

  boot_console();

  if (Init_State & INIT_ALL) Init_State |= INIT_SYS_PARA | INIT_RM_ISP | INIT_MODBUS | INIT_SDNP;
  if (Init_State & INIT_MODBUS) clear_register_image();

  if (!load_files()) {
    release(map);
    return INIT_MEM_FAILED;
  }
  log_msg(LOG_USER | LOG_DEBUG, "System init succeed.\r\n");
  return 0;
}
