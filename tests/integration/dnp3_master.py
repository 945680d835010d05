#!/usr/bin/python3
"""A small scripted DNP3 master for the integration tests and the bench: link frames with
their CRCs, transport segments, application fragments with confirms, a few object codecs,
and a pcap of every byte both ways (raw IPv4/TCP on port 20000, so that tshark's DNP3
dissector decodes it). It runs over a TCP socket or a serial device.

    m = Master(TcpCarrier("192.168.100.75", 505), addr=1, outstation=10, pcap=Pcap("x.pcap"))
    objs = m.read_class0()          # [(group, var, index, value-bytes), ...]
"""
import os
import select
import socket
import struct
import time


def _crc_table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA6BC if c & 1 else c >> 1
        t.append(c)
    return t


_CRC = _crc_table()


def crc_dnp(data):
    crc = 0
    for b in data:
        crc = (crc >> 8) ^ _CRC[(crc ^ b) & 0xFF]
    return (~crc) & 0xFFFF


def link_frame(ctrl, dest, src, data=b""):
    hdr = bytes([0x05, 0x64, 5 + len(data), ctrl]) + struct.pack("<HH", dest, src)
    out = hdr + struct.pack("<H", crc_dnp(hdr))
    for i in range(0, len(data), 16):
        blk = data[i:i + 16]
        out += blk + struct.pack("<H", crc_dnp(blk))
    return out


