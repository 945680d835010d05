// Which module-table entries are polled, and the names rtuctl shows for the module types.
#include <gtest/gtest.h>

#include <cstring>

#include "map/record_desc.h"

namespace {

struct PolledRow {
  uint8_t type;
  bool main_table, extra_table;
};
constexpr PolledRow kPolled[] = {
    {160, true, true}, {161, true, true},  {162, true, true},  {144, true, true}, {184, false, true},
    {16, false, true}, {0, false, true},   {163, false, true}, {255, false, false},
};

TEST(RecordDesc, MainTablePollsItsSerialAndCanTypesTheExtraTableEveryEntryBeforeItsEnd) {
  for (const PolledRow& r : kPolled) {
    IOMConfig e{};
    e.module_type = r.type;
    EXPECT_EQ(module_entry_polled(e, false), r.main_table) << int(r.type);
    EXPECT_EQ(module_entry_polled(e, true), r.extra_table) << int(r.type);
  }
}

TEST(RecordDesc, ModuleTypeNames) {
  const FieldDesc* type = nullptr;
  for (const FieldDesc& f : IOM_DESC.fields)
    if (std::strcmp(f.name, "module_type") == 0) type = &f;
  ASSERT_NE(type, nullptr);
  struct Named {
    uint32_t value;
    const char* name;
  };
  constexpr Named kWant[] = {{16, "trigger"},  {144, "can"},       {160, "serial1"}, {161, "serial2"},
                             {162, "serial3"}, {184, "can-extra"}, {255, "end"}};
  ASSERT_EQ(type->names.size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    EXPECT_EQ(type->names[i].value, kWant[i].value);
    EXPECT_STREQ(type->names[i].name, kWant[i].name);
  }
}

}  // namespace
