// Time per response of the outstation in-process: the request frames are in the target's
// receive queue, the measured part is input processing up to the queued response frames.
#include <benchmark/benchmark.h>

#include "sim_master.h"

namespace {

struct Rig {
  sim::Stack st;
  sim::Master m;
  sim::Bytes request;  // encoded frames of one request

  Rig(uint16_t pointsPerFamily, uint32_t binScan) {
    auto cfg = sim::test_session();
    cfg.binaryInputScanPeriod = binScan;
    const uint8_t class0[] = {1, 10, 20, 30, 40};
    std::copy(std::begin(class0), std::end(class0), cfg.class0Groups);
    cfg.class0GroupCount = 5;
    st = sim::open_stack({cfg}, nullptr, pointsPerFamily);
    sim::run(st.appl, 10);
    m.receive();
  }
  ~Rig() { sim::close_stack(st); }
  // Encodes a request once, through the master, without sending it.
  sim::Bytes frames(uint8_t fc, const sim::Bytes& objs) {
    sim::target().rx.clear();
    m.request(fc, objs);
    sim::Bytes b(sim::target().rx.begin(), sim::target().rx.end());
    sim::target().rx.clear();
    return b;
  }
  size_t respond(const sim::Bytes& req) {
    sim::target().rx.assign(req.begin(), req.end());
    dnpappl_checkForInput(st.appl);
    size_t n = 0;
    for (auto& f : sim::target().tx) n += f.size();
    sim::target().tx.clear();
    return n;
  }
};

// 40 points in each of binary inputs and outputs, counters, analog inputs and outputs.
void BM_IntegrityPoll200(benchmark::State& state) {
  Rig rig(40, 0);
  sim::Bytes req = rig.frames(1, sim::hdr_all(60, 1));
  size_t bytes = 0;
  for (auto _ : state) bytes += rig.respond(req);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["frame_bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_IntegrityPoll200);

void BM_EventPoll100(benchmark::State& state) {
  Rig rig(100, 10);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& b : sim::db(0).bi) b.value = !b.value;
    sim::run(rig.st.appl, 10);
    sim::target().tx.clear();
    sim::Bytes req = rig.frames(1, sim::hdr_all(60, 2));
    uint8_t seq = uint8_t((rig.m.appSeq - 1) & 0x0F);
    sim::Bytes con;
    sim::target().rx.clear();
    rig.m.confirm(seq, false);
    con.assign(sim::target().rx.begin(), sim::target().rx.end());
    state.ResumeTiming();
    bytes += rig.respond(req);
    rig.respond(con);
  }
  state.counters["frame_bytes"] = double(bytes) / double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations()) * 100);
}
BENCHMARK(BM_EventPoll100);

}  // namespace

BENCHMARK_MAIN();
