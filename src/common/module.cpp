// Extension module tables: the initialisers of the module table and the extra table.
#include "common/module.h"

#include "map/para_map.h"

static void set_all_types(IOMConfig* table, uint8_t type) {
  for (int i = 0; i < IOM_TABLE_ENTRIES; ++i) table[i].module_type = type;
}

static void clear_outcomes(IOMConfig* table) {
  for (int i = 0; i < IOM_TABLE_ENTRIES; ++i) {
    table[i].err_count = 0;
    table[i].state = 0;
  }
}

void clear_all_module() { set_all_types(IOM_PARA_ADDR, MODULE_END); }
void clear_all_module_err() { clear_outcomes(IOM_PARA_ADDR); }
void clear_all_extra_module() { set_all_types(IOM_EXTRA_PARA_ADDR, MODULE_END); }
void clear_all_extra_module_err() { clear_outcomes(IOM_EXTRA_PARA_ADDR); }
