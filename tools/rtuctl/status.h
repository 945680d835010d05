// rtuctl status: one view of the running device from its identity, its system information,
// its module tables and its status block (map/status_block.h), as JSON and as text.
#pragma once
#include <string>

#include "proto.h"

namespace rtuctl {

ordered_json status_get(Device& d);
std::string status_text(const ordered_json& status);
// Adds to each entry of a modules_get list its health from the status block: failures since
// start, the last good poll, or why it was never polled. Without a status block (older
// firmware) the list is left as it is.
ordered_json modules_with_health(Device& d, ordered_json list);

}  // namespace rtuctl
