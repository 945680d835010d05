/*
 * Plays the DNP3 master against the outstation stack and opens the stack it talks to. A request
 * passes from request() through sendFragment() and sendLink() to sendRaw(), which feeds either a
 * socket or the test target's rx queue. receive() takes the opposite path, from bytes through link
 * frames and transport segments to whole fragments, and answers link-level frames as it meets
 * them. Sequence numbers, the frame count bit and half-received data live in the Master between
 * calls. open_stack() must come first, because it resets the target that both sides share.
 */
#include "sim_master.h"

#include <sys/socket.h>

#include "dnp3/dnptarg.h"
#include "link.h"

namespace sim {

void Master::sendRaw(const Bytes& b) {
  if (onFrame) onFrame(true, b.data(), b.size());
  // The stamp is queued before the bytes, so dnptarg_receive() finds one for whatever it reads.
  if (target().stampInput && !b.empty()) target().arrivals.emplace_back(target().ms, b.size());
  if (fd >= 0) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
  } else {
    target().rx.insert(target().rx.end(), b.begin(), b.end());
  }
}

void Master::sendLink(uint8_t ctrl, const uint8_t* data, size_t n) {
  Bytes f(dnp::link_frame_size(n));
  f.resize(dnp::link_encode(f.data(), ctrl, outstation, addr, data, n));
  sendRaw(f);
}

void Master::sendFragment(const Bytes& frag) {
  size_t off = 0;
  do {
    // A link frame holds 250 data bytes and one is the transport header, leaving 249. From
    // sequence 0, a 600-byte fragment goes out as 249, 249 and 102 bytes with headers 0x40, 0x01
    // and 0x82. The do-while sends one segment even for an empty fragment.
    size_t n = std::min<size_t>(249, frag.size() - off);
    Bytes seg;
    seg.push_back(uint8_t((off == 0 ? 0x40 : 0) | (off + n == frag.size() ? 0x80 : 0) | (tprtSeq & 0x3F)));
    seg.insert(seg.end(), frag.begin() + long(off), frag.begin() + long(off + n));
    tprtSeq = uint8_t((tprtSeq + 1) & 0x3F);
    uint8_t ctrl = 0xC0 | 4;
    if (confirmedData) {
      // With fcb starting true the control byte alternates 0xF3, 0xD3; an unchanged frame count
      // bit would mark the frame as a repeat.
      ctrl = uint8_t(0xC0 | 0x10 | (fcb ? 0x20 : 0) | 3);
      fcb = !fcb;
    }
    sendLink(ctrl, seg.data(), seg.size());
    off += n;
  } while (off < frag.size());
}

uint8_t Master::request(uint8_t fc, const Bytes& objs) {
  uint8_t seq = appSeq;
  appSeq = uint8_t((appSeq + 1) & 0x0F);
  Bytes f{uint8_t(0xC0 | seq), fc};
  f.insert(f.end(), objs.begin(), objs.end());
  sendFragment(f);
  return seq;
}

void Master::confirm(uint8_t seq, bool uns) {
  // Echoes the outstation's sequence number, so appSeq does not advance.
  sendFragment(Bytes{uint8_t(0xC0 | (uns ? 0x10 : 0) | (seq & 0x0F)), 0});
}

