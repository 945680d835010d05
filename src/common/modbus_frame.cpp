#include "common/modbus_frame.h"

#include <cstring>

#include "common/cfg_data.h"
#include "common/modbus_slave.h"

namespace {
constexpr int ENGINE_ACK_SIZE = CFG_ACK_SIZE > 260 ? CFG_ACK_SIZE : 260;
constexpr uint8_t CFG_FUNCTION_OLD = 0x88;
}  // namespace

uint16_t mbap_frame_len(const uint8_t* req, uint16_t ofs, uint16_t count, uint16_t min_len) {
  // The subtraction is done in int, so an offset beyond count goes negative and is refused instead
  // of wrapping.
  if (count - ofs < MBAP_LEN + min_len) return 0;
  uint16_t len = get_be16(req + ofs + 4);
  return len >= min_len && len <= count - ofs - MBAP_LEN ? len : 0;
}

uint16_t mbap_put_answer(uint8_t* out, uint16_t pos, const uint8_t* req_hdr, const uint8_t* answer, uint16_t n) {
  std::memcpy(out + pos, req_hdr, 4);
  put_be16(out + pos + 4, n);
  std::memcpy(out + pos + MBAP_LEN, answer, n);
  return static_cast<uint16_t>(pos + MBAP_LEN + n);
}

int mbap_answer_frames(CfgSession& s, const uint8_t* req, uint16_t count, uint8_t* out, bool cfg_rules, uint16_t* fwd) {
  uint8_t eng[ENGINE_ACK_SIZE];
  uint16_t pos = 0;
  *fwd = count;
  for (uint16_t ofs = 0, len; ofs < count && (len = mbap_frame_len(req, ofs, count, cfg_rules ? 3 : 2)) != 0;) {
    const uint8_t* frame = req + ofs + MBAP_LEN;
    uint16_t n;
    if (frame[1] != CFG_FUNCTION || len < 3 || frame[2] == 0) {
      n = modbus_data(frame, len, eng);
    } else if (frame[2] <= 253) {
      *fwd = ofs;
      break;
    } else {
      n = cfg_data(s, frame, eng, len);
    }
    if (pos + MBAP_LEN + n > MBAP_BUF_SIZE) {
      if (cfg_rules) return 0;
      break;
    }
    if (n > 0) pos = mbap_put_answer(out, pos, req + ofs, eng, n);
    ofs = static_cast<uint16_t>(ofs + MBAP_LEN + len);
  }
  return pos;
}

bool udp_datagram_ok(const uint8_t* dgram, int n, uint8_t station) {
  return n >= 4 && CRC16(dgram, static_cast<u_short>(n)) == 0 && dgram[0] == station;
}

uint8_t us_rtu_slave_rx_len(const uint8_t* frame) {
  uint8_t fn = frame[1];
  if (fn >= 1 && fn <= 6) return 8;
  // Nine bytes surround the data: with a byte count of 4 the frame is 13 long.
  if (fn == 15 || fn == 16) return static_cast<uint8_t>(frame[6] + 9);
  return 0;
}

uint8_t us_rtu_master_rx_len(const uint8_t* frame) {
  uint8_t fn = frame[1];
  if (fn >= 1 && fn <= 4) return static_cast<uint8_t>(frame[2] + 5);
  if (fn == 5 || fn == 6 || fn == 15 || fn == 16) return 8;
  return 0;
}

int rtu_slave_cut(const uint8_t* buf, int n, uint8_t station, const char** why) {
  const char* dummy;
  if (!why) why = &dummy;
  *why = nullptr;
  if (n < 5) return FRAME_MORE;
  if (buf[0] != station) return FRAME_DROP;
  if (buf[1] == CFG_FUNCTION || buf[1] == CFG_FUNCTION_OLD) {
    // No length is worked out here: the CRC must fit all n bytes, and a mismatch waits for more.
    if (CRC16(buf, static_cast<u_short>(n)) == 0) return n;
    *why = "cfg CRC error";
    return FRAME_MORE;
  }
  int len = us_rtu_slave_rx_len(buf);
  if (len == 0) return FRAME_DROP;
  if (n < len) {
    *why = "len error";
    return FRAME_MORE;
  }
  if (CRC16(buf, static_cast<u_short>(len)) == 0) return len;
  *why = "CRC error";
  return FRAME_DROP;
}

int asc_frame_cut(uint8_t* buf, int n) {
  auto* colon = static_cast<uint8_t*>(std::memchr(buf, ':', n));
  if (!colon) return FRAME_DROP;
  auto* lf = static_cast<uint8_t*>(std::memchr(colon, '\n', n - (colon - buf)));
  if (!lf) return FRAME_MORE;
  if (lf[-1] != '\r') return FRAME_DROP;
  int chars = static_cast<int>(lf - colon + 1);
  if (chars <= 8) return FRAME_DROP;
  // The frame moves to the start of buf, where it is then converted in place.
  std::memmove(buf, colon, chars);
  return modbus_asc_hex(buf, static_cast<u_short>(chars));
}

int asc_slave_cut(uint8_t* buf, int n, uint8_t station) {
  int bin = asc_frame_cut(buf, n);
  if (bin <= 0) return bin;
  // The LRC byte is included in the sum, so an intact frame gives 0.
  if (buf[0] != station || LRC(buf, static_cast<u_short>(bin)) != 0) return FRAME_DROP;
  return bin;
}
