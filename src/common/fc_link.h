// The CAN framing as pure functions: the segments a request goes out in, the request a
// module gets for a configuration frame that came in on a port, and the shape of its reply
// for the network or a serial port.
// Results: lengths, 0 when there is nothing to send.
#pragma once
#include <cstdint>

// The next segment of a request of len bytes held in a buffer of cap bytes, sent bytes of
// it gone already: 0 to 8 bytes from offset sent, never past len nor cap.
int fc_next_segment(int len, int sent, int cap);

// The request for the module from the bytes that came in (received of them): over TCP
// (net_protocol 1 from an Ethernet port) the frame after its 6-byte header, 8 bytes plus
// the data length byte when the operation carries data; otherwise recv_num bytes. Byte 0
// becomes byte 1, as the modules expect. Never reads past what was received nor writes
// past cap. Gives the length without CRC, 0 when the frame is shorter than it says.
int fc_pass_request(const uint8_t* in, uint16_t received, uint16_t recv_num, uint8_t src_port,
                    uint8_t net_protocol, uint8_t* out, int cap);
// The reply (L bytes, CRC16 last) for the network: TCP keeps bytes 0-3 of the request's
// header (req_hdr), gets the length in bytes 4-5 and salve_id in byte 6, without the
// reply's CRC (L + 4 bytes); UDP gets salve_id in byte 2 and a new CRC16 (L bytes). 0
// when it would not fit cap.
int net_cfg_link(uint8_t* out, int cap, const uint8_t* req_hdr, const uint8_t* reply, int L, uint8_t net_protocol,
                 uint8_t salve_id);
// The reply for a serial port: salve_id in byte 0, a new CRC16 (L bytes); 0 when too long.
int us_cfg_link(uint8_t* out, int cap, const uint8_t* reply, int L, uint8_t salve_id);
