/*
 * Checks the DNP3 link layer twice over: the frame codec on plain buffers, and a running
 * outstation through frames a scripted master sends. The outstation tests compare control bytes,
 * in which 0x80 is direction, 0x40 primary, 0x20 FCB, 0x10 FCV and the low four bits the function.
 * m.frames collects what the outstation sent until a test clears it, so clear it before counting a
 * new exchange.
 */
#include <cstring>

#include "fixture.h"
#include "link.h"

namespace {

TEST(dnp3_link_codec, CrcMatchesTheDnpCheckValue) {
  const char* s = "123456789";
  EXPECT_EQ(dnp::crc16(reinterpret_cast<const uint8_t*>(s), 9), 0xEA82);
}

TEST(dnp3_link_codec, RoundTripsEveryBlockBoundary) {
  // A frame is a 10-byte header, the data, and 2 CRC bytes per started block of 16: 17 bytes give
  // 10 + 17 + 4 = 31, and 250 give 10 + 250 + 32 = 292.
  for (size_t n : {0, 1, 15, 16, 17, 32, 249, 250}) {
    uint8_t data[250];
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 7);
    uint8_t buf[dnp::LINK_MAX_FRAME];
    size_t len = dnp::link_encode(buf, 0x44, 0x1234, 0x0102, data, n);
    EXPECT_EQ(len, dnp::link_frame_size(n)) << n;
    static dnp::LinkFrame f;
    auto r = dnp::link_parse(buf, len, f);
    ASSERT_EQ(r.kind, dnp::LinkParse::Frame) << n;
    EXPECT_EQ(r.used, len);
    EXPECT_EQ(f.ctrl, 0x44);
    EXPECT_EQ(f.dest, 0x1234);
    EXPECT_EQ(f.src, 0x0102);
    ASSERT_EQ(f.dataLen, n);
    EXPECT_EQ(std::memcmp(f.data, data, n), 0);
  }
  uint8_t buf[dnp::LINK_MAX_FRAME];
  EXPECT_EQ(dnp::link_encode(buf, 0x44, 1, 2, nullptr, 0), 10u);
  EXPECT_EQ(dnp::link_frame_size(250), 292u);
}

TEST(dnp3_link_codec, DiscardsBadFramesAndResyncs) {
  uint8_t good[dnp::LINK_MAX_FRAME];
  uint8_t data[20] = {0xC0, 0xC1, 0x01};
  // With 20 data bytes the frame is 34 long: header CRC at 8, first block 10 to 25 with its CRC at
  // 26, last block 28 to 31 with its CRC at 32. The offsets in the table rely on this.
  size_t len = dnp::link_encode(good, 0xC4, 10, 1, data, sizeof(data));
  struct Case {
    const char* name;
    size_t at;
    uint8_t xorv;
    dnp::LinkParse kind;
  } cases[] = {
      {"bad first start byte", 0, 0xFF, dnp::LinkParse::Skip},
      {"bad second start byte", 1, 0xFF, dnp::LinkParse::Skip},
      {"bad header crc", 8, 0x01, dnp::LinkParse::Skip},
      {"bad length", 2, 0x07, dnp::LinkParse::Skip},
      {"bad first block crc", 26, 0x01, dnp::LinkParse::Skip},
      {"bad last block data", 29, 0x01, dnp::LinkParse::Skip},
  };
  static dnp::LinkFrame f;
  for (auto& c : cases) {
    uint8_t b[dnp::LINK_MAX_FRAME];
    std::memcpy(b, good, len);
    b[c.at] ^= c.xorv;
    EXPECT_EQ(dnp::link_parse(b, len, f).kind, c.kind) << c.name;
  }
  EXPECT_EQ(dnp::link_parse(good, len - 1, f).kind, dnp::LinkParse::More);
  // Garbage in front, including a false start pair, is skipped byte by byte.
  uint8_t s[400] = {0x00, 0x05, 0x64, 0x05, 0x05};
  std::memcpy(s + 5, good, len);
  size_t off = 0;
  int frames = 0;
  // At offset 1 the bytes 05 64 look like a start, but the header CRC fails. The real frame begins
  // at 5, and used covers either the skipped bytes or the whole frame, so off ends at 5 + 34 = 39.
  while (off < 5 + len) {
    auto r = dnp::link_parse(s + off, 5 + len - off, f);
    if (r.kind == dnp::LinkParse::More) break;
    frames += r.kind == dnp::LinkParse::Frame;
    off += r.used;
  }
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(off, 5 + len);
}

