// Link frame parser: raw bytes, both alone and through a whole outstation channel.
#include <cstddef>
#include <cstdint>

#include "link.h"
#include "sim_master.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dnp::LinkFrame f;
  size_t off = 0;
  while (off < size) {
    auto r = dnp::link_parse(data + off, size - off, f);
    if (r.kind == dnp::LinkParse::More) break;
    if (r.used == 0 || r.used > size - off) __builtin_trap();
    off += r.used;
  }
  static sim::Stack st;
  sim::close_stack(st);
  auto cfg = sim::test_session();
  cfg.unsolAllowed = size && (data[0] & 1);
  cfg.linkStatusPeriod = 20;
  DNPLINK_CONFIG lk;
  dnpchnl_initConfig(nullptr, nullptr, &lk, nullptr);
  lk.confirmMode = size && (data[0] & 2) ? DNPDEFS_LINKCNFM_ALWAYS : DNPDEFS_LINKCNFM_NEVER;
  lk.confirmTimeout = 30;
  st = sim::open_stack({cfg}, &lk, 20);
  // The carrier drops and comes back between the two halves of the input.
  size_t half = size / 2;
  sim::target().rx.assign(data, data + half);
  sim::run(st.appl, 50);
  sim::carrier(false);
  sim::run(st.appl, 10);
  sim::carrier(true);
  sim::target().rx.assign(data + half, data + size);
  sim::run(st.appl, 100);
  return 0;
}
