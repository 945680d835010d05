// Scripted DNP3 master for tests: builds requests, segments them into link frames and
// reassembles what the outstation sends back. Also opens a whole stack on the test target.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "dnp3/stack.h"
#include "sim_db.h"
#include "sim_target.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

struct Frag {
  uint8_t ac = 0;
  uint8_t fc = 0;
  uint16_t iin = 0;
  Bytes objs;
  uint8_t seq() const { return ac & 0x0F; }
  bool fir() const { return ac & 0x80; }
  bool fin() const { return ac & 0x40; }
  bool con() const { return ac & 0x20; }
  bool uns() const { return ac & 0x10; }
};

struct RxFrame {
  uint8_t ctrl;
  uint16_t dest;
  uint16_t src;
  Bytes data;
};

class Master {
 public:
  uint16_t addr = 1;
  uint16_t outstation = 10;
  uint8_t appSeq = 0;
  uint8_t tprtSeq = 0;
  bool answerLink = true;      // ACK the outstation's resets and confirmed data
  bool answerStatus = true;    // answer REQUEST_LINK_STATUS
  bool confirmedData = false;  // send requests as confirmed user data
  bool fcb = true;
  int fd = -1;                 // socket to the outstation; -1 = the test target's queues
  bool ownOnly = false;        // from the queues take only frames to addr: several masters share them
  std::function<void(bool fromMaster, const uint8_t*, size_t)> onFrame;
  std::vector<RxFrame> frames;  // every frame the outstation sent

  void sendRaw(const Bytes& b);
  void sendLink(uint8_t ctrl, const uint8_t* data, size_t n);
  void sendFragment(const Bytes& frag);
  // Sends fc with the object bytes and the next sequence number; returns that number.
  uint8_t request(uint8_t fc, const Bytes& objs);
  void confirm(uint8_t seq, bool uns);
  std::vector<Frag> receive();

 private:
  Bytes rx_;
  Bytes reasm_;
  bool reasmActive_ = false;
};

struct Stack {
  DNPAPPL* appl = nullptr;
  DNPCHNL* ch = nullptr;
  SDNPSESN* s[DNP_MAX_SESSIONS] = {};
};

// Session defaults for tests: outstation 10, master 1 + index, no unsolicited, no scans.
SDNPSESN_CONFIG test_session(uint8_t index = 0);
// Resets target and databases, opens the channel and one session per config.
Stack open_stack(const std::vector<SDNPSESN_CONFIG>& cfgs, const DNPLINK_CONFIG* link = nullptr,
                 uint16_t points = 10, const DNPCHNL_CONFIG* chnl = nullptr);
void close_stack(Stack& st);

// Object header helpers.
Bytes hdr_all(uint8_t g, uint8_t v);
Bytes hdr_range(uint8_t g, uint8_t v, uint16_t start, uint16_t stop);
Bytes hdr_count(uint8_t g, uint8_t v, uint16_t count);
Bytes cat(std::initializer_list<Bytes> parts);

}  // namespace sim
