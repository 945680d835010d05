// The POSIX timers of the firmware: expiries run the callback with its value, one after
// another, in a thread other than the caller's; closing stops them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/timer.h"

namespace {

std::atomic<int> calls{0};
std::atomic<int> last_value{0};
std::atomic<bool> other_thread{false};
std::thread::id caller;

void tick(union sigval v) {
  last_value = v.sival_int;
  other_thread = std::this_thread::get_id() != caller;
  ++calls;
}

bool wait_calls(int n) {
  for (int i = 0; i < 500 && calls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return calls >= n;
}

TEST(Timer, PeriodicExpiriesRunTheCallbackUntilClosed) {
  caller = std::this_thread::get_id();
  calls = 0;
  timer_t t;
  ASSERT_EQ(create_timer(tick, 42, &t), 0);
  ASSERT_EQ(init_timer(t, 20, 1), 1);
  ASSERT_TRUE(wait_calls(3));
  EXPECT_EQ(last_value, 42);
  EXPECT_TRUE(other_thread);
  close_timer(t);
  int after = calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, after);
}

TEST(Timer, TimersCanBeMadeAgainAfterClosing) {
  for (int i = 0; i < 8; ++i) {
    timer_t t;
    ASSERT_EQ(create_timer(tick, i, &t), 0);
    close_timer(t);
  }
  EXPECT_EQ(create_timer(nullptr, 0, nullptr), -1);
}

}  // namespace
