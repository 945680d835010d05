// The 4 digital outputs, active low, driven from coils 1-4 every pass.
#include "map/register_image.h"
#include "drivers/io_driver.h"

namespace {

const DoDefine Do_Define[4] = {{{2, 84}, 1}, {{2, 29}, 2}, {{2, 68}, 3}, {{2, 44}, 4}};

}  // namespace

void do_init() {
  for (const auto& d : Do_Define) io_config(Io_Portfd, d.pio);
}

void do_output() {
  for (const auto& d : Do_Define) io_write(Io_Portfd, d.pio, read_coil(d.reg_adr, 1) ? 0 : 1);
}
