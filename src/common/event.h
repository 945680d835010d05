// Time event settings (the event area of the parameter map).
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"

void event_para_init();
