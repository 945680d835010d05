// Writes link frames as TCP segments between a master (10.0.0.1) and the outstation
// (10.0.0.2:20000) in a raw-IP pcap, so the DNP3 dissector picks them up by port.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim_target.h"

// Turns each call into synthetic IPv4/TCP packets through segment(), which also advances the
// sequence numbers and the clock that make them read as one stream. Without a successful open()
// segment() drops what it is given.
class PcapWriter {
 public:
  bool open(const std::string& path) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) return false;
    // The header goes out in host byte order; a reader learns that order from this magic number.
    put32(0xA1B2C3D4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // LINKTYPE_RAW
    segment(true, 0x02, nullptr, 0);   // SYN
    segment(false, 0x12, nullptr, 0);  // SYN, ACK
    segment(true, 0x10, nullptr, 0);   // ACK
    return true;
  }
  void frame(bool fromMaster, const uint8_t* p, size_t n) { segment(fromMaster, 0x18, p, n); }
  // The master closes its connection and opens a new one from the next client port.
  void reconnect() {
    segment(true, 0x11, nullptr, 0);   // FIN, ACK
    segment(false, 0x11, nullptr, 0);  // FIN, ACK
    segment(true, 0x10, nullptr, 0);   // ACK
    port_++;
    // The new connection's numbers start far from the old one's: with no data sent, the master
    // goes from 1002 after its FIN to 101002.
    seq_[0] += 100000;
    seq_[1] += 100000;
    segment(true, 0x02, nullptr, 0);
    segment(false, 0x12, nullptr, 0);
    segment(true, 0x10, nullptr, 0);
  }
  void close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }
  ~PcapWriter() { close(); }

 private:
  std::FILE* f_ = nullptr;
  uint32_t seq_[2] = {1000, 5000};  // [0] master, [1] outstation
  bool synced_[2] = {false, false};
  uint16_t port_ = 40000;  // the master's port

  void put16(uint16_t v) { std::fwrite(&v, 2, 1, f_); }
  void put32(uint32_t v) { std::fwrite(&v, 4, 1, f_); }
  static void be16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
  }
  static void be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    be16(b, at, uint16_t(v >> 16));
    be16(b, at + 2, uint16_t(v));
  }
  // Internet checksum over big-endian words; an odd last byte counts as the high half (0xAB as
  // 0xAB00). sum carries in words from outside the buffer, such as the pseudo header.
  static uint16_t csum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
  }

  void segment(bool fromMaster, uint8_t flags, const uint8_t* p, size_t n) {
    if (!f_) return;
    int me = fromMaster ? 0 : 1, peer = 1 - me;
    std::vector<uint8_t> b(40 + n, 0);
    b[0] = 0x45;
    be16(b, 2, uint16_t(40 + n));
    b[8] = 64;
    b[9] = 6;
    uint8_t src[4] = {10, 0, 0, uint8_t(fromMaster ? 1 : 2)};
    uint8_t dst[4] = {10, 0, 0, uint8_t(fromMaster ? 2 : 1)};
    for (int i = 0; i < 4; ++i) {
      b[12 + i] = src[i];
      b[16 + i] = dst[i];
    }
    // Needs the addresses in place and the checksum field still zero.
    be16(b, 10, csum(b.data(), 20));
    be16(b, 20, fromMaster ? port_ : 20000);
    be16(b, 22, fromMaster ? 20000 : port_);
    be32(b, 24, seq_[me]);
    // seq_ holds each side's next number, so the peer's entry is the acknowledgement: after the
    // master's SYN at 1000, the reply acknowledges 1001.
    be32(b, 28, (flags & 0x10) ? seq_[peer] : 0);
    b[32] = 0x50;
    b[33] = flags;
    be16(b, 34, 65535);
    for (size_t i = 0; i < n; ++i) b[40 + i] = p[i];
    uint32_t pseudo = 0;
    for (int i = 0; i < 4; i += 2) pseudo += uint32_t(src[i] << 8 | src[i + 1]) + uint32_t(dst[i] << 8 | dst[i + 1]);
    pseudo += 6 + uint32_t(20 + n);
    be16(b, 36, csum(b.data() + 20, 20 + n, pseudo));
    if (flags & 0x03) {
      seq_[me]++;  // SYN and FIN take one sequence number each
      synced_[me] = true;
    }
    seq_[me] += uint32_t(n);
    // The running count keeps segments of one simulated millisecond apart and in order: at 10 ms
    // the fourth segment written gets 10003 us.
    uint64_t us = uint64_t(sim::target().ms) * 1000 + count_++;
    put32(uint32_t(1700000000 + us / 1000000));
    put32(uint32_t(us % 1000000));
    put32(uint32_t(b.size()));
    put32(uint32_t(b.size()));
    std::fwrite(b.data(), 1, b.size(), f_);
  }
  uint32_t count_ = 0;
};
