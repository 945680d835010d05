// The 8 digital inputs, active low, copied to discrete inputs 10001-10008 every pass.
#include "map/register_image.h"
#include "drivers/io_driver.h"

namespace {

const DiDefine Di_Define[8] = {{{129, 20}, 10001}, {{129, 94}, 10002}, {{129, 48}, 10003}, {{129, 4}, 10004},
                               {{129, 76}, 10005}, {{129, 75}, 10006}, {{129, 79}, 10007}, {{129, 70}, 10008}};

}  // namespace

void di_init() {
  for (const auto& d : Di_Define) io_config(Io_Portfd, d.pio);
}

void di_input() {
  for (const auto& d : Di_Define) write_state(d.reg_adr, io_read(Io_Portfd, d.pio) ? 0 : 1, 1);
}
