#!/usr/bin/env python3
"""Random and mutated frames on Modbus TCP, RTU over UDP and serial port 1 at once, FRAMES in
all (default 1 000 000: half on TCP, 47 % on UDP, 3 % on the serial line, which is slow by
nature). Afterwards every service must still answer, and the register image (holding
registers and coils) must differ from its first reading only where the device acknowledged
a write with its normal answer, holding the value of the last such write. Then the board is
power cycled on the same root: start-up must find no invalid record outside the module
tables (the service stores only valid ones; a module entry may become one that does not run
when an end marker before it is overwritten) and every service must answer again.

Frames: valid requests of every function, mutations of them (bytes changed, inserted,
dropped, the length and CRC fixed up or not), plain random bytes, and configuration frames
(function 0x89, 2 % of the frames on each transport, with a valid CRC or MBAP framing):
writes (operation 2) and saves (operation 4) of the settings blocks 1, 2, 3, 4, 5, 17, 18,
20 and 226 at random offsets (some past the block) with random data or the block's first
reading with a few bytes changed, and saves of the analog calibration (target 255, block
161). Every configuration frame must be answered, stored or refused. They leave alone what
the storm itself stands on: serial port 1's record, the network records with their masks
and gateways, and the DNP3 channel's carrier port (which would take a port from Modbus);
PID address records go in with enable 0 (a running loop writes registers the image check
cannot account for) and event records with the alarm off (an alarm whose date is no date
gets no answer at all). Broadcasts are left out: they act without an answer. Over UDP and
the serial line a frame without a valid CRC for station 1 must get no answer; each run of
such frames is followed by a valid read or a configuration frame whose answer must be the
next one to come.

  /usr/bin/python3 tests/soak/frame_storm.py [--frames N] [--seed S]
"""
import argparse
import os
import random
import select
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soaklib  # noqa: E402

WRITE_FCS = (5, 6, 15, 16)


CFG_SHARE = 0.02
# Settings blocks and their sizes.
CFG_BLOCKS = {1: 256, 2: 2048, 3: 64, 4: 512, 5: 1024, 17: 6400, 18: 5252, 20: 116, 226: 2048}
# Bytes [lo, hi) the storm stands on: serial port 1, the network records, masks and
# gateways (block 1); the DNP3 channel's carrier port (block 18).
CFG_KEEP = {1: ((16, 32), (64, 96), (128, 136), (144, 152)), 18: ((0, 1),)}
PID_ENABLE = (24, 25)  # in each 32-byte PID address record
# rtc_alarm_lab: bit 7 turns the alarm on; in the event block and in the system block.
EVENT_ALARM = {3: 8, 1: 192 + 8}


