// Change detection and the policy-routing commands of the Ethernet ports.
#include <cstring>
#include <string>
#include <vector>

#include "drivers/net_driver.h"
#include "fixture.h"

namespace {

IPConfig ip(int a, int b, int c, int d) {
  return IPConfig{{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                   static_cast<uint8_t>(d)}};
}

std::vector<std::string> commands(IPConfig a0, IPConfig g0, IPConfig a1, IPConfig g1) {
  char out[10][128];
  // The last argument is the number of rows in out, which bounds how many commands can be written.
  // The first n rows then become strings, so each must end in a zero byte.
  int n = net_route_commands(&a0, &g0, &a1, &g1, "eth0", "eth1", out, 10);
  return {out, out + n};
}

// Each port has its own routing table, 10 or 20, chosen by source address, so traffic leaves by
// the port whose address it carries. The main table needs just one default route when both ports
// share a subnet.
TEST(NetRoute, OneSubnetGetsOneMainDefaultRoute) {
  auto c = commands(ip(192, 168, 100, 75), ip(192, 168, 100, 1), ip(192, 168, 100, 76), ip(192, 168, 100, 1));
  std::vector<std::string> want = {
      "ip route add 192.168.100.0/24 dev eth0 src 192.168.100.75 table 10",
      "ip route add default via 192.168.100.1 table 10",
      "ip route add 192.168.100.0/24 dev eth1 src 192.168.100.76 table 20",
      "ip route add default via 192.168.100.1 table 20",
      "ip route add default via 192.168.100.1",
      "ip rule add from 192.168.100.75 table 10",
      "ip rule add from 192.168.100.76 table 20",
      "ip route flush cache"};
  EXPECT_EQ(c, want);
}

TEST(NetRoute, TwoSubnetsGetADefaultRouteEach) {
  auto c = commands(ip(10, 0, 1, 5), ip(10, 0, 1, 1), ip(172, 16, 9, 5), ip(172, 16, 9, 254));
  // One more than the eight commands of a shared subnet, as there are two main default routes.
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0], "ip route add 10.0.1.0/24 dev eth0 src 10.0.1.5 table 10");
  EXPECT_EQ(c[4], "route add default gw 10.0.1.1 eth0");
  EXPECT_EQ(c[5], "route add default gw 172.16.9.254 eth1");
}

class NetChange : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    SYS_PARA_ADDR->net[0].net_ip[0] = 192;
    SYS_PARA_ADDR->net[0].net_port[1] = 244;
    // Takes the present settings as those in force. It must follow the writes above, or they would
    // count as changes.
    net_refresh_in_force(0);
    net_refresh_in_force(1);
  }
};

TEST_F(NetChange, BitsPerChangedSetting) {
  EXPECT_EQ(IsNetCfgChange(0), 0);
  SYS_PARA_ADDR->net[0].station = 9;  // not compared
  SYS_PARA_ADDR->net[0].protocol = 3;
  SYS_PARA_ADDR->net[0].net_id[0] = 1;
  EXPECT_EQ(IsNetCfgChange(0), 0);
  SYS_PARA_ADDR->net[0].net_port[0] = 2;
  EXPECT_EQ(IsNetCfgChange(0), 0x8);
  SYS_PARA_ADDR->net0_gw.net_ip[3] = 254;
  SYS_PARA_ADDR->net0_mask.net_ip[1] = 255;
  SYS_PARA_ADDR->net[0].net_ip[3] = 80;
  // Changes add up, as nothing refreshes the settings in force in between: 0x8 for the port stays
  // set, and gateway, mask and address bring the other three bits.
  EXPECT_EQ(IsNetCfgChange(0), 0xF);
  EXPECT_EQ(IsNetCfgChange(1), 0);
  EXPECT_EQ(IsNetCfgChange(2), 0);
}

TEST(NetDev, Names) {
  char name[16];
  // Ports count from 1 here, unlike in IsNetCfgChange, so 2 gives eth1 and 0 is refused.
  EXPECT_EQ(make_net_dev(2, name), 1);
  EXPECT_STREQ(name, "eth1");
  EXPECT_EQ(make_net_dev(0, name), 0);
  EXPECT_EQ(make_net_dev(1, nullptr), 0);
}

}  // namespace
