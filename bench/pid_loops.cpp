// One main-loop pass of the PID loops (User_Program_10ms): 16 loops running, computing every
// other pass (sample time 1), beside one running loop and 16 configured loops that are
// stopped (their run flags read, nothing else), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "common/pid.h"
#include "map/para_map.h"
#include "map/register_image.h"

namespace {

std::vector<uint8_t> mram(MRAM_SIZE);
ParaMap* map = static_cast<ParaMap*>(std::calloc(1, sizeof(ParaMap)));

// Loop n on holding registers 40001 + 16 n ..., a constant error of 1000 away from the limits.
void install(int running, uint16_t run_flag) {
  MODBUS_ADDR = FM_ADDR = mram.data();
  set_para_pointers(map);
  for (int n = 0; n < PID_LOOPS; ++n) {
    const auto b = static_cast<uint16_t>(40001 + 16 * n);
    auto r = [b](int i) { return static_cast<uint16_t>(b + i); };
    PID_PARA_ADDR->adr[n] = PIDAdrConfig{b,     r(1), r(2),  r(3),  r(4),  r(5), r(6), r(7), r(8), r(10), r(12),
                                         r(14), static_cast<uint16_t>(n < running), {0, 0, 0}};
    PID_PARA_ADDR->value[n] = PIDConfig{};
    write_reg_n(b, run_flag);
    write_reg_n(r(1), 29000);
    write_reg_n(r(2), 30000);
    write_reg_n(r(4), 30000);
    write_reg_n(r(5), 0);
    write_reg_n(r(6), 65535);
    write_reg_n(r(7), 0);
    write_reg_f(r(8), 1.0f, 0);
    write_reg_f(r(10), 1e5f, 0);
    write_reg_f(r(12), 1.0f, 0);
    write_reg_n(r(14), 1);
  }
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
