// Ethernet ports: addresses, netmasks and default routes through the kernel's interface
// requests, source-based policy routing so that each port answers through its own
// gateway, change detection, and the socket helpers of the server tasks.
#include "drivers/net_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "map/shared.h"
#include "map/para_map.h"
#include "platform/trace.h"

NetConfig net0_cfg_old, net1_cfg_old;
IPConfig net0_mask_old, net0_gw_old, net1_mask_old, net1_gw_old;

int fd_set_nonblock(int fd) {
  // The present flags are read first, so that the other ones survive F_SETFL.
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 ? 0 : -1;
}

int fd_set_keepalive(int fd) {
  // A silent peer is dropped after about 60 + 3 * 5 = 75 seconds.
  int on = 1, idle_s = 60, intvl = 5, cnt = 3;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                 setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0 &&
                 setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) == 0 &&
                 setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) == 0
             ? 0
             : -1;
}

// Returns a copy, so the caller's record does not change under it when the main loop refreshes.
// Any p other than 0 means port 1.
NetConfig net_in_force(int p) { return shared_copy_out(p == 0 ? net0_cfg_old : net1_cfg_old); }

uint8_t net_station_in_force(int p) { return ld((p == 0 ? net0_cfg_old : net1_cfg_old).station); }

void net_refresh_in_force(int p) {
  // The records in force are read by the port's network thread while the main loop writes
  // them; the system block is written by the configuration service meanwhile.
  const SysPara* s = SYS_PARA_ADDR;
  // Each record goes through a local copy, because source and destination are both shared with
  // other threads. IsNetCfgChange finds no difference for the port after this, until the system
  // block changes again.
  if (p == 0) {
    shared_copy_in(net0_cfg_old, shared_copy_out(s->net[0]));
    shared_copy_in(net0_mask_old, shared_copy_out(s->net0_mask));
    shared_copy_in(net0_gw_old, shared_copy_out(s->net0_gw));
  } else {
    shared_copy_in(net1_cfg_old, shared_copy_out(s->net[1]));
    shared_copy_in(net1_mask_old, shared_copy_out(s->net1_mask));
    shared_copy_in(net1_gw_old, shared_copy_out(s->net1_gw));
  }
}

int make_net_dev(int n, char* name) {
  if (n < 1 || name == nullptr) return 0;
  std::snprintf(name, 16, "eth%d", n - 1);
  return 1;
}

// net_ip holds the address with its first octet first, which is network byte order already, so the
// four bytes are copied without swapping. sockaddr and sockaddr_in have the same size, so the last
// copy fills out exactly.
static void to_sockaddr(const IPConfig* ip, struct sockaddr* out) {
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  std::memcpy(&sin.sin_addr.s_addr, ip->net_ip, 4);
  std::memcpy(out, &sin, sizeof sin);
}

// One interface request on a socket of its own.
static int if_request(const char* name, const IPConfig* ip, unsigned long req, const char* sock_err,
                      const char* req_err) {
  // No data passes through this socket; it only gives ioctl a descriptor to address the network
  // stack with.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    std::perror(sock_err);
    return -1;
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // The record was zeroed and one byte is held back, so the name stays terminated even when it is
  // cut.
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  to_sockaddr(ip, req == SIOCSIFADDR ? &ifr.ifr_addr : &ifr.ifr_netmask);
  int rc = ioctl(s, req, &ifr);
  if (rc < 0) std::perror(req_err);
  close(s);
  return rc < 0 ? -1 : 1;
}

int config_ip(const char* name, const IPConfig* ip) {
  if (name == nullptr || ip == nullptr) {
    std::fputs("IP net Parameter Error!\r\n", stderr);
    return -1;
  }
  return if_request(name, ip, SIOCSIFADDR, "IP socket error!\r\n", "Ioctl SIOCSIFADDR error!\r\n");
}

int config_mask(const char* name, const IPConfig* mask) {
  if (name == nullptr || mask == nullptr) return -1;
  return if_request(name, mask, SIOCSIFNETMASK, "Mask socket error!\r\n", "Ioctl SIOCSIFNETMASK error!\r\n");
}

