"""Probes run on the LAN side of a simulated board (Debian's interpreter, where pymodbus
lives): the helper texts every snippet may start with, and one runner that parses the JSON
line a snippet prints last."""
import inspect
import json
import textwrap

import serial_util

# The device's addresses on Ethernet ports 0 and 1.
ADDRS = ("192.168.100.75", "192.168.100.76")

# Raw Modbus TCP over a plain socket; answers split by their MBAP length.
RAW = """
import json, socket, struct, threading, time
def conn(host, port=502, timeout=2.0):
    return socket.create_connection((host, port), timeout=timeout)
# A connection once the listener is up (a board just started, or a port just moved).
def conn_when_up(host, port=502, wait=20.0):
    deadline = time.time() + wait
    while True:
        try:
            return conn(host, port)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.2)
def read_hold(tid, unit, start, qty):
    return struct.pack(">HHHBBHH", tid, 0, 6, unit, 3, start, qty)
def recv_some(s, wait=1.0):
    s.settimeout(wait)
    try:
        return s.recv(4096)
    except socket.timeout:
        return None
def frames(buf):
    out = []
    while len(buf) >= 6:
        n = 6 + struct.unpack(">H", buf[4:6])[0]
        if len(buf) < n:
            break
        out.append(buf[:n]); buf = buf[n:]
    return out, buf
def answers(s, want, wait=3.0):
    s.settimeout(wait)
    buf, got = b"", []
    while len(got) < want:
        try:
            data = s.recv(4096)
        except socket.timeout:
            break
        if not data:
            break
        f, buf = frames(buf + data)
        got += f
    return [g.hex() for g in got], buf.hex()
"""

# crc16(data): data with its Modbus CRC, for serial and forwarded frames.
RAW += inspect.getsource(serial_util.crc16)

# A pymodbus client on Ethernet port 0, with holding registers by Modbus number.
MODBUS = """
import json, struct, time
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("192.168.100.75", port=502)
c.params.timeout = 2
assert c.connect()
def rd(a, n=1):
    r = c.read_holding_registers(a - 40001, n, slave=1)
    assert not r.isError(), r
    return r.registers
def wr(a, v):
    assert not c.write_register(a - 40001, v, slave=1).isError()
def rd_f(a):
    lo, hi = rd(a, 2)
    return struct.unpack("<f", struct.pack("<HH", lo, hi))[0]
"""


def run(sim, code, helpers="", timeout=90):
    """Runs helpers + code on the LAN side; the last line it prints, as JSON (None if none)."""
    r = sim.python_lan(helpers + textwrap.dedent(code), timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.strip()
    return json.loads(out.splitlines()[-1]) if out else None