class Tally:
    def __init__(self, name):
        self.name = name
        self.sent = self.answered = self.exceptions = self.unanswered = self.wrong = 0
        self.regs, self.coils = {}, {}  # address -> value of the last acknowledged write
        self.cfg_sent = self.cfg_stored = self.cfg_refused = 0
        self.notes = []

    def note(self, msg):
        if len(self.notes) < 5:
            self.notes.append(msg)

    def acknowledged(self, pdu):
        fc = pdu[0]
        start, qty = struct.unpack(">HH", pdu[1:5])
        if fc == 5:
            self.coils[start] = 1 if qty == 0xFF00 else 0
        elif fc == 6:
            self.regs[start] = qty
        elif fc == 15:
            for j in range(qty):
                self.coils[start + j] = (pdu[6 + j // 8] >> (j % 8)) & 1
        elif fc == 16:
            for j in range(qty):
                self.regs[start + j] = struct.unpack(">H", pdu[6 + 2 * j:8 + 2 * j])[0]


def valid_pdu(rng):
    fc = rng.choice((1, 2, 3, 4, 5, 6, 15, 16))
    if fc in (1, 2):
        return struct.pack(">BHH", fc, rng.randrange(0, 4000), rng.randrange(1, 96))
    if fc in (3, 4):
        return struct.pack(">BHH", fc, rng.randrange(0, 4000), rng.randrange(1, 124))
    if fc == 5:
        return struct.pack(">BHH", 5, rng.randrange(100, 1000), rng.choice((0xFF00, 0)))
    if fc == 6:
        return struct.pack(">BHH", 6, rng.randrange(2000, 3000), rng.randrange(0, 0x10000))
    if fc == 15:
        n = rng.randrange(1, 64)
        data = bytes(rng.randrange(256) for _ in range((n + 7) // 8))
        return struct.pack(">BHHB", 15, rng.randrange(100, 900), n, len(data)) + data
    n = rng.randrange(1, 40)
    return struct.pack(">BHHB", 16, rng.randrange(2000, 2900), n, 2 * n) + bytes(rng.randrange(256) for _ in range(2 * n))


def mutate(rng, b):
    b = bytearray(b)
    for _ in range(rng.randrange(1, 4)):
        op = rng.randrange(4)
        if op == 0 and b:
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif op == 1 and b:
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
        elif op == 2 and len(b) < 250:
            b.insert(rng.randrange(len(b) + 1), rng.randrange(256))
        elif op == 3 and len(b) > 1:
            del b[rng.randrange(len(b))]
    return bytes(b)


def fc_allowed(pdu):
    return bool(pdu) and pdu[0] != soaklib.CFG


def config_request(rng, first):
    """A write or save of a settings block, or a save of the calibration. first: each
    block's first reading (block 161: the calibration file)."""
    if rng.random() < 0.05:
        cal = bytearray(first[161])
        if rng.random() < 0.5:
            cal = bytearray(rng.randrange(256) for _ in range(256))
        for _ in range(rng.randrange(4)):
            cal[rng.randrange(256)] = rng.randrange(256)
        return soaklib.cfg_request(161, soaklib.CFG_SAVE, 0, bytes(cal), length=0, target=soaklib.CFG_CALIBRATION)
    block = rng.choice(sorted(CFG_BLOCKS))
    size = CFG_BLOCKS[block]
    while True:
        if rng.random() < 0.05:
            offset, n = rng.randrange(0x10000), rng.randrange(256)
        else:
            offset = rng.randrange(size)
            n = rng.randrange(min(255, size - offset) + 1)
        if not any(offset < hi and lo < offset + max(n, 1) for lo, hi in CFG_KEEP.get(block, ())):
            break
    if rng.random() < 0.5 and offset + n <= size:
        data = bytearray(first[block][offset:offset + n])
        for _ in range(rng.randrange(4)):
            if data:
                data[rng.randrange(n)] = rng.randrange(256)
    else:
        data = bytearray(rng.randrange(256) for _ in range(n))
    for i in range(n):
        if block == 4 and (offset + i) % 32 in PID_ENABLE:
            data[i] = 0
        if offset + i == EVENT_ALARM.get(block):
            data[i] &= 0x7F
    return soaklib.cfg_request(block, rng.choice((soaklib.CFG_WRITE, soaklib.CFG_SAVE)), offset, bytes(data))


def config_outcome(t, req, ans):
    """Counts the answer (station on, no checksum) to a configuration request."""
    ok = soaklib.cfg_answer_ok(req, ans)
    if ok is None:
        t.wrong += 1
        t.note(f"configuration {req[:8].hex()}: {ans.hex()}")
    elif ok:
        t.cfg_stored += 1
    else:
        t.cfg_refused += 1


def first_readings(host):
    """Every settings block as the device holds it before the storm, and the calibration file."""
    s = socket.create_connection((host, 502), timeout=5)
    first = {b: soaklib.cfg_read_block(s, b, n) for b, n in CFG_BLOCKS.items()}
    req = soaklib.cfg_request(161, soaklib.CFG_CAL_FILE, 0, target=soaklib.CFG_CALIBRATION)
    s.sendall(soaklib.cfg_mbap(1, req))
    first[161] = soaklib.recv_mbap(s)[6 + 8:6 + 8 + 256]
    s.close()
    if len(first[161]) != 256:
        raise RuntimeError("calibration file: short answer")
    return first


def decode_ack(req_pdu, ans_pdu):
    """True when the answer is the normal answer of a write request."""
    return req_pdu[0] in WRITE_FCS and len(ans_pdu) >= 5 and ans_pdu[0] == req_pdu[0] and ans_pdu[1:5] == req_pdu[1:5]


def tcp_worker(t, n, seed, host, first):
    rng = random.Random(seed)
    s = socket.create_connection((host, 502), timeout=2)
    junk = None
    tid = 0
    for _ in range(n):
        kind = rng.random()
        t.sent += 1
        if rng.random() < CFG_SHARE:
            req = config_request(rng, first)
            t.cfg_sent += 1
            tid = (tid + 1) & 0xFFFF
            try:
                s.sendall(soaklib.cfg_mbap(tid, req))
                a = soaklib.recv_mbap(s)
            except (OSError, ConnectionError):
                t.unanswered += 1
                t.note(f"no answer to configuration {req[:8].hex()}")
                s.close()
                s = socket.create_connection((host, 502), timeout=2)
                continue
            t.answered += 1
            if struct.unpack(">H", a[0:2])[0] != tid:
                t.wrong += 1
                t.note(f"tid {tid}: {a.hex()}")
                continue
            if len(req) & 0xFF == 0xFF:
                # An MBAP length whose low byte is 0xFF is answered with exception 3, whatever
                # the function: the server's rule, kept for the peers that rely on it.
                if a[6:] == bytes([req[0], 0x83, 3]):
                    t.cfg_refused += 1
                else:
                    t.wrong += 1
                    t.note(f"length 0x..FF configuration {req[:8].hex()}: {a.hex()}")
                continue
            config_outcome(t, req, a[6:])
            continue
        if kind < 0.15:  # plain random bytes on a connection of their own
            if junk is None:
                junk = socket.create_connection((host, 502), timeout=2)
            try:
                junk.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))))
                if rng.random() < 0.05:
                    junk.close()
                    junk = None
            except OSError:
                junk = None
            continue
        pdu = valid_pdu(rng)
        if kind > 0.4:
            pdu = mutate(rng, pdu)
            if not fc_allowed(pdu):
                pdu = valid_pdu(rng)
        tid = (tid + 1) & 0xFFFF
        try:
            s.sendall(soaklib.mbap(tid, pdu))
            a = soaklib.recv_mbap(s)
        except (OSError, ConnectionError):
            t.unanswered += 1
            try:
                s.close()
            except OSError:
                pass
            s = socket.create_connection((host, 502), timeout=2)
            continue
        t.answered += 1
        if struct.unpack(">H", a[0:2])[0] != tid:
            t.wrong += 1
            t.note(f"tid {tid}: {a.hex()}")
            continue
        if a[7] & 0x80:
            t.exceptions += 1
        elif decode_ack(pdu, a[7:]):
            t.acknowledged(pdu)
    s.close()
    if junk:
        junk.close()


