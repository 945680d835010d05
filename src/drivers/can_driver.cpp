// The CAN interface and its frames, through the board's CAN socket (a raw SocketCAN
// socket on the board, the datagram bus of the simulated board).
#include "drivers/can_driver.h"

#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "map/para_map.h"
#include "map/shared.h"
#include "platform/trace.h"

namespace {

// "can0" in any case: four characters, "can", channel 0.
const char* bad_name(const char* name, const char* len_err, const char* name_err, const char* id_err) {
  // The length is tested first, so that name[3] can be read below: "can10" stops here, while
  // "can1" gets as far as id_err.
  if (!name || std::strlen(name) != 4) return len_err;
  if (strncasecmp(name, "can", 3) != 0) return name_err;
  if (name[3] != '0') return id_err;
  return nullptr;
}

// std::system gives 0 only when the shell ran and the command exited with 0, so a shell that could
// not start counts as a failure too.
int run_ip(const char* cmd, const char* err) {
  int rc = std::system(cmd);
  if (rc == 0) return 1;
  trace(TRACE_MSG, "%s", err);
  return 0;
}

}  // namespace

int make_can_dev(int n, char* name) {
  if (n <= 0 || !name) return 0;
  std::snprintf(name, 16, "can%d", n - 1);
  return 1;
}

int fc_open(const char* name, const FcConfig* cfg) {
  if (const char* e = bad_name(name, "can: open dev name len err\n", "can: open dev name err\n", "can: open id err\n")) {
    trace(TRACE_MSG, "%s", e);
    return 0;
  }
  char cmd[96];
  // The ip tool is looked up in the working directory. The name has passed bad_name, so only a
  // spelling of can0 gets into the shell text.
  std::snprintf(cmd, sizeof cmd, "./ip link set %s up type can bitrate %u", name,
                static_cast<unsigned>(cfg ? cfg->baud : 0));
  return run_ip(cmd, "can: open system err\n");
}

int fc_close(const char* name) {
  if (const char* e =
          bad_name(name, "can: close dev name len err\n", "can: close dev name err\n", "can: close id err\n")) {
    trace(TRACE_MSG, "%s", e);
    return 0;
  }
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "./ip link set %s down", name);
  return run_ip(cmd, "can: close system err\n");
}

int fc_get_config(int h, FcConfig* out) {
  // The handle is tested for its sign alone; the settings come from the shared block, whose
  // pointer must be set first.
  if (h < 0 || !out || !SYS_PARA_ADDR) return -1;
  *out = shared_copy_out(SYS_PARA_ADDR->fc);
  return 1;
}

int fc_set_config(int h, const FcConfig* in) {
  if (h < 0 || !in || !SYS_PARA_ADDR) return -1;
  shared_copy_in(SYS_PARA_ADDR->fc, *in);
  return 1;
}

int create_can_socket(int n) {
  char name[16];
  if (!make_can_dev(n, name)) return -1;
  return platform::board().can_open(name);
}

namespace {
// The identifiers the modules answer on, each matched exactly.
const platform::CanFilter kAnswers[3] = {{0x0FE, 0x7FF}, {0x2FE, 0x7FF}, {0x4FE, 0x7FF}};
}  // namespace

int add_filter(int fd) { return platform::board().can_filter(fd, kAnswers, 3, 0); }

int add_err_filter(int fd) {
  // 0x04 selects controller problems and 0x40 bus-off, two SocketCAN error classes; fc_read_frame
  // reports such frames as -2.
  constexpr uint32_t kCtrlAndBusOff = 0x44;
  return platform::board().can_filter(fd, kAnswers, 3, kCtrlAndBusOff);
}

int fc_write_frame(int fd, uint32_t id, bool remote, const uint8_t* data, int len) {
  if (fd <= 0) return -1;
  if (len < 0 || len > 8) {
    std::fputs("FC_CAN: frame buffer len err\n", stderr);
    return -1;
  }
  platform::CanFrame f{};
  f.can_id = (id & 0x7FF) | (remote ? platform::CAN_RTR : 0);
  f.can_dlc = static_cast<uint8_t>(len);
  if (len) std::memcpy(f.data, data, len);
  for (;;) {
    int w = platform::board().can_write(fd, f);
    if (w > 0) return w;
    int err = errno;
    trace(TRACE_FRAME, "write id(%x) dlc[%d] err %d\n", f.can_id, len, err);
    if (err == EINTR) {
      poll(nullptr, 0, 500);
      continue;
    }
    if (err == ENOBUFS || err == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 1000);
    }
    return -1;
  }
}

int fc_read_frame(int fd, uint32_t* id, uint8_t* buf, int cap) {
  platform::CanFrame f;
  if (platform::board().can_read(fd, &f) < 0) return -1;
  if (f.can_id & platform::CAN_ERR) return -2;
  int len = f.can_dlc;
  if (len > cap) {
    trace(TRACE_FRAME, "FC_CAN: read frame len>8 err\n");
    len = cap;
  }
  if (len > 8) len = 8;
  std::memcpy(buf, f.data, len);
  *id = f.can_id & 0x7FF;
  return len;
}