std::vector<Frag> Master::receive() {
  std::vector<Frag> out;
  if (fd >= 0) {
    uint8_t buf[1024];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      rx_.insert(rx_.end(), buf, buf + n);
    }
  } else {
    auto& tx = target().tx;
    for (auto it = tx.begin(); it != tx.end();) {
      // Bytes 4 and 5 of a link frame are its destination, low byte first. Frames for other
      // masters stay in tx for their own receive().
      bool mine = !ownOnly || (it->size() >= 6 && uint16_t((*it)[4] | (*it)[5] << 8) == addr);
      if (!mine) {
        ++it;
        continue;
      }
      rx_.insert(rx_.end(), it->begin(), it->end());
      it = tx.erase(it);
    }
  }
  static dnp::LinkFrame f;
  for (;;) {
    auto r = dnp::link_parse(rx_.data(), rx_.size(), f);
    // An incomplete frame stays in rx_ until a later call brings the rest.
    if (r.kind == dnp::LinkParse::More) break;
    if (r.kind == dnp::LinkParse::Frame && onFrame) onFrame(false, rx_.data(), r.used);
    rx_.erase(rx_.begin(), rx_.begin() + long(r.used));
    if (r.kind != dnp::LinkParse::Frame) continue;
    frames.push_back({f.ctrl, f.dest, f.src, Bytes(f.data, f.data + f.dataLen)});
    // Frames without the primary bit, such as link ACKs, are only recorded in frames.
    if (!(f.ctrl & 0x40)) continue;
    uint8_t func = f.ctrl & 0x0F;
    if (func == 0 || func == 3) {
      if (answerLink) sendLink(0x80, nullptr, 0);  // ACK from the master (DIR set, secondary)
      if (func == 0) continue;
    }
    if (func == 9) {
      if (answerStatus) sendLink(0x8B, nullptr, 0);  // LINK_STATUS
      continue;
    }
    if ((func != 3 && func != 4) || f.dataLen < 1) continue;
    uint8_t th = f.data[0];
    // A first segment discards an unfinished fragment; segments that arrive with none begun are
    // dropped.
    if (th & 0x40) {
      reasm_.clear();
      reasmActive_ = true;
    }
    if (!reasmActive_) continue;
    reasm_.insert(reasm_.end(), f.data + 1, f.data + f.dataLen);
    if (!(th & 0x80)) continue;
    reasmActive_ = false;
    // A response needs control, function code and two IIN bytes before its objects.
    if (reasm_.size() < 4) continue;
    Frag fr;
    fr.ac = reasm_[0];
    fr.fc = reasm_[1];
    fr.iin = uint16_t((reasm_[2] << 8) | reasm_[3]);
    fr.objs.assign(reasm_.begin() + 4, reasm_.end());
    out.push_back(std::move(fr));
  }
  return out;
}

SDNPSESN_CONFIG test_session(uint8_t index) {
  SDNPSESN_CONFIG c;
  sdnpsesn_initConfig(&c);
  c.source = 10;
  c.destination = uint16_t(1 + index);
  c.unsolAllowed = false;
  c.binaryInputScanPeriod = c.analogInputScanPeriod = c.binaryCounterScanPeriod = 0;
  c.frozenCounterScanPeriod = c.stringScanPeriod = 0;
  return c;
}

Stack open_stack(const std::vector<SDNPSESN_CONFIG>& cfgs, const DNPLINK_CONFIG* link, uint16_t points,
                 const DNPCHNL_CONFIG* chnl_cfg) {
  // Whatever a test set in target() beforehand, fd included, is lost here. The reset must precede
  // dnpchnl_openChannel(), as the target keeps the carrier callback given to it during channel
  // setup. cfgs may hold at most DNP_MAX_SESSIONS entries.
  reset_target();
  reset_dbs();
  Stack st;
  dnptimer_initialize();
  st.appl = dnpappl_initApplication();
  DNPCHNL_CONFIG chnl;
  DNPTPRT_CONFIG tprt;
  DNPLINK_CONFIG lk;
  DNPPHYS_CONFIG phys;
  DNPTARG_CONFIG targ;
  dnpchnl_initConfig(&chnl, &tprt, &lk, &phys);
  dnptarg_initConfig(&targ);
  if (link) lk = *link;
  if (chnl_cfg) chnl = *chnl_cfg;
  static int io = 0;
  st.ch = dnpchnl_openChannel(st.appl, &chnl, &tprt, &lk, &phys, &io, &targ);
  for (size_t i = 0; i < cfgs.size() && st.ch; ++i) {
    fill(db(int(i)), points);
    st.s[i] = sdnpsesn_openSession(st.ch, &cfgs[i], &db(int(i)), 0, uint8_t(i));
  }
  return st;
}

void close_stack(Stack& st) {
  if (st.ch) dnpchnl_closeChannel(st.ch);
  st = Stack{};
}

Bytes hdr_all(uint8_t g, uint8_t v) { return {g, v, 0x06}; }
Bytes hdr_range(uint8_t g, uint8_t v, uint16_t start, uint16_t stop) {
  // stop alone picks the width: 3 to 300 needs qualifier 0x01 and gives 3, 0, 0x2C, 1 after it.
  if (stop <= 255) return {g, v, 0x00, uint8_t(start), uint8_t(stop)};
  return {g, v, 0x01, uint8_t(start), uint8_t(start >> 8), uint8_t(stop), uint8_t(stop >> 8)};
}
Bytes hdr_count(uint8_t g, uint8_t v, uint16_t count) {
  if (count <= 255) return {g, v, 0x07, uint8_t(count)};
  return {g, v, 0x08, uint8_t(count), uint8_t(count >> 8)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace sim
