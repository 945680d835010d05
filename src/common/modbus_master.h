// The Modbus master of the extension I/O modules as pure functions over one IOMConfig:
// the request of an entry, the checks an answer must pass before it touches the register
// image, and the storing of its data. Serial (RTU, ASCII) and the compact CAN variant.
// Results: lengths (0 = no request), status 0 stored / 1 not, the cut codes below.
// Whatever entry they are handed, the builders write only inside the buffer they are given
// and build only counts the protocol carries: reads of 1..2000 bits or 1..125 registers,
// writes of 1..1968 coils or 1..123 registers (on CAN also at most 255, its count byte).
#pragma once
#include <cstdint>
#include <span>

#include "map/records.h"

// The serial request buffer: the longest request of a module entry (120 registers) before
// framing.
inline constexpr int MODBUS_REQ_MAX = 7 + 2 * 120;
inline constexpr int MODULE_REG_MAX = 120;

bool modbus_is_read(uint8_t function);            // 1-4, 0x80-0x8F
bool modbus_is_write(uint8_t function);           // 5, 6, 15, 16, 0x90-0x9F
bool modbus_is_multiple_write(uint8_t function);  // 15, 16, 0x90-0x9F

// Serial request from the unit address on, no checksum, into out; 0 for a function that
// has none, a count the protocol cannot carry, or a request longer than out.
uint16_t modbus_command(const IOMConfig* e, std::span<uint8_t> out);
// Stores a checked answer of n bytes (unit address on, no checksum) into the register
// image: 0 when the function and byte count are those of the entry (data stored, or a
// multiple write acknowledged), 1 otherwise (nothing stored; functions 5 and 6 always).
// Local elements past the 16-bit index space are skipped, never wrapped to the start.
uint16_t modbus_save(const IOMConfig* e, const uint8_t* ans, int n);

// CAN request: function, module address, one-byte count, data, into out; 0 for no request
// (functions 5, 6 and unknown ones) and for an entry refused like the serial one's or
// whose count does not fit its byte.
uint16_t fc_modbus_command(const IOMConfig* e, std::span<uint8_t> out);
// Stores a CAN answer payload of n bytes (data only): 0 when stored, 1 when the function
// stores nothing, the count is not one a request carries, or the payload is shorter than
// the entry's data.
uint16_t fc_modbus_save(const IOMConfig* e, const uint8_t* payload, int n);

// What an answer gathered on a master port makes (besides FRAME_MORE and FRAME_DROP of
// common/modbus_frame.h, or the whole frame's length): a checked answer of our module
// that refuses the request (an exception) or does not fit it (byte count, echo).
inline constexpr int MASTER_REFUSED = -2;
// req: the request as modbus_command built it. *why gets the trace text of a frame not
// taken, or null.
int rtu_master_cut(const uint8_t* req, const uint8_t* buf, int n, const char** why = nullptr);
// ASCII: converted in place to binary at the start of buf when whole; the result is the
// binary length (LRC included).
int asc_master_cut(const uint8_t* req, uint8_t* buf, int n, const char** why = nullptr);
