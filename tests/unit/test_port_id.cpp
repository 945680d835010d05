// The port identity: every code of each numbering decodes to its port or to none, and
// every port encodes to its code or to that numbering's none.
#include <gtest/gtest.h>

#include "common/module.h"
#include "common/module_queue.h"
#include "map/port_id.h"

namespace {

// Each port of the board (and none) with its code in every numbering; 0 or -1 where it
// has none.
struct Row {
  PortId port;
  int serial_no;
  int eth_no;
  int code;
  int module_type;
  int slot;
};
constexpr Row kPorts[] = {
    {PortId::serial(1), 1, -1, 3, 160, 0},   {PortId::serial(2), 2, -1, 4, 161, 1},
    {PortId::serial(3), 3, -1, 5, 162, 2},   {PortId::serial(4), 4, -1, 0, 0, -1},
    {PortId::ethernet(0), 0, 0, 1, 0, 5},    {PortId::ethernet(1), 0, 1, 2, 0, 6},
    {PortId::can(), 0, -1, 0, 144, 7},       {PortId{}, 0, -1, 0, 0, -1},
};

// The port that a numbering's code names by the table; none for the numbering's "none".
PortId named(int Row::*field, int code, int none) {
  if (code == none) return {};
  for (const Row& r : kPorts)
    if (r.*field == code) return r.port;
  return {};
}

// The module and queue code of the firmware name the same ports.
static_assert(port_of_module_type(MODULE_SERIAL1) == PortId::serial(1));
static_assert(port_of_module_type(MODULE_SERIAL1 + 2) == PortId::serial(3));
static_assert(port_of_module_type(MODULE_CAN) == PortId::can() && module_type_of(PortId::can()) == MODULE_CAN);
static_assert(port_of_module_type(MODULE_CAN_EXTRA) == PortId::can());
static_assert(!port_of_module_type(MODULE_TRIGGER).valid() && !port_of_module_type(MODULE_PASS_THROUGH).valid());
static_assert(queue_slot(PortId::can()) == CAN_QUEUE && !port_of_queue_slot(MODULE_QUEUES - 1).valid());

TEST(PortId, EachPortHasItsCodesAndTheyNameIt) {
  for (const Row& r : kPorts) {
    SCOPED_TRACE(testing::Message() << "kind " << int(r.port.kind) << " index " << int(r.port.index));
    EXPECT_EQ(r.port.valid(), r.port.kind != PortKind::None);
    EXPECT_EQ(r.port.serial_no(), r.serial_no);
    EXPECT_EQ(r.port.eth_no(), r.eth_no);
    EXPECT_EQ(port_code(r.port), r.code);
    EXPECT_EQ(module_type_of(r.port), r.module_type);
    EXPECT_EQ(queue_slot(r.port), r.slot);
    if (r.code) {
      EXPECT_EQ(port_of_code(r.code), r.port);
    }
    if (r.module_type) {
      EXPECT_EQ(port_of_module_type(r.module_type), r.port);
    }
    if (r.slot >= 0) {
      EXPECT_EQ(port_of_queue_slot(r.slot), r.port);
    }
  }
}

TEST(PortId, EveryCodeNamesItsPortOrNone) {
  for (int c = 0; c <= 255; ++c) {
    EXPECT_EQ(port_of_code(c), named(&Row::code, c, 0)) << "port code " << c;
    // The extra table's CAN type is the one type that is not the port's own.
    const PortId by_type = c == 184 ? PortId::can() : named(&Row::module_type, c, 0);
    EXPECT_EQ(port_of_module_type(c), by_type) << "module type " << c;
  }
  for (int s = -2; s <= MODULE_QUEUES + 1; ++s)
    EXPECT_EQ(port_of_queue_slot(s), named(&Row::slot, s, -1)) << "queue slot " << s;
  for (int n = -1; n <= SERIAL_PORTS + 1; ++n)
    EXPECT_EQ(PortId::serial(n), named(&Row::serial_no, n, 0)) << "serial port " << n;
  for (int n = -2; n <= ETH_PORTS; ++n)
    EXPECT_EQ(PortId::ethernet(n), named(&Row::eth_no, n, -1)) << "Ethernet port " << n;
}

}  // namespace
