// rtuctl status: one view of the running device from its identity, its system information,
// its module tables and its status block (map/status_block.h), as JSON and as text.
#pragma once
#include <string>

#include "proto.h"

namespace rtuctl {

ordered_json status_get(Device& d);
std::string status_text(const ordered_json& status);
// modules_get with each entry's health from the status block (failures since start, the
// last good poll, or why it was never polled), from one read of the table. Without a status
// block (older firmware) the entries have no health.
ordered_json modules_with_health(Device& d);

}  // namespace rtuctl