// The name is only tested for null. No device is set in the route, so the kernel chooses the
// interface through which the gateway can be reached.
int config_gw(const char* name, const IPConfig* gw, const IPConfig*) {
  if (name == nullptr || gw == nullptr) return -1;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    std::perror("Gw socket error!\r\n");
    return -1;
  }
  struct rtentry rt;
  std::memset(&rt, 0, sizeof rt);
  // Destination and mask of all zeros match every address, which makes this the default route.
  const IPConfig any = {{0, 0, 0, 0}};
  to_sockaddr(&any, &rt.rt_dst);
  to_sockaddr(&any, &rt.rt_genmask);
  to_sockaddr(gw, &rt.rt_gateway);
  rt.rt_flags = RTF_GATEWAY;
  int rc = ioctl(s, SIOCADDRT, &rt);
  if (rc < 0) std::perror("Ioctl SIOCADDRT error!\r\n");
  close(s);
  return rc < 0 ? -1 : 1;
}

namespace {
// Appends formatted texts to the caller's rows of 128 bytes. A full list drops further commands,
// so n never exceeds max, and a text is cut at 127 characters.
struct CmdList {
  char (*out)[128];
  int max;
  int n = 0;
  // The hidden this pointer is argument 1, so the format is argument 2 and its values start at 3.
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    if (n >= max) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(out[n++], 128, fmt, ap);
    va_end(ap);
  }
};
}  // namespace

// Gives 8 commands when both ports share a /24 network and 9 when they do not: four table routes,
// one or two main default routes, two rules and the flush. A smaller max cuts the end of the list,
// which loses the flush and the rules first.
int net_route_commands(const IPConfig* ip0, const IPConfig* gw0, const IPConfig* ip1, const IPConfig* gw1,
                       const char* name0, const char* name1, char out[][128], int max) {
  const uint8_t *a0 = ip0->net_ip, *a1 = ip1->net_ip, *g0 = gw0->net_ip, *g1 = gw1->net_ip;
  const char* route = "ip route add";
  const char* rule = "ip rule add";
  CmdList c{out, max};
  // Table 10 belongs to port 0 and table 20 to port 1. The subnet is the first three address bytes
  // with a fixed /24, whatever netmask is configured, and the precision in %.4s cuts the device
  // name to four characters.
  c.add("%s %d.%d.%d.0/24 dev %.4s src %d.%d.%d.%d table 10", route, a0[0], a0[1], a0[2], name0, a0[0], a0[1],
      a0[2], a0[3]);
  c.add("%s default via %d.%d.%d.%d table 10", route, g0[0], g0[1], g0[2], g0[3]);
  c.add("%s %d.%d.%d.0/24 dev %.4s src %d.%d.%d.%d table 20", route, a1[0], a1[1], a1[2], name1, a1[0], a1[1],
      a1[2], a1[3]);
  c.add("%s default via %d.%d.%d.%d table 20", route, g1[0], g1[1], g1[2], g1[3]);
  // Three equal bytes mean the same /24 network, where a single default route through gateway 0
  // serves both ports; otherwise each port adds its own.
  if (std::memcmp(a0, a1, 3) == 0) {
    c.add("%s default via %d.%d.%d.%d", route, g0[0], g0[1], g0[2], g0[3]);
  } else {
    c.add("route add default gw %d.%d.%d.%d eth0", g0[0], g0[1], g0[2], g0[3]);
    c.add("route add default gw %d.%d.%d.%d eth1", g1[0], g1[1], g1[2], g1[3]);
  }
  // The rules select by source address: a packet sent from port 0's address looks in table 10 and
  // so leaves through gateway 0, and likewise for port 1 with table 20.
  c.add("%s from %d.%d.%d.%d table 10", rule, a0[0], a0[1], a0[2], a0[3]);
  c.add("%s from %d.%d.%d.%d table 20", rule, a1[0], a1[1], a1[2], a1[3]);
  c.add("ip route flush cache");
  return c.n;
}

int config_route(const char* name0, const IPConfig* ip0, const IPConfig* gw0, const char* name1, const IPConfig* ip1,
                 const IPConfig* gw1) {
  // Only numbers and our own interface names go into these commands.
  char cmds[10][128];
  // Ten rows hold the longest list, which has nine commands.
  int n = net_route_commands(ip0, gw0, ip1, gw1, name0, name1, cmds, 10);
  for (int i = 0; i < n; ++i) {
    ignore_result(std::system(cmds[i]));  // "File exists" and the like are expected
  }
  return 1;
}

