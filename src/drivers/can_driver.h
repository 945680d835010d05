// The CAN port: the interface, its raw frame socket, and the pass-through exchange record.
// Results: 1 or 0 for the interface calls, a descriptor or -1 for the socket, byte counts
// or -1 for the frame calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "map/records.h"
#include "platform/board.h"
#include "platform/mailbox.h"

// "can%d" with n - 1 (channel 1 is can0); 0 for n < 1 or no name buffer, else 1.
int make_can_dev(int n, char* name);
// Brings the interface up at the configured bit rate (down) with ./ip; 1 when the command
// succeeded, 0 for a bad name or a failed command.
int fc_open(const char* name, const FcConfig* cfg);
int fc_close(const char* name);
// The CAN settings out of and into the system parameter block; -1 for a negative handle.
int fc_get_config(int h, FcConfig* out);
int fc_set_config(int h, const FcConfig* in);
// The raw frame socket of channel n, receiving nothing until its filters are set.
int create_can_socket(int n);
// The three answer identifiers of the modules (0x0FE, 0x2FE, 0x4FE), and the error frames
// of controller problems and bus-off. 0 or -1.
int add_filter(int fd);
int add_err_filter(int fd);
// One frame: identifier & 0x7FF, remote flag, len 0..8 bytes. Bytes written, or -1.
int fc_write_frame(int fd, uint32_t id, bool remote, const uint8_t* data, int len);
// One frame that passed the filters: its data length (cut to cap) with the identifier in
// *id; -1 for none or a read error, -2 for an error frame.
int fc_read_frame(int fd, uint32_t* id, uint8_t* buf, int cap);

// The one pass-through exchange with a CAN module, shared by the network and serial tasks
// (requesters) and the CAN link task. The record holds the request; the reply goes back as
// a message to the requester's mailbox, and the requester frames and sends it itself.
struct Fc_Tx_Buf {
  uint8_t* recv_data;
  uint16_t recv_num;
  uint8_t src_port;      // 1, 2 Ethernet port 0, 1; 3, 4, 5 serial port 1, 2, 3
  uint8_t net_protocol;  // 0 serial, 1 TCP, 2 UDP
  uint8_t state;         // 0 idle/answered/failed/given up, 1 queued, 2 in transfer
  uint8_t salve_id;
  uint32_t ticket;  // the exchange that holds the record now (fc_exchange_open)
};
extern Fc_Tx_Buf fc_buf;
inline constexpr int US_NET_TX_BUF_SIZE = 512;
extern uint8_t us_net_tx_buf[US_NET_TX_BUF_SIZE];

// Appends a job to the CAN transfer queue (ModuleJob, common/module.h); a pass-through
// request (module_type 250) goes to its head. 1 when queued, 0 when null or (ordinary
// entries) the queue is full. An entry without a job has no live entry for its outcome.
struct ModuleJob;
int send_fc_module(const ModuleJob* job);
int send_fc_module(const IOMConfig* iomp);

// What the CAN link hands back to the requester of an exchange: the module's raw answer
// (CRC16 last), unframed.
inline constexpr int16_t FC_REPLY_TAKEN = -1;
struct FcReply {
  uint32_t ticket;
  int16_t len;     // bytes in data; 0 the exchange failed; FC_REPLY_TAKEN a newer request took the record
  uint8_t target;  // the module the request named
  uint8_t data[US_NET_TX_BUF_SIZE];
};
using FcReplyBox = platform::Mailbox<FcReply, 4>;
// The mailbox of requester src_port (1, 2 Ethernet ports 0, 1; 3-5 serial ports 1-3), read
// only by that requester's thread; null for any other (serial port 4's requests have no
// reply route).
FcReplyBox* fc_reply_box(uint8_t src_port);

// One pass-through exchange at a time: a new request takes the record from a pending one.
// Every exchange carries a ticket, so that a requester whose record was taken never takes
// the other request's reply for its own.
//
// Copies count bytes of frame into the forwarding buffer, fills the record (recv_num,
// src_port, net_protocol, salve_id = target), sets state 1 and queues a pass-through entry
// for the CAN link (module target, d_address station, signal_type signal, reg_num
// recv_num). A pending (queued or in transfer) exchange of an Ethernet requester that it
// replaces gets FC_REPLY_TAKEN in its mailbox. Gives the exchange's ticket (never 0), or 0
// when the frame does not fit the forwarding buffer.
uint32_t fc_exchange_open(const uint8_t* frame, uint16_t count, uint16_t recv_num, uint8_t src_port,
                          uint8_t protocol, uint8_t target, uint8_t station, uint8_t signal);
// Whether the record still belongs to the exchange.
bool fc_exchange_current(uint32_t ticket);
// The requester (src_port) of the exchange while the record belongs to it, else 0.
uint8_t fc_exchange_requester(uint32_t ticket);
// Gives the record up after a time-out (state 0), only while it still belongs to ticket; a
// reply that comes in later is not handed back.
void fc_exchange_close(uint32_t ticket);
// The CAN link's side. Takes the queued request into req (cap bytes): its ticket, length
// (recv_num, what was received), origin and target; state 2. 0 when no request is queued.
struct FcRequest {
  uint32_t ticket;
  uint16_t recv_num;
  uint16_t received;  // bytes copied into req: all that came in, header included
  uint8_t src_port;
  uint8_t net_protocol;
  uint8_t salve_id;
};
int fc_exchange_take(FcRequest* r, uint8_t* req, uint16_t cap);
// Ends the exchange of the taken request r (state 0) and posts the module's raw reply (n
// bytes, at most the forwarding buffer; n 0: the exchange failed) to r's requester. An
// Ethernet requester gets it only while the record is still r's and not given up; a serial
// requester always gets it, even for a request that a newer one replaced meanwhile.
// 1 when posted, 0 when not.
int fc_exchange_answer(const FcRequest& r, const uint8_t* reply, uint16_t n);