class RtuLink:
    """RTU frames over a datagram socket or the serial line, one answer per valid frame."""

    def __init__(self, kind, root):
        self.kind = kind
        if kind == "udp":
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.connect((soaklib.DEVICE[0], 500))
            self.fd = self.sock.fileno()
        else:
            self.fd = os.open(os.path.join(root, "dev", "ttyS1.peer"), os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd)
            termios.tcflush(self.fd, termios.TCIOFLUSH)

    def send(self, frame):
        if self.kind == "udp":
            self.sock.send(frame)
        else:
            os.write(self.fd, frame)

    def recv(self, wait):
        """One answer: a datagram, or serial bytes up to a pause."""
        r, _, _ = select.select([self.fd], [], [], wait)
        if not r:
            return None
        if self.kind == "udp":
            return self.sock.recv(2048)
        buf = os.read(self.fd, 2048)
        while select.select([self.fd], [], [], 0.02)[0]:
            buf += os.read(self.fd, 2048)
        return buf

    def gap(self):
        """Silence after frames that leave a partial frame behind: longer than time_out."""
        if self.kind == "serial":
            time.sleep(0.03)


def ask(t, link, frame, what, history):
    """Sends a frame that must be answered: the answer, counted, or None (counted unanswered)."""
    link.send(frame)
    a = link.recv(2.0)
    if a is None:
        t.unanswered += 1
        t.note(f"no answer to {what} after {' '.join(h.hex() for h in history)}")
        return None
    t.answered += 1
    return a