// Several bits can be set at once: a new address together with a new gateway gives 0x1 | 0x4 =
// 0x5. A changed station byte sets no bit, and a p other than 0 or 1 gives 0.
uint16_t IsNetCfgChange(int p) {
  if (p != 0 && p != 1) return 0;
  const SysPara* s = SYS_PARA_ADDR;
  // The configured records are copied out first because the configuration service may write them
  // meanwhile, while those in force are compared in place.
  const NetConfig now = shared_copy_out(s->net[p]);
  const NetConfig& old = p == 0 ? net0_cfg_old : net1_cfg_old;
  const IPConfig mask = shared_copy_out(p == 0 ? s->net0_mask : s->net1_mask);
  const IPConfig gw = shared_copy_out(p == 0 ? s->net0_gw : s->net1_gw);
  const IPConfig& mask_old = p == 0 ? net0_mask_old : net1_mask_old;
  const IPConfig& gw_old = p == 0 ? net0_gw_old : net1_gw_old;
  uint16_t bits = 0;
  if (std::memcmp(now.net_ip, old.net_ip, 4) != 0) bits |= 0x1;
  if (std::memcmp(mask.net_ip, mask_old.net_ip, 4) != 0) bits |= 0x2;
  if (std::memcmp(gw.net_ip, gw_old.net_ip, 4) != 0) bits |= 0x4;
  if (std::memcmp(now.net_port, old.net_port, 2) != 0) bits |= 0x8;
  return bits;
}

// Applies the configured records of port p to its interface. The settings in force are not updated
// here, so IsNetCfgChange keeps reporting the change until net_refresh_in_force has run.
void ChangeNetConfig(int p) {
  if (p != 0 && p != 1) return;
  char name[2][16];
  make_net_dev(1, name[0]);
  make_net_dev(2, name[1]);
  SysPara* s = SYS_PARA_ADDR;
  // Both addresses are fetched although one port changes, because config_route builds the tables
  // of both.
  IPConfig ip[2];
  std::memcpy(ip[0].net_ip, s->net[0].net_ip, 4);
  std::memcpy(ip[1].net_ip, s->net[1].net_ip, 4);
  // The netmask has to follow the address, since Linux sets a default mask when it assigns an
  // address. If the address is refused, gateway and netmask are left alone.
  if (config_ip(name[p], &ip[p]) == 1) {
    config_gw(name[p], p == 0 ? &s->net0_gw : &s->net1_gw, &ip[p]);
    config_mask(name[p], p == 0 ? &s->net0_mask : &s->net1_mask);
  }
  // With both flags up, port 0 goes first and routing is rebuilt once, with port 1.
  bool f0 = ld(*sys_para_net0_lab) != 0, f1 = ld(*sys_para_net1_lab) != 0;
  // True when exactly one flag is up. With both up the port 0 call skips the rebuild, and port 1's
  // call does it once only its own flag is left.
  if (f0 != f1) config_route(name[0], &ip[0], &s->net0_gw, name[1], &ip[1], &s->net1_gw);
}

void read_net_ip(int p, IPConfig* out) {
  if ((p != 0 && p != 1) || out == nullptr) return;
  // Loaded byte by byte from the shared block; for a bad port number out keeps its old contents.
  for (int i = 0; i < 4; ++i) out->net_ip[i] = ld(SYS_PARA_ADDR->net[p].net_ip[i]);
}

int create_socket(const struct sockaddr_in* addr) {
  // Close-on-exec keeps the descriptor out of the shells that config_route starts through
  // std::system; an inherited copy could hold the port after this process closes its own.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::fprintf(stderr, "TCP/IP : listen_function : invalid socket\r\n");
    return -1;
  }
  int on = 1;
  // Address reuse lets a restarted server bind while old connections are still in TIME_WAIT. A
  // failure here is only reported, and bind is tried all the same.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) std::perror("TCP/IP : SO_REUSEADDR");
  if (bind(s, reinterpret_cast<const struct sockaddr*>(addr), sizeof *addr) < 0) {
    std::fprintf(stderr, "TCP/IP : listen_function : bind error\r\n");
    close(s);
    return -1;
  }
  return s;
}

int create_udp_socket(const struct sockaddr_in* addr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::fprintf(stderr, "UDP: invalid socket\r\n");
    return -1;
  }
  // Address reuse is not set here, so bind fails while another UDP socket holds the same address
  // and port.
  if (bind(s, reinterpret_cast<const struct sockaddr*>(addr), sizeof *addr) < 0) {
    std::fprintf(stderr, "UDP: bind error.\r\n");
    close(s);
    return -1;
  }
  return s;
}
