// The DNP3 task's mailbox: what other threads tell the task that owns the stack. Each
// message asks the task to read stored settings again; the task wakes on the mailbox's
// descriptor beside the receive ring's and handles every waiting message before it drives
// the stack. Any thread may post, the DNP3 task alone takes.
#pragma once
#include <cstdint>

#include "platform/mailbox.h"

enum class SdnpMsg : uint8_t {
  ChannelReplaced,   // the channel and session blocks were saved: re-configure
  IdentityReplaced,  // identity and credentials were saved: refresh the device attributes
  CarrierChanged,    // the channel's port choice or a serial carrier changed: look again
};

using SdnpMailbox = platform::Mailbox<SdnpMsg, 16>;
SdnpMailbox& sdnp_mailbox();

// Posts kind to the DNP3 task; 0, or -1 when the mailbox is full (reported on standard error).
int sdnp_post(SdnpMsg kind);
