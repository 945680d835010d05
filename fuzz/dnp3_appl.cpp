// Application requests behind a full outstation: the input is one request fragment,
// followed by confirms so that multi-fragment responses and events run their course.
#include <cstddef>
#include <cstdint>

#include "sim_master.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > DNP_FRAGMENT_SIZE) return 0;
  static sim::Stack st;
  sim::close_stack(st);
  auto cfg = sim::test_session();
  cfg.unsolAllowed = (data[0] & 0x20) != 0;
  cfg.binaryInputScanPeriod = cfg.analogInputScanPeriod = cfg.binaryCounterScanPeriod = 20;
  cfg.frozenCounterScanPeriod = cfg.stringScanPeriod = 20;
  cfg.obj01DefaultVariation = 0;  // per point, from the database
  st = sim::open_stack({cfg}, nullptr, 300);
  sim::Master m;
  sim::run(st.appl, 10);
  m.receive();
  sim::db(0).bi[1].value = !sim::db(0).bi[1].value;
  sim::db(0).ai[2].value = 5000;
  sim::db(0).ci[3].value = 9;
  sim::db(0).str[0].value = "changed";
  sim::run(st.appl, 30);
  sim::Bytes frag(data, data + size);
  frag[0] = uint8_t(frag[0] | 0xC0);
  m.sendFragment(frag);
  for (int i = 0; i < 8; ++i) {
    sim::run(st.appl, 10);
    auto r = m.receive();
    if (r.empty()) break;
    for (auto& f : r)
      if (f.con()) m.confirm(f.seq(), f.uns());
  }
  return 0;
}
