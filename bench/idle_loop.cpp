// The yardstick for rtud's idle CPU: nothing but the main loop's 10 ms wait on an empty
// descriptor set, for ever.
#include <sys/select.h>

int main() {
  for (;;) {
    struct timeval tv = {0, 10000};
    select(0, nullptr, nullptr, nullptr, &tv);
  }
}
