// Extension I/O module tables.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"



void clear_all_module();
void clear_all_module_err();
void clear_all_extra_module();
void clear_all_extra_module_err();
