// rtuctl dnp get|set: the DNP3 channel, sessions, point lists and mapping table as JSON.
#pragma once
#include <string>
#include <vector>

#include "proto.h"

namespace rtuctl {

// {"channel": {...}, "sessions": [configured sessions with their point lists],
//  "mapping": [entries in use]}; register addresses as Modbus numbers.
ordered_json dnp_get(Device& d);
// Applies the parts given in the same form (a session's families given replace their lists,
// entries and sessions are named by "entry" and "session"), saves the changed blocks; the
// device takes them without a restart. Every value is judged by the firmware's description
// before the device is asked anything, the records as they would be stored before anything
// is written. Messages name sessions and entries as the assignments do ("session.0",
// "map.3") with paths, else as the file does ("sessions.0", "mapping.3"). Adds to what the
// fields that changed ("session.0.master_station: 65535 -> 1 (applies now ...)").
void dnp_set(Device& d, const ordered_json& j, bool paths = false, std::vector<std::string>* what = nullptr);
// "channel.port=1", "session.0.master_station=1", "session.0.points.binary_inputs=0,1",
// "map.3.modbus_reg=40001" as the same JSON.
ordered_json dnp_assignments(const std::vector<std::string>& assignments);

}  // namespace rtuctl