struct dnp3_link : StackTest {
  // Link-level replies the outstation sent since the last call, as control bytes.
  std::vector<uint8_t> replies() {
    m.frames.clear();
    run();
    m.receive();
    std::vector<uint8_t> c;
    for (auto& f : m.frames) c.push_back(f.ctrl);
    return c;
  }
};

TEST_F(dnp3_link, SecondaryStationAnswersEachFunction) {
  const uint8_t read[] = {0xC0, 0xC0, 0x01, 60, 1, 0x06};
  m.sendLink(0xC0 | 2 | 0x10 | 0x20, nullptr, 0);  // test link before reset: ignored
  EXPECT_TRUE(replies().empty());
  m.sendLink(0xC0 | 3 | 0x10 | 0x20, read, sizeof(read));  // confirmed data before reset
  EXPECT_EQ(replies(), std::vector<uint8_t>{0x01});         // NACK
  m.sendLink(0xC0 | 9, nullptr, 0);
  EXPECT_EQ(replies(), std::vector<uint8_t>{0x0B});  // link status
  m.sendLink(0xC0 | 0, nullptr, 0);
  EXPECT_EQ(replies(), std::vector<uint8_t>{0x00});  // ACK to reset
  // A reset makes FCB 1 the expected value, so this frame is accepted and the expectation flips to
  // 0. The repeat below is acknowledged without a second response and leaves it at 0, as the
  // test-link frame then shows.
  m.sendLink(0xC0 | 3 | 0x10 | 0x20, read, sizeof(read));
  auto r = replies();
  ASSERT_EQ(r.size(), 2u);  // ACK, then the response
  EXPECT_EQ(r[0], 0x00);
  EXPECT_EQ(r[1], 0x44);
  m.sendLink(0xC0 | 3 | 0x10 | 0x20, read, sizeof(read));  // same FCB: a repeat
  EXPECT_EQ(replies(), std::vector<uint8_t>{0x00});
  m.sendLink(0xC0 | 2 | 0x10, nullptr, 0);  // test link, FCB 0 as expected
  EXPECT_EQ(replies(), std::vector<uint8_t>{0x00});
  m.sendLink(0xC0 | 0x0E, nullptr, 0);
  EXPECT_EQ(replies(), std::vector<uint8_t>{0x0F});  // not supported
}

TEST_F(dnp3_link, ConfirmedModeResetsRetriesAndGivesUp) {
  DNPLINK_CONFIG lk;
  dnpchnl_initConfig(nullptr, nullptr, &lk, nullptr);
  lk.confirmMode = DNPDEFS_LINKCNFM_ALWAYS;
  lk.maxRetries = 2;
  lk.confirmTimeout = 1000;
  open({sim::test_session()}, &lk);
  // The master stays silent, so the reset goes out at about 0, 1000 and 2000 ms and the attempt
  // ends near 3000, within the 3500 ms run: 1 + 2 retries = 3 frames.
  m.answerLink = false;
  m.request(1, sim::hdr_all(60, 1));
  run(10);
  m.receive();
  ASSERT_EQ(m.frames.size(), 1u);
  EXPECT_EQ(m.frames[0].ctrl, 0x40);  // reset link states
  run(3500);                           // two retries, then the fragment is dropped
  m.receive();
  EXPECT_EQ(m.frames.size(), 3u);
  m.frames.clear();
  m.answerLink = true;
  auto r = exchange(1, sim::hdr_all(60, 1), 50);
  for (int i = 0; i < 3 && r.empty(); ++i) {
    run(10);  // the master's ACKs to the reset and the data
    r = m.receive();
  }
  ASSERT_EQ(r.size(), 1u);
  ASSERT_GE(m.frames.size(), 2u);
  EXPECT_EQ(m.frames[0].ctrl, 0x40);
  EXPECT_EQ(m.frames[1].ctrl & 0x3F, 0x30 | 3);  // FCV, FCB 1, confirmed user data
}