def rtu_worker(t, n, seed, root, kind, first):
    rng = random.Random(seed)
    link = RtuLink(kind, root)
    quiet = 0  # frames sent since the last answer that must not be answered
    history = []
    for i in range(n):
        t.sent += 1
        if rng.random() < CFG_SHARE:
            req = config_request(rng, first)
            t.cfg_sent += 1
            frame = req + soaklib.crc16(req)
            history = (history + [frame])[-6:]
            if quiet:
                link.gap()  # what the quiet frames left behind must not swallow the request
            quiet = 0
            a = ask(t, link, frame, f"configuration {req[:8].hex()}", history)
            if a is None:
                continue
            if len(a) < 10 or soaklib.crc16(a[:-2]) != a[-2:]:
                t.wrong += 1
                t.note(f"configuration {req[:8].hex()} -> {a.hex()}")
                continue
            config_outcome(t, req, a[:-2])
            continue
        kindr = rng.random()
        if kindr < 0.2:
            frame = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 260)))
        else:
            body = b"\x01" + valid_pdu(rng)
            if kindr > 0.45:
                body = mutate(rng, body)
                if not body or body[0] == 0:
                    body = b"\x01" + body[1:]
            frame = body + soaklib.crc16(body)
            if kindr > 0.45 and rng.random() < 0.3:
                frame = mutate(rng, frame)  # most likely a bad CRC now
        ok_crc = len(frame) >= 4 and soaklib.crc16(frame[:-2]) == frame[-2:]
        if ok_crc and not (frame[0] == 1 and fc_allowed(frame[1:-2])):
            frame = frame[:-1] + bytes([frame[-1] ^ 0xFF])  # broadcasts and 0x89: CRC spoilt
            ok_crc = False
        if kind == "udp":
            expect, used = ok_crc and frame[0] == 1, len(frame)
        else:
            used = serial_taken(frame)
            expect = used > 0 and fc_allowed(frame[1:used - 2])
        history = (history + [frame])[-6:]
        if not expect:
            link.send(frame)
            if kind == "serial" and serial_pending(frame):
                link.gap()
            quiet += 1
            if quiet < 20 and i < n - 1:
                continue
            link.gap()
            body = b"\x01" + struct.pack(">BHH", 3, 0, 1)
            frame, expect = body + soaklib.crc16(body), True
            used = len(frame)
        elif quiet:
            link.gap()
        quiet = 0
        a = ask(t, link, frame, frame.hex(), history)
        if a is None:
            continue
        if len(a) < 5 or soaklib.crc16(a[:-2]) != a[-2:] or a[0] != 1 or (a[1] & 0x7F) != (frame[1] & 0x7F):
            t.wrong += 1
            t.note(f"{frame.hex()} -> {a.hex()} after {' '.join(h.hex() for h in history)}")
            continue
        if a[1] & 0x80:
            t.exceptions += 1
        elif decode_ack(frame[1:used - 2], a[1:-2]):
            t.acknowledged(frame[1:used - 2])


def serial_taken(frame):
    """Length of the frame the serial slave takes from the start of frame, or 0: a known
    function, the length that function implies (a byte count for 15 and 16, in 8 bits as
    the device counts it), and a good CRC over that length. A frame of the old configuration
    function (0x88) is taken whole once its CRC checks, and answered with an exception."""
    if len(frame) < 5 or frame[0] != 1:
        return 0
    fc = frame[1]
    if fc == 0x88:
        return len(frame) if soaklib.crc16(frame[:-2]) == frame[-2:] else 0
    if 1 <= fc <= 6:
        n = 8
    elif fc in (15, 16) and len(frame) >= 7:
        n = (frame[6] + 9) & 0xFF
    else:
        return 0
    if n < 5 or n > len(frame) or soaklib.crc16(frame[:n - 2]) != frame[n - 2:n]:
        return 0
    return n


def serial_pending(frame):
    """True when the serial slave keeps frame and waits for more bytes (too short for its
    function, or a configuration frame whose CRC does not check yet): the bytes that follow
    would be read as its end, so a pause must let it drop first."""
    if len(frame) < 7:
        return len(frame) < 5 or (frame[0] == 1 and frame[1] in (15, 16, 0x88, 0x89))
    if frame[0] != 1:
        return False
    fc = frame[1]
    if fc in (0x88, 0x89):
        return True
    n = 8 if 1 <= fc <= 6 else (frame[6] + 9) & 0xFF if fc in (15, 16) else 0
    return n > len(frame)


def check_image(before, after, tallies):
    bad = []
    for space, idx in (("register", 0), ("coil", 1)):
        for a, (v0, v1) in enumerate(zip(before[idx], after[idx])):
            allowed = {getattr(t, "regs" if idx == 0 else "coils").get(a) for t in tallies} - {None}
            if (not allowed and v1 != v0) or (allowed and v1 not in allowed):
                bad.append(f"{space} {a}: {v0} -> {v1}, acknowledged writes {sorted(allowed)}")
    return bad


def answering(root):
    """Whether each service answers a read: Modbus TCP on both ports, RTU over UDP, serial
    port 1. The texts, and True when all do."""
    alive, good = [], True
    for host in soaklib.DEVICE:
        try:
            soaklib.read_image(host)
            alive.append(f"TCP {host} answers")
        except Exception as e:  # noqa: BLE001
            alive.append(f"TCP {host} FAILED: {e}")
            good = False
    for kind in ("udp", "serial"):
        link = RtuLink(kind, root)
        body = b"\x01\x03\x00\x00\x00\x01"
        link.send(body + soaklib.crc16(body))
        a = link.recv(2.0)
        ok = a is not None and a[:2] == b"\x01\x03"
        alive.append(f"{kind} {'answers' if ok else 'FAILED'}")
        good &= ok
    return alive, good


