// Main-loop work of one pass with full module tables (128 + 128 due-able entries), 16
// running PID loops and the local I/O on the simulated board: timer_task, scan_task and
// scan_extra_task, the queues drained after each pass as their port tasks would. With
// --period the real 10 ms loop runs 10 000 passes and prints the distribution of its period.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/module.h"
#include "common/module_queue.h"
#include "common/pid.h"
#include "drivers/ai_driver.h"
#include "drivers/io_driver.h"
#include "map/para_map.h"
#include "map/register_image.h"
#include "pid_setup.h"
#include "platform/paths.h"
#include "task/task.h"

namespace {

std::vector<uint8_t> mram(MRAM_SIZE);
ParaMap* map = static_cast<ParaMap*>(std::calloc(1, sizeof(ParaMap)));

void board_root() {
  char tmpl[] = "/tmp/rtu-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/dev");
  std::vector<char> img(4096, 0);
  std::memcpy(img.data(), "RTUBOARD", 8);
  uint32_t v[2] = {1, 4096};
  std::memcpy(img.data() + 8, v, 8);
  std::memset(img.data() + 128, 1, 256);
  std::ofstream(root + "/dev/board", std::ios::binary).write(img.data(), static_cast<std::streamsize>(img.size()));
  setenv("RTU_BOARD", "sim", 1);
  platform::set_root(root);
}

// Every entry due on every pass (period code 0x20: 0 ticks), spread over the three serial
// ports and CAN; the extra table all CAN.
void tables() {
  for (int p = 0; p < 3; ++p) map->sys.us[p].state = 1;
  for (int i = 0; i < IOM_TABLE_ENTRIES; ++i) {
    IOMConfig e{};
    e.module_type = i % 4 == 3 ? MODULE_CAN : static_cast<uint8_t>(MODULE_SERIAL1 + i % 4);
    e.module_address = 1;
    e.signal_type = 3;
    e.scan_time = 0x20;
    e.d_address = static_cast<uint16_t>(1000 + i);
    e.reg_num = 4;
    IOM_PARA_ADDR[i] = e;
    e.module_type = MODULE_CAN_EXTRA;
    IOM_EXTRA_PARA_ADDR[i] = e;
  }
}

void world() {
  static bool done = false;
  if (done) return;
  done = true;
  board_root();
  MODBUS_ADDR = FM_ADDR = mram.data();
  set_para_pointers(map);
  io_open();
  ai_init();
  di_init();
  do_init();
  tmp_init();
  adc_init();
  module_init();
  scan_init();
  tables();
  install_pid_loops(PID_LOOPS, 1);  // the 16 running loops of bench_pid_loops
  timer_task();
}

void drain() {
  ModuleJob e;
  for (int id = 1; id <= 3; ++id)
    while (recv_us_module(id, &e, 0)) {
    }
  while (recv_fc_module(&e, 0)) {
  }
}

void pass() {
  timer_task();
  scan_task();
  scan_extra_task();
}

void BM_main_loop_pass(benchmark::State& state) {
  world();
  for (auto _ : state) {
    pass();
    state.PauseTiming();
    drain();
    state.ResumeTiming();
  }
  state.SetLabel("128 + 128 entries, 16 PID loops, local I/O");
}
BENCHMARK(BM_main_loop_pass);

void BM_scan_only(benchmark::State& state) {
  world();
  for (auto _ : state) {
    scan_task();
    scan_extra_task();
    state.PauseTiming();
    drain();
    state.ResumeTiming();
  }
  state.SetLabel("scan_task + scan_extra_task alone");
}
BENCHMARK(BM_scan_only);

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int period(int passes) {
  world();
  std::vector<double> period, work;
  double last = now_us();
  for (int k = 0; k < passes; ++k) {
    double t0 = now_us();
    pass();
    double t1 = now_us();
    drain();
    mySleep(0, 10);
    double t2 = now_us();
    work.push_back(t1 - t0);
    period.push_back(t2 - last);
    last = t2;
  }
  auto show = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto q = [&](double f) { return v[static_cast<size_t>(f * (v.size() - 1))]; };
    std::printf("%-14s min %8.1f  p50 %8.1f  p90 %8.1f  p99 %8.1f  p99.9 %8.1f  max %8.1f us\n", what, v.front(), q(0.5),
                q(0.9), q(0.99), q(0.999), v.back());
  };
  std::printf("%d passes of the 10 ms loop\n", passes);
  show("work per pass", work);
  show("loop period", period);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--period") == 0) return period(i + 1 < argc ? std::atoi(argv[i + 1]) : 10000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
