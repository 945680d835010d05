// The simulated board's start decision: never in the host's own network namespace.
#include <gtest/gtest.h>

#include "platform/sim/board.h"

namespace {

TEST(SimBoardStart, RefusesOnlyTheHostsNetworkNamespace) {
  struct Case {
    const char *self, *init;
    bool allow, refused;
  } cases[] = {
      {"net:[4026531840]", "net:[4026531840]", false, true},   // started by hand on the host
      {"net:[4026532301]", "net:[4026531840]", false, false},  // a namespace of its own
      {"net:[4026531840]", "net:[4026531840]", true, false},   // explicit override
      {"net:[4026532301]", "", false, false},                  // init's namespace unreadable
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::sim_netns_refused(c.self, c.init, c.allow), c.refused) << c.self << " / " << c.init;
}

}  // namespace
