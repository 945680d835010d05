// Modbus framing as pure functions, bytes in and bytes out: the MBAP walk of a TCP read
// with its answer headers, the UDP datagram check, and the RTU and ASCII frame assembly of
// the serial slave. The network and serial tasks do the I/O around them.
// Results: lengths and offsets; FRAME_MORE and FRAME_DROP for the serial cuts.
#pragma once
#include <cstdint>

#include "common/cfg_data.h"
#include "map/register_image.h"

inline constexpr int MBAP_LEN = 6;
// Answer buffer of one TCP read (the receive and answer buffers of a network task).
inline constexpr int MBAP_BUF_SIZE = 1024;

// MBAP length of the frame at ofs when the read (count bytes) holds all of it and it
// carries at least min_len bytes after the header; 0 otherwise.
uint16_t mbap_frame_len(const uint8_t* req, uint16_t ofs, uint16_t count, uint16_t min_len);
// Puts one answer of n bytes behind the first four header bytes of its request at pos;
// gives the new position.
uint16_t mbap_put_answer(uint8_t* out, uint16_t pos, const uint8_t* req_hdr, const uint8_t* answer, uint16_t n);
// Answers the whole frames of one read into out (MBAP_BUF_SIZE bytes), each by its own
// function byte: 0x89 by its target (0 engine, 254 and 255 configuration service, 1-253 a
// CAN module's: the walk stops there and *fwd is its offset), any other function by the
// engine. *fwd is count when nothing is to be forwarded. cfg_rules (the read began with a
// configuration frame): frames of at least three bytes, and no answer at all when the
// answers would not fit; otherwise the answers that fit are kept. Configuration requests
// are served in session s (the connection's). Gives the answer length.
int mbap_answer_frames(CfgSession& s, const uint8_t* req, uint16_t count, uint8_t* out, bool cfg_rules, uint16_t* fwd);

// A datagram worth answering: not too short for a frame, its CRC16 checks and its station
// byte is ours.
bool udp_datagram_ok(const uint8_t* dgram, int n, uint8_t station);

// What the bytes gathered so far on a serial slave port make: wait for more, drop them,
// or a whole frame of that many bytes at the start of the buffer.
inline constexpr int FRAME_MORE = 0;
inline constexpr int FRAME_DROP = -1;

// Request length of an RTU slave frame by its function code (0 for unknown), and answer
// length of a module's reply to a master request.
uint8_t us_rtu_slave_rx_len(const uint8_t* frame);
uint8_t us_rtu_master_rx_len(const uint8_t* frame);
// RTU: station, then a frame of known length with its CRC16; a configuration frame
// (0x89, 0x88) is whole once the CRC over everything gathered checks. *why, when given,
// gets the trace text of a frame not taken yet ("len error", "CRC error", ...), or null.
int rtu_slave_cut(const uint8_t* buf, int n, uint8_t station, const char** why = nullptr);
// An ASCII frame ':' ... CR LF (more than 8 characters), converted in place to binary at
// the start of buf when whole; the binary length, before any station or LRC check.
int asc_frame_cut(uint8_t* buf, int n);
// ASCII: ':' ... CR LF, converted in place to binary at the start of buf when whole; the
// result is the binary length (LRC included) once station and LRC check.
int asc_slave_cut(uint8_t* buf, int n, uint8_t station);
