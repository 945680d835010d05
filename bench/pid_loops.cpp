// One main-loop pass of the PID loops (User_Program_10ms): 16 loops running, computing every
// other pass (sample time 1), beside one running loop and 16 configured loops that are
// stopped (their run flags read, nothing else), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "pid_setup.h"

namespace {

std::vector<uint8_t> mram(MRAM_SIZE);
ParaMap* map = static_cast<ParaMap*>(std::calloc(1, sizeof(ParaMap)));

void install(int running, uint16_t run_flag) {
  MODBUS_ADDR = FM_ADDR = mram.data();
  set_para_pointers(map);
  install_pid_loops(running, run_flag);
  User_Program_10ms();  // the initialisation pass
}

void BM_User_Program_10ms(benchmark::State& state) {
  install(static_cast<int>(state.range(0)), 1);
  for (auto _ : state) {
    User_Program_10ms();
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(state.range(0)) + " running");
}
BENCHMARK(BM_User_Program_10ms)->Arg(16)->Arg(1);

void BM_User_Program_10ms_stopped(benchmark::State& state) {
  install(PID_LOOPS, 0);
  for (auto _ : state) {
    User_Program_10ms();
    benchmark::ClobberMemory();
  }
  state.SetLabel("16 configured, run flag 0");
}
BENCHMARK(BM_User_Program_10ms_stopped);

}  // namespace

BENCHMARK_MAIN();
