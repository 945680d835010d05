// The serial port tasks: one thread per port gathers bytes into frames and serves the
// port's protocol; us_tx is the one transmit path of every sender on a serial port.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <span>

#include "dnp/sdnp_ring.h"
#include "drivers/usart_driver.h"
#include "map/sys_err.h"

inline constexpr int US_BUF_SIZE = 512;

// A port task's receive buffer: the bytes of a frame not complete yet.
struct UsRxFifo {
  uint8_t us_fifo[US_BUF_SIZE];
  uint16_t us_wp;
};
// Appends a read; false (buffer emptied) when it does not fit behind the buffered bytes.
bool us_fifo_append(UsRxFifo& f, const uint8_t* data, int n);
// Whether fd becomes readable within tv.
bool fd_readable(int fd, timeval tv);

void* us_rx_task(void* arg);  // arg: port 1..4
// One pass of a port task: settings, one wait, one dispatch.
void us_rx_pass(int port, UsRxFifo& f);

int us_tx(int port, const uint8_t* data, int n);

// Slave assemblers: append one read's bytes and answer a frame once it is complete.
void rtu_slave_feed(int port, const UsartConfig& cfg, UsRxFifo& f, const uint8_t* data, int n);
void asc_slave_feed(int port, const UsartConfig& cfg, UsRxFifo& f, const uint8_t* data, int n);

// Queues a configuration frame of n bytes (CRC included) for the CAN module it names; the
// CAN link hands the module's reply back to this port's task, which frames and sends it
// (in its wait, or at the start of its next pass). 1 when queued.
int exter_moudle_tx(const uint8_t* frame, int n, int port);
// Answers one checked RTU frame of n bytes (CRC included).
void rtu_slave_rx(uint8_t* frame, int n, int port);

int us_sdnp_rx(const uint8_t* bytes, int n, SdnpRxBuf* ring);

// Module master mode: one transaction with the next entry of the port's transfer queue.
void us_master_pass(int port, UsRxFifo& f);
// The request of an entry framed for RTU (CRC16) or ASCII (LRC, characters) into out; 0
// when the entry has no request, its request would not fit the serial request buffer
// (MODBUS_REQ_MAX) or its frame would not fit out. Nothing is written past out.
int rtu_master_tx(std::span<uint8_t> out, const IOMConfig* e);
int us_asc_master_tx(std::span<uint8_t> out, const IOMConfig* e);
// Stores a checked answer of len bytes (no checksum); 1.
int rtu_master_rx(const uint8_t* frame, int len, const IOMConfig* e);

// Fault bit of a port's module link in the error word.
inline constexpr uint32_t us_fault_bit(int port) { return sys_err_serial_module(port); }