def lan_answers():
    alive, good = answering(os.environ["RTU_SOAK_ROOT"])
    print("after the restart: " + ", ".join(alive))
    return 0 if good else 1


def lan_main(args):
    root = os.environ["RTU_SOAK_ROOT"]
    # The serial line drops a partial frame after time_out x 10 ms of silence (factory 1 s).
    r = subprocess.run([os.path.join(soaklib.BIN, "rtuctl"), "-H", soaklib.DEVICE[0], "set", "serial1.time_out=2"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        print(f"rtuctl set serial1.time_out=2: {r.stdout}")
        return 1
    before = soaklib.read_image(soaklib.DEVICE[0])
    first = first_readings(soaklib.DEVICE[0])
    n_tcp = args.frames // 2
    n_serial = args.frames * 3 // 100
    n_udp = args.frames - n_tcp - n_serial
    tallies = [Tally("tcp 0"), Tally("tcp 1"), Tally("udp"), Tally("serial 1")]
    jobs = [threading.Thread(target=tcp_worker, args=(tallies[0], n_tcp // 2, args.seed, soaklib.DEVICE[0], first)),
            threading.Thread(target=tcp_worker,
                             args=(tallies[1], n_tcp - n_tcp // 2, args.seed + 1, soaklib.DEVICE[1], first)),
            threading.Thread(target=rtu_worker, args=(tallies[2], n_udp, args.seed + 2, root, "udp", first)),
            threading.Thread(target=rtu_worker, args=(tallies[3], n_serial, args.seed + 3, root, "serial", first))]
    t0 = time.monotonic()
    for j in jobs:
        j.start()
    for j in jobs:
        j.join()
    wall = time.monotonic() - t0
    good = True
    for t in tallies:
        print(f"{t.name}: {t.sent} frames, {t.answered} answers ({t.exceptions} exceptions), "
              f"{len(t.regs)} registers and {len(t.coils)} coils written, {t.cfg_sent} configuration frames "
              f"({t.cfg_stored} stored, {t.cfg_refused} refused), {t.unanswered} unanswered, {t.wrong} wrong answers")
        for n in t.notes:
            print(f"  {n}")
        # TCP frames may be cut off by a connection the device closed; UDP and serial may not.
        good &= t.wrong == 0 and (t.name.startswith("tcp") or t.unanswered == 0)
    after = soaklib.read_image(soaklib.DEVICE[0])
    alive, answers = answering(root)
    good &= answers
    bad = check_image(before, after, tallies)
    print("afterwards: " + ", ".join(alive))
    print(f"register image: {len(bad)} unexplained changes" + "".join(f"\n  {b}" for b in bad[:10]))
    good &= not bad
    print(f"total: {sum(t.sent for t in tallies)} frames in {wall:.0f} s: {'PASS' if good else 'FAIL'}")
    return 0 if good else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frames", type=int, default=1000000)
    ap.add_argument("--seed", type=int, default=17)
    ap.add_argument("--lan", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--lan-answers", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.lan:
        return lan_main(args)
    if args.lan_answers:
        return lan_answers()
    with soaklib.Board() as b:
        status = soaklib.in_lan(b, __file__, "--lan", "--frames", str(args.frames), "--seed", str(args.seed))
        return restarted(b) or status


def restarted(b):
    """A power cycle on the same root: start-up's reports of invalid records, the parameter
    files, and every service answering again. 0 when all is as required."""
    log = b.path("rtud.log")
    mark = os.path.getsize(log)
    b.restart()
    with open(log, errors="replace") as f:
        f.seek(mark)
        lines = f.read().splitlines()
    invalid = [ln for ln in lines if "invalid record" in ln]
    tables = (".iom_para.cfg", ".iom_extra_para.cfg")
    foreign = [ln for ln in invalid if not any(t in ln for t in tables)]
    print(f"restart on the same root: {len(invalid)} invalid records reported "
          f"({len(invalid) - len(foreign)} module entries held back)" + "".join(f"\n  {ln}" for ln in invalid[:10]))
    sizes = {f: os.path.getsize(b.para_file(f)) for f in soaklib.PARA_FILES}
    wrong_size = [f"{f}: {n} bytes" for f, n in sizes.items() if n % soaklib.PARA_FILES[f]]
    if wrong_size:
        print("parameter files of a wrong size: " + ", ".join(wrong_size))
    answers = soaklib.in_lan(b, __file__, "--lan-answers")
    good = not foreign and not wrong_size and answers == 0
    print(f"restart: {'PASS' if good else 'FAIL'}")
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
