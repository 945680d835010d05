// Factory values of the system parameter block and the MAC address file.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "build_config.h"
#include "map/register_image.h"
#include "init/init.h"
#include "platform/paths.h"
#include "platform/trace.h"

namespace {

// Fills the system parameter block with factory values and then lets the MAC address file override
// the two network addresses. sys_para_init runs the steps in the order they need: defaults first,
// so that an address the file lacks falls back to a factory one, then the file, then the register
// image. sys_para_defaults and event_para_init touch only the parameter map, so init.cpp can also
// run them on a scratch map to get factory values.
UsartConfig usart_factory(uint8_t duplex, uint8_t port_type) {
  UsartConfig u{};
  u.station = 1;
  u.protocol = 1;
  u.state = 0;
  u.duplex = duplex;
  u.baud = 9600;
  u.parity = 4;
  u.data_bits = 3;
  u.stop_bits = 0;
  u.port_type = port_type;
  u.time_out = 100;
  u.time_delay = 1;
  return u;
}

NetConfig net_factory(uint8_t mac_last, uint8_t ip_last) {
  NetConfig n{};
  static constexpr uint8_t prefix[5] = {RTU_FACTORY_MAC_PREFIX};
  std::memcpy(n.net_id, prefix, 5);
  n.net_id[5] = mac_last;
  const uint8_t ip[4] = {192, 168, 100, ip_last};
  std::memcpy(n.net_ip, ip, 4);
  n.net_port[0] = 1;  // 500, high byte first
  n.net_port[1] = 244;
  n.station = 1;
  n.protocol = 0;
  return n;
}

constexpr IPConfig kMask = {{255, 255, 255, 0}};
constexpr IPConfig kGateway = {{192, 168, 100, 1}};

// The cast to unsigned char matters because tolower is undefined for a negative char, which a
// damaged file could supply.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Six two-digit hexadecimal groups at positions 0, 3, ..., 15; false if the token is not
// one (the stored address then stays in force).
bool parse_mac(const char* tok, uint8_t out[6]) {
  // Six pairs and five separators make 17 characters. The separators are not compared, and
  // anything after the 17th character is ignored.
  if (std::strlen(tok) < 17) return false;
  uint8_t mac[6];
  for (int g = 0; g < 6; ++g) {
    int hi = hex_digit(tok[3 * g]), lo = hex_digit(tok[3 * g + 1]);
    if (hi < 0 || lo < 0) return false;
    mac[g] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // Copied only once all six groups are good, so a bad last group cannot leave a half-changed
  // address.
  std::memcpy(out, mac, 6);
  return true;
}

}  // namespace

void sys_para_init() {
  sys_para_defaults();
  update_mac_addr();
  clear_register_image();
}

void sys_para_defaults() {
  // Takes the pointer afresh on each call, so the values go to whichever map is set at the time.
  SysPara* s = SYS_PARA_ADDR;
  s->us[0] = usart_factory(1, 1);
  s->us[1] = usart_factory(1, 1);
  s->us[2] = usart_factory(0, 0);
  s->us3 = usart_factory(0, 0);
  s->net[0] = net_factory(0xFE, 75);
  s->net[1] = net_factory(0xFD, 76);
  s->net0_mask = kMask;
  s->net0_gw = kGateway;
  s->net1_mask = kMask;
  s->net1_gw = kGateway;
  s->fc = FcConfig{};
  s->fc.station = 254;
  s->fc.protocol = 1;
  s->fc.state = 1;
  s->fc.baud = 125000;
  s->fc.time_out = 100;
  s->fc.time_delay = 0;
  s->fc.control_module = 0;
}

int update_mac_addr() {
  std::string p = platform::path(MAC_FILE);
  int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    log_msg(LOG_USER | LOG_ERR, "Init open file /etc/init.d/.def_mac.cfg error.\r\n");
    return -1;
  }
  char buf[36] = {0};
  ssize_t n = read(fd, buf, 35);
  close(fd);
  if (n < 0) n = 0;
  buf[n] = '\0';
  char* save = nullptr;
  char* tok[2] = {nullptr, nullptr};
  tok[0] = strtok_r(buf, " \t\r\n", &save);
  if (tok[0]) tok[1] = strtok_r(nullptr, " \t\r\n", &save);
  for (int i = 0; i < 2; ++i) {
    trace(TRACE_MSG, "MAC%d:%s\n", i, tok[i] ? tok[i] : "");
    if (!tok[i] || !parse_mac(tok[i], SYS_PARA_ADDR->net[i].net_id))
      std::fprintf(stderr, "MAC address %d missing or malformed in %s; keeping %02x:%02x:%02x:%02x:%02x:%02x\n", i,
                   MAC_FILE, SYS_PARA_ADDR->net[i].net_id[0], SYS_PARA_ADDR->net[i].net_id[1],
                   SYS_PARA_ADDR->net[i].net_id[2], SYS_PARA_ADDR->net[i].net_id[3],
                   SYS_PARA_ADDR->net[i].net_id[4], SYS_PARA_ADDR->net[i].net_id[5]);
  }
  return 0;
}

void event_para_init() { std::memset(EVENT_PARA_ADDR, 0, sizeof(EventConfig)); }
