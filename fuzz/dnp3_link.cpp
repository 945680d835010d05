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
  st = sim::open_stack({cfg}, nullptr, 20);
  sim::target().rx.assign(data, data + size);
  sim::run(st.appl, 50);
  return 0;
}
