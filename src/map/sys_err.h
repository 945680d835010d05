// The error word: fault bits set and cleared by the serial, CAN and scan code without a
// lock, and the failure counter. Access through ld/st (common/shared.h).
#pragma once
#include <cstdint>

extern uint32_t Sys_Err;
extern uint16_t Sys_Err_Save;

// Sets or clears fault bits with single relaxed stores (a concurrent change of another bit
// between the load and the store is lost, as on the board).
void sys_err_set(uint32_t bits);  // also counts one failure in Sys_Err_Save
void sys_err_clear(uint32_t bits);

// A stored record was found invalid at start-up and its factory value is in use (or, for a
// module entry, the entry does not run) until a valid one is saved.
inline constexpr uint32_t SYS_ERR_RECORD = 0x1000;

// A module of the CAN port, or of serial port 1..4, did not answer its last poll.
inline constexpr uint32_t SYS_ERR_CAN_MODULE = 0x10;
constexpr uint32_t sys_err_serial_module(int port) { return 0x100u << (port - 1); }

// Every bit of the error word: the name rtuctl gives it and what it means.
struct SysErrBit {
  uint32_t bit;
  const char* name;
  const char* text;
};
inline constexpr SysErrBit SYS_ERR_BITS[] = {
    {SYS_ERR_CAN_MODULE, "can-module", "a CAN module did not answer"},
    {sys_err_serial_module(1), "serial1-module", "a module on serial port 1 did not answer"},
    {sys_err_serial_module(2), "serial2-module", "a module on serial port 2 did not answer"},
    {sys_err_serial_module(3), "serial3-module", "a module on serial port 3 did not answer"},
    {sys_err_serial_module(4), "serial4-module", "a module on serial port 4 did not answer"},
    {SYS_ERR_RECORD, "invalid-record", "a stored record is invalid"},
};