TEST_F(dnp3_link, SessionsAnswerOnlyTheirOwnMaster) {
  std::vector<SDNPSESN_CONFIG> cfgs;
  for (uint8_t i = 0; i < 4; ++i) cfgs.push_back(sim::test_session(i));
  open(cfgs);
  // Sessions 0 to 3 serve masters 1 to 4; master 7 has none and gets silence. The last check uses
  // a valid master but outstation address 11, which no session answers to.
  for (uint16_t master : {1, 2, 3, 4, 7}) {
    m.addr = master;
    auto r = exchange(1, sim::hdr_all(60, 1));
    EXPECT_EQ(r.size(), master <= 4 ? 1u : 0u) << master;
    for (auto& f : m.frames) EXPECT_EQ(f.dest, master);
    m.frames.clear();
  }
  m.addr = 1;
  m.outstation = 11;
  EXPECT_TRUE(exchange(1, sim::hdr_all(60, 1)).empty());
}

TEST_F(dnp3_link, StalePartialFrameIsDropped) {
  uint8_t frame[dnp::LINK_MAX_FRAME];
  const uint8_t read[] = {0xC0, 0xC0, 0x01, 60, 1, 0x06};
  size_t n = dnp::link_encode(frame, 0xC4, 10, 1, read, sizeof(read));
  // These are 12 of the frame's 18 bytes: the 10-byte header and two data bytes. The long silence
  // must make the receiver give them up before the complete frame arrives.
  sim::target().rx.insert(sim::target().rx.end(), frame, frame + 12);
  run(16000);
  sim::target().rx.insert(sim::target().rx.end(), frame, frame + n);
  run();
  EXPECT_EQ(m.receive().size(), 1u);
  // Split within the timeout still makes one frame.
  sim::target().rx.insert(sim::target().rx.end(), frame, frame + 12);
  run(100);
  sim::target().rx.insert(sim::target().rx.end(), frame + 12, frame + n);
  run();
  EXPECT_EQ(m.receive().size(), 1u);
}

TEST_F(dnp3_link, TransportReassemblesInSequenceOnly) {
  // 150 two-byte indexes make a request of two segments.
  Bytes req{0xC5, 0x01, 1, 2, 0x28, 150, 0};
  // The request is 7 + 300 = 307 bytes, cut into 249 and 58, since a transport header plus 249
  // bytes fills a 250-byte link payload. Indexes wrap at 10 to stay within the fixture's 10
  // points.
  for (uint16_t i = 0; i < 150; ++i) req.insert(req.end(), {uint8_t(i % 10), 0});
  auto seg = [&](uint8_t th, size_t off, size_t len) {
    Bytes s{th};
    s.insert(s.end(), req.begin() + long(off), req.begin() + long(off + len));
    m.sendLink(0xC4, s.data(), s.size());
  };
  size_t first = 249, rest = req.size() - first;
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, int>> segs;  // header, 0 first part, 1 rest
    bool answered;
  } cases[] = {
      {"in order", {{0x40 | 5, 0}, {0x80 | 6, 1}}, true},
      {"repeated first", {{0x40 | 5, 0}, {0x00 | 5, 0}, {0x80 | 6, 1}}, true},
      {"skipped sequence", {{0x40 | 5, 0}, {0x80 | 7, 1}}, false},
      {"no first segment", {{0x00 | 5, 0}, {0x80 | 6, 1}}, false},
  };
  // In the segment header 0x40 marks the first, 0x80 the last, and the low six bits count. A
  // repeated 5 is dropped and the message survives; a jump from 5 to 7 loses it.
  for (auto& c : cases) {
    for (auto [th, part] : c.segs) seg(th, part ? first : 0, part ? rest : first);
    run();
    auto r = m.receive();
    EXPECT_EQ(r.size(), c.answered ? 1u : 0u) << c.name;
    if (!r.empty()) {
      // This 5 comes from the application control byte 0xC5, not from the transport sequence.
      EXPECT_EQ(r[0].seq(), 5) << c.name;
    }
  }
}

}  // namespace
