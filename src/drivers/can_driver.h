// The CAN port: settings record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"



// The one pass-through exchange with a CAN module, shared by the network and serial tasks
// (producers) and the CAN link task.
struct Fc_Tx_Buf {
  uint8_t* recv_data;
  uint16_t recv_num;
  uint8_t src_port;      // 1, 2 Ethernet port 0, 1; 3, 4, 5 serial port 1, 2, 3
  uint8_t net_protocol;  // 0 serial, 1 TCP, 2 UDP
  uint8_t state;         // 0 idle/answered/failed, 1 queued, 2 in transfer
  IOMConfig iom_save;
  uint8_t salve_id;
  uint8_t salve_num;
  uint32_t ticket;  // the exchange that holds the record now (fc_exchange_open)
};
extern Fc_Tx_Buf fc_buf;
inline constexpr int US_NET_TX_BUF_SIZE = 512;
extern uint8_t us_net_tx_buf[US_NET_TX_BUF_SIZE];

// Appends an entry to the CAN transfer queue; a pass-through request (module_type 250)
// goes to its head. 1 when queued, 0 when null or (ordinary entries) the queue is full.
int send_fc_module(const IOMConfig* iomp);

// One pass-through exchange at a time: a new request takes the record from a pending one.
// Every exchange carries a ticket, so that a requester whose record was taken never reads
// the other request's bytes (or its own request) as its reply.
//
// Copies count bytes of frame into the forwarding buffer, fills the record (recv_num,
// src_port, net_protocol, salve_id from entry's module_address), sets state 1 and queues
// entry for the CAN link. Gives the exchange's ticket (never 0), or 0 when the frame does
// not fit the forwarding buffer.
uint32_t fc_exchange_open(const uint8_t* frame, uint16_t count, uint16_t recv_num, uint8_t src_port,
                          uint8_t protocol, const IOMConfig& entry);
// Whether the record still belongs to the exchange.
bool fc_exchange_current(uint32_t ticket);
// Gives the record up after a time-out (state 0), only while it still belongs to ticket.
void fc_exchange_close(uint32_t ticket);
// The reply of a finished exchange: copies up to cap bytes of it to out and gives their
// count (0 after a failed module transaction); -1 when another exchange took the record.
int fc_exchange_reply(uint32_t ticket, uint8_t* out, uint16_t cap);
