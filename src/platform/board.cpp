// Wires the board together: the only place that chooses between the Linux board and the
// simulated board.
#include "platform/board.h"

#include <cstdlib>
#include <cstring>

#include "platform/linux/board.h"
#ifndef RTU_NO_SIM_BOARD
#include "platform/sim/board.h"
#endif

namespace platform {

static Board* override_board = nullptr;

Board& board() {
  if (override_board) return *override_board;
  static Board* chosen = []() -> Board* {
#ifndef RTU_NO_SIM_BOARD
    const char* b = std::getenv("RTU_BOARD");
    if (b && std::strcmp(b, "sim") == 0) return new SimBoard();
#endif
    return new LinuxBoard();
  }();
  return *chosen;
}

void set_board(Board* b) { override_board = b; }

time_t clock_now() {
  struct timespec ts;
  if (board().clock_get(&ts) != 0) return time(nullptr);
  return ts.tv_sec;
}

}  // namespace platform
