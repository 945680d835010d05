"""Helpers of the serial and local I/O suites: the ports' settings in the parameter map,
raw frames on a port's far end."""
import mmap
import os
import struct
import time

import serial

MAP = "dev/shm/.sys_para_map.cfg"
# UsartConfig of serial port n in the map: ports 1-3 at 16 + 16 n, port 4 at 176.
FIELDS = {"station": (0, "B"), "protocol": (1, "B"), "state": (2, "B"), "duplex": (3, "B"), "baud": (4, "<I"),
          "time_out": (12, "<H"), "time_delay": (14, "<H")}


def usart_ofs(port):
    return 176 if port == 4 else 16 + 16 * port


def set_port(sim, port, **values):
    with open(sim.path(MAP), "r+b") as f, mmap.mmap(f.fileno(), 0x6000) as m:
        for name, v in values.items():
            ofs, fmt = FIELDS[name]
            struct.pack_into(fmt, m, usart_ofs(port) + ofs, v)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes(data) + struct.pack("<H", crc)


def open_peer(sim, port, timeout=0.5):
    s = serial.Serial(sim.peer(port), 9600, timeout=timeout)
    s.reset_input_buffer()
    return s


def read_for(s, seconds):
    """Everything that arrives within the given time."""
    out = b""
    deadline = time.time() + seconds
    while time.time() < deadline:
        out += s.read(s.in_waiting or 1)
    return out


def read_n(s, n, timeout=3.0):
    out = b""
    deadline = time.time() + timeout
    while len(out) < n and time.time() < deadline:
        out += s.read(n - len(out))
    return out
