// FT3 link frames: 10-byte header, then user data in 16-byte blocks, each with its own CRC.
#pragma once
#include <cstddef>
#include <cstdint>

namespace dnp {

inline constexpr uint8_t LINK_START1 = 0x05;
inline constexpr uint8_t LINK_START2 = 0x64;
inline constexpr size_t LINK_HEADER_SIZE = 10;
inline constexpr size_t LINK_MAX_USER_DATA = 250;
inline constexpr size_t LINK_MAX_FRAME = 292;

inline constexpr uint8_t LC_DIR = 0x80;
inline constexpr uint8_t LC_PRM = 0x40;
inline constexpr uint8_t LC_FCB = 0x20;
inline constexpr uint8_t LC_FCV = 0x10;  // DFC on secondary frames
inline constexpr uint8_t LC_FUNC = 0x0F;

enum : uint8_t {
  LF_RESET_LINK = 0,
  LF_TEST_LINK = 2,
  LF_CONFIRMED_DATA = 3,
  LF_UNCONFIRMED_DATA = 4,
  LF_REQUEST_STATUS = 9,
};
enum : uint8_t { LF_ACK = 0, LF_NACK = 1, LF_LINK_STATUS = 11, LF_NOT_SUPPORTED = 15 };

uint16_t crc16(const uint8_t* p, size_t n);

struct LinkFrame {
  uint8_t ctrl;
  uint16_t dest;
  uint16_t src;
  uint8_t dataLen;
  uint8_t data[LINK_MAX_USER_DATA];
};

enum class LinkParse { Frame, Skip, More };
struct LinkParseResult {
  LinkParse kind;
  size_t used;  // bytes to drop from the front of the buffer (Frame and Skip)
};

// Looks at the front of buf: a whole valid frame, bytes to discard, or a need for more.
LinkParseResult link_parse(const uint8_t* buf, size_t n, LinkFrame& out);
// Encodes one frame into out (at least link_frame_size(n) bytes). Returns its size.
size_t link_encode(uint8_t* out, uint8_t ctrl, uint16_t dest, uint16_t src, const uint8_t* data,
                   size_t n);
inline size_t link_frame_size(size_t n) { return LINK_HEADER_SIZE + n + 2 * ((n + 15) / 16); }

}  // namespace dnp
