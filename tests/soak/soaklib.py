"""Shared pieces of the soak and fault tests: a simulated board driven through rtusim, and
Modbus framing helpers. Every test here starts its own board in namespaces that rtusim
makes, sends traffic only inside them, and ends only what it started."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

PY = "/usr/bin/python3"

# From the integration tests: the parameter files and their sizes, the CRC, the addresses.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration"))
from conftest import BIN, PARA_FILES, Sim, binary  # noqa: E402
import serial_util  # noqa: E402
from lan import ADDRS as DEVICE  # noqa: E402


class Board(Sim):
    """A simulated board in a root of its own, removed again when it stops."""

    def __init__(self):
        super().__init__(tempfile.mkdtemp(prefix="rtu-soak-"))

    def start(self):
        super().start()
        return self

    def stop(self):
        super().stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def lan(self, cmd):
        """A command on the LAN side (192.168.100.1)."""
        return [binary("rtusim"), "exec", "--root", self.root, "--", *cmd]

    def rtuctl(self, *args, timeout=30):
        return subprocess.run(self.lan([binary("rtuctl"), "-H", DEVICE[0], *args]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)

    def para_file(self, name):
        return self.path("mnt/user/data_flash/" + name)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def in_lan(board, script, *args):
    """Re-runs a soak script on the LAN side of the board; returns its exit status."""
    env = dict(os.environ, RTU_SOAK_ROOT=board.root)
    return subprocess.run(board.lan([PY, os.path.abspath(script), *args]), env=env).returncode


def crc16(data):
    """The two CRC bytes a serial frame ends with."""
    return serial_util.crc16(data)[-2:]


def mbap(tid, pdu, unit=1):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            raise ConnectionError("closed")
        buf += d
    return buf


def recv_mbap(s):
    hdr = recv_exact(s, 7)
    n = struct.unpack(">H", hdr[4:6])[0]
    return hdr + recv_exact(s, n - 1)


# Configuration protocol 0x89: station, 0x89, target, block, operation, offset (high byte
# first), length, data. Target 254 the settings blocks, 255 the analog calibration.
CFG = 0x89
CFG_READ, CFG_WRITE, CFG_CAL_FILE, CFG_SAVE = 1, 2, 3, 4
CFG_SETTINGS, CFG_CALIBRATION = 254, 255


def cfg_request(block, op, offset, data=b"", length=None, target=CFG_SETTINGS, station=1):
    n = len(data) if length is None else length
    return bytes([station, CFG, target, block, op, offset >> 8, offset & 0xFF, n]) + data


def cfg_mbap(tid, request):
    """A configuration request over Modbus TCP: the station is the unit byte."""
    return mbap(tid, request[1:], unit=request[0])


def cfg_answer_ok(request, answer):
    """Whether answer (station on, no checksum) is the service's answer to request: its
    header echoed (the extra module table answers with target and block 1), or refused
    (block 0x80 and a text). None for something else."""
    if len(answer) < 8 or answer[0] != request[0] or answer[1] != CFG or answer[4:7] != request[4:7]:
        return None
    if answer[3] == 0x80:
        return False
    if request[3] == 226:
        return answer[2:4] == b"\x01\x01"
    return answer[2:4] == request[2:4]


def cfg_read_block(sock, block, size, tid=1):
    """A whole settings block read over Modbus TCP, 255 bytes a request."""
    out = b""
    while len(out) < size:
        n = min(255, size - len(out))
        req = cfg_request(block, CFG_READ, len(out), length=n)
        sock.sendall(cfg_mbap(tid, req))
        a = recv_mbap(sock)[6:]
        if cfg_answer_ok(req, a) is not True:
            raise RuntimeError(f"read of block {block} at {len(out)}: {a.hex()}")
        out += a[8:8 + n]
        tid += 1
    return out


def read_image(host, port=502):
    """Holding registers 0..9998 and coils 0..4095 over Modbus TCP."""
    s = socket.create_connection((host, port), timeout=5)
    regs, coils, tid = [], [], 1
    for start in range(0, 9999, 124):
        n = min(124, 9999 - start)
        s.sendall(mbap(tid, struct.pack(">BHH", 3, start, n)))
        a = recv_mbap(s)
        if a[7] != 3:
            raise RuntimeError(f"read of {start}: exception {a.hex()}")
        regs += list(struct.unpack(f">{n}H", a[9:9 + 2 * n]))
        tid += 1
    for start in range(0, 4096, 1999):
        n = min(1999, 4096 - start)
        s.sendall(mbap(tid, struct.pack(">BHH", 1, start, n)))
        a = recv_mbap(s)
        if a[7] != 1:
            raise RuntimeError(f"coil read of {start}: exception {a.hex()}")
        bits = a[9:]
        coils += [(bits[j // 8] >> (j % 8)) & 1 for j in range(n)]
        tid += 1
    s.close()
    return regs, coils
