#include "dnp/sdnp_mailbox.h"

#include <atomic>
#include <cstdio>

SdnpMailbox& sdnp_mailbox() {
  static SdnpMailbox box;
  return box;
}

int sdnp_post(SdnpMsg kind) {
  // Reported once per spell of refusals: a task that stopped taking would flood the log.
  static std::atomic<bool> refusing{false};
  if (sdnp_mailbox().post(kind)) {
    refusing.store(false, std::memory_order_relaxed);
    return 0;
  }
  if (!refusing.exchange(true, std::memory_order_relaxed))
    std::fprintf(stderr, "DNP3 task mailbox full: message %d lost\n", static_cast<int>(kind));
  return -1;
}