def parse_frames(buf):
    """Whole frames off the front of buf: ([(ctrl, dest, src, data)], rest). Bad CRCs raise."""
    out = []
    while True:
        i = buf.find(b"\x05\x64")
        if i < 0:
            return out, buf[-1:] if buf[-1:] == b"\x05" else b""
        buf = buf[i:]
        if len(buf) < 10:
            return out, buf
        n = buf[2] - 5
        size = 10 + n + 2 * ((n + 15) // 16)
        if len(buf) < size:
            return out, buf
        if crc_dnp(buf[:8]) != struct.unpack("<H", buf[8:10])[0]:
            raise ValueError("bad header CRC: " + buf[:10].hex())
        data, p = b"", 10
        while len(data) < n:
            k = min(16, n - len(data))
            blk = buf[p:p + k]
            if crc_dnp(blk) != struct.unpack("<H", buf[p + k:p + k + 2])[0]:
                raise ValueError("bad block CRC")
            data += blk
            p += k + 2
        dest, src = struct.unpack("<HH", buf[4:8])
        out.append((buf[3], dest, src, data))
        buf = buf[size:]


class Pcap:
    """Raw-IPv4 pcap: one TCP stream per connection between 10.0.0.1:port and 10.0.0.2:20000."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        self.port = 40000
        self.streams = {}

    def open_stream(self):
        self.port += 1
        sid = self.port
        self.streams[sid] = [1000, 5000]
        self._seg(sid, True, 0x02, b"")
        self._seg(sid, False, 0x12, b"")
        self._seg(sid, True, 0x10, b"")
        return sid

    def close_stream(self, sid):
        if sid not in self.streams:
            return
        self._seg(sid, True, 0x11, b"")
        self._seg(sid, False, 0x11, b"")
        self._seg(sid, True, 0x10, b"")
        del self.streams[sid]

    def data(self, sid, from_master, payload):
        if payload and sid in self.streams:
            self._seg(sid, from_master, 0x18, payload)

    @staticmethod
    def _csum(b, s=0):
        if len(b) % 2:
            b += b"\0"
        for i in range(0, len(b), 2):
            s += b[i] << 8 | b[i + 1]
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        return ~s & 0xFFFF

    def _seg(self, sid, from_master, flags, payload):
        seq = self.streams[sid]
        me, peer = (0, 1) if from_master else (1, 0)
        src = bytes([10, 0, 0, 1 if from_master else 2])
        dst = bytes([10, 0, 0, 2 if from_master else 1])
        sport, dport = (sid, 20000) if from_master else (20000, sid)
        ack = seq[peer] if flags & 0x10 else 0
        tcp = struct.pack(">HHIIBBHHH", sport, dport, seq[me], ack, 0x50, flags, 65535, 0, 0) + payload
        pseudo = src + dst + struct.pack(">BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack(">H", self._csum(pseudo + tcp)) + tcp[18:]
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, src, dst)
        ip = ip[:10] + struct.pack(">H", self._csum(ip)) + ip[12:]
        pkt = ip + tcp
        seq[me] = (seq[me] + len(payload) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF
        t = time.time()
        self.f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(pkt), len(pkt)) + pkt)
        self.f.flush()

    def close(self):
        self.f.close()


class TcpCarrier:
    def __init__(self, host, port, timeout=3.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, b):
        self.sock.sendall(b)

    def recv(self, wait):
        r, _, _ = select.select([self.sock], [], [], max(wait, 0))
        if not r:
            return None
        data = self.sock.recv(4096)
        if not data:
            raise ConnectionError("closed by the outstation")
        return data

    def close(self):
        self.sock.close()


class SerialCarrier:
    def __init__(self, path):
        import termios
        import tty
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)

    def send(self, b):
        while b:
            b = b[os.write(self.fd, b):]

    def recv(self, wait):
        r, _, _ = select.select([self.fd], [], [], max(wait, 0))
        return os.read(self.fd, 4096) if r else None

    def close(self):
        os.close(self.fd)


# Object sizes by (group, variation) for the fixed-size objects the device sends.
SIZES = {(1, 1): 0, (1, 2): 1, (2, 1): 1, (2, 2): 7, (2, 3): 3, (10, 1): 0, (10, 2): 1, (11, 1): 1, (11, 2): 7,
         (12, 1): 11, (20, 1): 5, (20, 2): 3, (20, 5): 4, (20, 6): 2, (21, 1): 5, (21, 2): 3, (21, 5): 11,
         (21, 6): 9, (21, 9): 4, (21, 10): 2, (22, 1): 5, (22, 2): 3, (22, 5): 11, (22, 6): 9, (23, 1): 5,
         (23, 2): 3, (23, 5): 11, (23, 6): 9, (30, 1): 5, (30, 2): 3, (30, 3): 4, (30, 4): 2, (30, 5): 5,
         (30, 6): 9, (32, 1): 5, (32, 2): 3, (32, 3): 11, (32, 4): 9, (32, 5): 5, (32, 6): 9, (32, 7): 11,
         (40, 1): 5, (40, 2): 3, (40, 3): 5, (40, 4): 9, (41, 1): 5, (41, 2): 3, (41, 3): 5, (41, 4): 9,
         (50, 1): 6, (51, 1): 6, (51, 2): 6, (52, 1): 2, (52, 2): 2, (80, 1): 0}


def parse_objects(b):
    """Response objects: [(group, var, index, bytes)] (packed binaries give one byte per point)."""
    out, p = [], 0
    while p + 3 <= len(b):
        g, v, q = b[p], b[p + 1], b[p + 2]
        p += 3
        code, prefix = q & 0x0F, (q >> 4) & 0x07
        if code in (0, 1):
            w = 1 if code == 0 else 2
            start = int.from_bytes(b[p:p + w], "little")
            stop = int.from_bytes(b[p + w:p + 2 * w], "little")
            p += 2 * w
            idx = list(range(start, stop + 1))
            count = len(idx)
        elif code in (7, 8, 9, 0x0B):
            w = {7: 1, 8: 2, 9: 4, 0x0B: 1}[code]
            count = int.from_bytes(b[p:p + w], "little")
            p += w
            idx = None
        elif code == 6:
            out.append((g, v, None, b""))
            continue
        else:
            raise ValueError(f"qualifier {q:#x} not handled")
        pw = {0: 0, 1: 1, 2: 2, 3: 4, 4: 1, 5: 2, 6: 4}[prefix]
        if g in (1, 10) and v == 1:  # packed bits
            nbytes = (count + 7) // 8
            bits = b[p:p + nbytes]
            p += nbytes
            for k in range(count):
                out.append((g, v, idx[k], bytes([(bits[k // 8] >> (k % 8)) & 1])))
            continue
        for k in range(count):
            i = None
            if pw:
                i = int.from_bytes(b[p:p + pw], "little")
                p += pw
            elif idx is not None:
                i = idx[k]
            if g == 0:  # device attribute: type, length, value
                n = 2 + b[p + 1]
            elif g in (110, 111):
                n = v
            elif g == 70:
                n = i  # free format: the prefix is the object size
                i = None
            else:
                n = SIZES[(g, v)]
            out.append((g, v, i, bytes(b[p:p + n])))
            p += n
    return out


class Master:
    def __init__(self, carrier, addr=1, outstation=10, pcap=None):
        self.c = carrier
        self.addr, self.outstation = addr, outstation
        self.seq = 0
        self.tseq = 0
        self.rx = b""
        self.reasm = None
        self.pcap = pcap
        self.sid = pcap.open_stream() if pcap else None
        self.unsol = []  # unsolicited fragments seen
        self.ctrls = []  # link control byte of every frame from the outstation
        self.auto_confirm = True  # False: solicited fragments asking a confirm wait for confirm()
        self.fragments = []  # queued (ac, fc, iin, objs) not yet taken

    def close(self):
        self.c.close()
        if self.pcap:
            self.pcap.close_stream(self.sid)

    def _send(self, b):
        if self.pcap:
            self.pcap.data(self.sid, True, b)
        self.c.send(b)

    def send_link(self, ctrl, data=b""):
        self._send(link_frame(ctrl, self.outstation, self.addr, data))

    def send_fragment(self, frag):
        for i in range(0, len(frag), 249):
            chunk = frag[i:i + 249]
            th = (0x40 if i == 0 else 0) | (0x80 if i + 249 >= len(frag) else 0) | (self.tseq & 0x3F)
            self.tseq += 1
            self.send_link(0xC4, bytes([th]) + chunk)

    def _pump(self, wait):
        data = self.c.recv(wait)
        if data is None:
            return False
        if self.pcap:
            self.pcap.data(self.sid, False, data)
        frames, self.rx = parse_frames(self.rx + data)
        for ctrl, dest, src, d in frames:
            self.ctrls.append(ctrl)
            func = ctrl & 0x0F
            if ctrl & 0x40:  # primary from the outstation
                if func == 0:  # RESET_LINK
                    self.send_link(0x80)
                elif func == 9:  # REQUEST_LINK_STATUS
                    self.send_link(0x8B)
                elif func in (3, 4):
                    if func == 3:
                        self.send_link(0x80)
                    self._segment(d)
        return True

    def _segment(self, d):
        th, body = d[0], d[1:]
        if th & 0x40:
            self.reasm = b""
        if self.reasm is None:
            return
        self.reasm += body
        if th & 0x80:
            f, self.reasm = self.reasm, None
            ac, fc = f[0], f[1]
            iin = f[2] << 8 | f[3] if len(f) >= 4 else 0
            if ac & 0x20 and (self.auto_confirm or ac & 0x10):  # confirm requested
                self.send_fragment(bytes([0xC0 | (ac & 0x10) | (ac & 0x0F), 0]))
            if ac & 0x10:
                self.unsol.append((ac, fc, iin, f[4:]))
            else:
                self.fragments.append((ac, fc, iin, f[4:]))

    def receive(self, timeout=2.0):
        """The next solicited response fragment, or None."""
        end = time.time() + timeout
        while not self.fragments:
            left = end - time.time()
            if left <= 0 or not self._pump(left):
                return None
        return self.fragments.pop(0)

    def confirm(self, ac):
        """Confirms the fragment whose application control byte was ac."""
        self.send_fragment(bytes([0xC0 | (ac & 0x10) | (ac & 0x0F), 0]))

    def send_request(self, fc, objs=b""):
        """Sends fc without waiting; gives its sequence number."""
        self.fragments.clear()
        seq = self.seq & 0x0F
        self.seq += 1
        self.send_fragment(bytes([0xC0 | seq, fc]) + objs)
        return seq

    def request(self, fc, objs=b"", timeout=2.0):
        """Sends fc; gives (iin, objects bytes of every fragment of the response)."""
        self.fragments.clear()
        seq = self.seq & 0x0F
        self.seq += 1
        self.send_fragment(bytes([0xC0 | seq, fc]) + objs)
        iin, body = None, b""
        while True:
            f = self.receive(timeout)
            if f is None:
                raise TimeoutError(f"no response to function {fc}")
            ac, _, fiin, o = f
            if (ac & 0x0F) != seq:
                continue
            iin = fiin if iin is None else iin | fiin
            body += o
            if ac & 0x40:
                return iin, body

    # Requests
    def read(self, *headers):
        iin, body = self.request(1, b"".join(headers))
        return iin, parse_objects(body)

    def read_class0(self):
        return self.read(hdr_all(60, 1))

    def read_events(self, classes=(1, 2, 3)):
        return self.read(*[hdr_all(60, 1 + c) for c in classes])


def hdr_all(g, v):
    return bytes([g, v, 0x06])


def hdr_range(g, v, start, stop):
    return bytes([g, v, 0x00, start, stop])


def crob(index, code, count=1, on=100, off=100):
    return bytes([12, 1, 0x17, 1, index, code, count]) + struct.pack("<II", on, off) + b"\0"


def aout_int16(index, value):
    return bytes([41, 2, 0x17, 1, index]) + struct.pack("<hB", value, 0)


def aout_float(index, value):
    return bytes([41, 3, 0x17, 1, index]) + struct.pack("<fB", value, 0)


def time_write(ms):
    return bytes([50, 1, 0x07, 1]) + (ms).to_bytes(6, "little")


def values(objs, group):
    """{index: value bytes} of one group."""
    return {i: v for g, _, i, v in objs if g == group}


def g70(var, body):
    """One free-format g70 object (qualifier 0x5B, one object, 2-byte size)."""
    return bytes([70, var, 0x5B, 1]) + struct.pack("<H", len(body)) + body


def file_auth(user, password):
    u, p = user.encode(), password.encode()
    return g70(2, struct.pack("<HHHHI", 12, len(u), 12 + len(u), len(p), 0) + u + p)


def file_command(name, mode=0, key=0, block=1024, req=1):
    n = name.encode()
    return g70(3, struct.pack("<HH", 26, len(n)) + bytes(6) + struct.pack("<HIIHHH", 0o777, key, 0, mode, block, req) + n)


def file_close(handle, req=1):
    return g70(4, struct.pack("<IIHHB", handle, 0, 0, req, 0))


def file_block(handle, number, data, last):
    return g70(5, struct.pack("<II", handle, number | (0x80000000 if last else 0)) + data)


def g70_objects(body):
    """(variation, object bytes) of every g70 object in a response."""
    return [(v, o) for g, v, _, o in parse_objects(body) if g == 70]


def file_status(body):
    """handle, size, status of a g70v4 answer."""
    for v, o in g70_objects(body):
        if v == 4:
            h, size, _, _, st = struct.unpack("<IIHHB", o[:13])
            return h, size, st
    raise ValueError("no file status in " + body.hex())


def read_file(m, handle):
    """Every g70v5 block of the open file (or listing) up to the last one."""
    data = b""
    for _ in range(10000):
        iin, body = m.request(1, hdr_all(70, 5))
        blocks = [o for v, o in g70_objects(body) if v == 5]
        if not blocks:
            raise ValueError("no file block: " + body.hex())
        h, num = struct.unpack("<II", blocks[0][:8])
        data += blocks[0][8:]
        if num & 0x80000000:
            return data
    raise ValueError("no last block")


def directory_names(listing):
    names, p = [], 0
    while p + 20 <= len(listing):
        name_ofs, name_len = struct.unpack("<HH", listing[p:p + 4])
        names.append(listing[p + name_ofs:p + name_ofs + name_len].decode())
        p += name_ofs + name_len
    return names


def attr_read(var):
    return hdr_range(0, var, 0, 0)


def attributes(objs):
    """{variation: value} of group 0 objects: texts as str, numbers as int."""
    out = {}
    for g, v, _, o in objs:
        if g != 0:
            continue
        t, n, val = o[0], o[1], o[2:2 + o[1]]
        out[v] = val.decode(errors="replace") if t == 1 else int.from_bytes(val, "little", signed=t == 3)
    return out
