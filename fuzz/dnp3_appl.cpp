// Application requests behind a full outstation: the input is one request fragment,
// followed by confirms so that multi-fragment responses and events run their course.
// Each input opens a fresh stack, so its cost is the database it scans and answers from:
// 40 points per type keep that small; a 249-byte response fragment (bit 0x08 of the first
// byte) still makes multi-fragment responses of it, and counter event buffers of 30 still
// overflow on a freeze. Bits 0x06 together give the 300 points a device profile too large
// for its buffer needs.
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
  cfg.binaryCounterMaxEvents = cfg.frozenCounterMaxEvents = 30;
  DNPCHNL_CONFIG chnl;
  dnpchnl_initConfig(&chnl, nullptr, nullptr, nullptr);
  if (data[0] & 0x08) chnl.txFragmentSize = 249;
  st = sim::open_stack({cfg}, nullptr, (data[0] & 0x06) == 0x06 ? 300 : 40, &chnl);
  sim::Master m;
  sim::run(st.appl, 10);
  m.receive();
  sim::db(0).bi[1].value = !sim::db(0).bi[1].value;
  sim::db(0).ai[2].value = 5000;
  sim::db(0).ci[3].value = 9;
  sim::db(0).str[0].value = "changed";
  sim::run(st.appl, 30);
  if (data[0] & 0x40) {
    // A file or the device profile open for reading, so that group 70 reads have data.
    std::string name = data[0] & 0x01 ? "V:/dnpDPCfg.xml" : "dnp/a.txt";
    sim::files().files = {{"dnp/a.txt", std::string(3000, 'a')}, {"dnp/b.txt", "b"}};
    sim::Bytes o(26, 0);
    o[0] = 26;
    o[2] = uint8_t(name.size());
    o[20] = 1;
    o[22] = 200;
    o.insert(o.end(), name.begin(), name.end());
    sim::Bytes req{70, 3, 0x5B, 1, uint8_t(o.size()), 0};
    req.insert(req.end(), o.begin(), o.end());
    m.request(25, req);
    sim::run(st.appl, 10);
    m.receive();
  }
  sim::Bytes frag(data, data + size);
  frag[0] = uint8_t(frag[0] | 0xC0);
  m.sendFragment(frag);
  for (int i = 0; i < 8; ++i) {
    if (i == 1 && (data[0] & 0x10)) {
      // the master reconnects in the middle of the exchange
      sim::carrier(false);
      sim::carrier(true);
    }
    sim::run(st.appl, 10);
    auto r = m.receive();
    if (r.empty()) break;
    for (auto& f : r)
      if (f.con()) m.confirm(f.seq(), f.uns());
  }
  return 0;
}
