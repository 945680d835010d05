// The network server of one Ethernet port: Modbus TCP on P + 2 (8 connections), Modbus
// RTU frames over UDP on P, and the configuration protocol (0x89) on both.
#pragma once
#include <cstdint>

#include "common/modbus_frame.h"
#include "drivers/can_driver.h"
#include "map/register_image.h"

inline constexpr int NET_BUF_SIZE = 1024;
static_assert(NET_BUF_SIZE == MBAP_BUF_SIZE);
inline constexpr int MODBUS_TCP_LINKS = 8;
// Result of the configuration paths when the request went to a CAN module instead of
// being answered here (distinct from every answer length).
inline constexpr int NET_FORWARDED = -1;

extern int modbus_tcp_link_fd[2][MODBUS_TCP_LINKS];

void* net_rx_task(void* arg);

// Answers every complete Modbus TCP frame of one read (count bytes) into ack, which holds
// NET_BUF_SIZE bytes, each by its own function byte (configuration frames included, in
// the connection's session s); frames shorter than their MBAP length, frames whose answer
// would not fit and a frame for a CAN module are not answered (nor is anything after
// them). Returns the answer length.
u_short make_modbus_ack(CfgSession& s, const u_char* req, u_char* ack, u_short count);
// Configuration over TCP (session s): every frame of the read is answered by its own
// function byte, the answers written over buf (NET_BUF_SIZE bytes). Returns their length,
// 0 for none, or NET_FORWARDED when a frame for a CAN module was met: that frame and the
// bytes after it went to the module (*ticket names the exchange); the answers before it
// stay in buf.
int cfg_tcp_ack(CfgSession& s, u_char* buf, u_short count, int port, uint32_t* ticket = nullptr);
// Modbus and configuration over UDP (the sender's session s): one checked datagram (CRC
// included in count); the answer gets its CRC16. Returns its length, 0 for none, or
// NET_FORWARDED (*ticket set).
int cfg_udp_ack(CfgSession& s, const u_char* dgram, u_char* ack, u_short count, int port, uint32_t* ticket = nullptr);
// Queue a pass-through request; give the exchange's ticket, 0 when it was not queued.
int cfg_tcp_exter_ack(const u_char* req, u_short count, int port);
int cfg_udp_exter_ack(const u_char* dgram, u_short count, int port);
// Waits up to m x 10 ms on its requester's mailbox for the reply of exchange ticket, as a
// requester that does nothing else meanwhile: 0 reply in (the CAN link's message in *got),
// 1 timed out (the record given up) or the record taken by a newer request. Messages of
// other exchanges in that mailbox are dropped.
int cfg_timeout(int m, uint32_t ticket, FcReply* got = nullptr);
