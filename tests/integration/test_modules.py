"""Extension I/O modules on serial port 2: a module table loaded with rtuctl, iomsim as the
module on dev/ttyS2.peer, the device read and written as a Modbus slave on port 1."""
import json
import mmap
import os
import signal
import struct
import subprocess
import time

import pytest
from pymodbus.client import ModbusSerialClient
from pymodbus.transaction import ModbusRtuFramer

from conftest import binary, rtuctl_ok as rtuctl, wait_for
from serial_util import MAP

IOM_TABLE = 272
TRIG_AREA = 19200
ERR_PORT2 = 0x200

TABLE = [
    # the module's holding registers 0-3 into the device's 40101-40104
    {"port": 2, "unit": 7, "function": 3, "period": "100ms", "local": 40101, "module": 40001, "count": 4},
    # the device's coils 1-9 into the module's coils 0-8
    {"port": 2, "unit": 7, "function": 15, "period": "200ms", "local": 1, "module": 1, "count": 9},
    # polled once after the load
    {"port": 2, "unit": 7, "function": 4, "period": "once", "local": 30101, "module": 30001, "count": 2},
]
COILS = [True, False, True, False, False, False, False, False, True]


def map_bytes(sim, ofs, n):
    with open(sim.path(MAP), "rb") as f, mmap.mmap(f.fileno(), 0x6000, access=mmap.ACCESS_READ) as m:
        return bytes(m[ofs:ofs + n])


def map_write(sim, ofs, data):
    with open(sim.path(MAP), "r+b") as f, mmap.mmap(f.fileno(), 0x6000) as m:
        m[ofs:ofs + len(data)] = data


def sys_err(sim):
    return struct.unpack("<H", map_bytes(sim, 6, 2))[0]


def entry(sim, i):
    """(state, err_count) of module-table entry i."""
    e = map_bytes(sim, IOM_TABLE + 16 * i, 16)
    return e[14], struct.unpack_from("<H", e, 12)[0]


class Module:
    """An iomsim process on the far end of port 2, ended by its PID."""

    def __init__(self, sim, ascii_mode):
        self.sock = sim.path("run/iomsim.sock")
        self.logf = open(sim.path("iomsim.log"), "ab")
        args = [binary("iomsim"), "--unit", "7", "--control", self.sock, "--set", "7:hr:0=11,22,33,44",
                "--set", "7:ir:0=501,502"] + (["--ascii"] if ascii_mode else []) + [sim.peer(2)]
        self.p = subprocess.Popen(args, stdout=self.logf, stderr=self.logf)
        assert wait_for(lambda: os.path.exists(self.sock), timeout=5)

    def ctl(self, *words):
        r = subprocess.run([binary("iomsim"), "--ctl", self.sock, *map(str, words)], stdout=subprocess.PIPE,
                           text=True, check=True)
        return json.loads(r.stdout)

    def calls(self, fn):
        return self.ctl("stats")["per_function"].get(f"7:{fn}", 0)

    def close(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=5)
        self.logf.close()


def device(sim):
    c = ModbusSerialClient(sim.peer(1), framer=ModbusRtuFramer, baudrate=9600, timeout=2, retries=1)
    assert c.connect()
    return c


def holds(c, start, n):
    r = c.read_holding_registers(start, n, slave=1)
    assert not r.isError(), r
    return r.registers


@pytest.fixture(params=["rtu", "ascii"])
def line(sim, request):
    ascii_mode = request.param == "ascii"
    m = Module(sim, ascii_mode)
    rtuctl(sim, "set", "serial2.state=1", f"serial2.protocol={2 if ascii_mode else 1}", "serial2.time_out=20")
    yield m
    m.close()
    rtuctl(sim, "modules", "load", "-", input="[]")
    rtuctl(sim, "set", "serial2.state=0", "serial2.protocol=1")


def test_table_moves_data_both_ways_and_recovers_from_a_silent_module(sim, line):
    c = device(sim)
    try:
        assert not c.write_coils(0, COILS, slave=1).isError()
        assert not c.write_registers(100, [0, 0, 0, 0], slave=1).isError()
        rtuctl(sim, "modules", "load", "-", input=json.dumps(TABLE))
        got = json.loads(rtuctl(sim, "modules", "get"))
        assert [{k: e[k] for k in TABLE[0]} for e in got] == TABLE

        assert wait_for(lambda: holds(c, 100, 4) == [11, 22, 33, 44], timeout=5)
        assert wait_for(lambda: line.ctl("get", 7, "co", 0, 9) == [int(b) for b in COILS], timeout=5)
        r = c.read_input_registers(100, 2, slave=1)
        assert r.registers == [501, 502]
        line.ctl("set", 7, "hr", 0, 99, 98)
        assert wait_for(lambda: holds(c, 100, 4) == [99, 98, 33, 44], timeout=5)
        # the once-entry stays at one poll while the others keep going
        start = line.calls(3)
        assert wait_for(lambda: line.calls(3) >= start + 5, timeout=10)
        assert line.calls(4) == 1, line.ctl("stats")

        line.ctl("silent", 1)
        assert wait_for(lambda: sys_err(sim) & ERR_PORT2, timeout=5)
        assert wait_for(lambda: entry(sim, 0)[1] >= 2, timeout=5)
        assert entry(sim, 0)[0] == 1
        leds = set()
        assert wait_for(lambda: leds.add(sim.rtusim("board", "led_error").stdout.strip()) or len(leds) == 2,
                        timeout=5), leds
        line.ctl("silent", 0)
        assert wait_for(lambda: not sys_err(sim) & ERR_PORT2 and entry(sim, 0)[0] == 0, timeout=5)
        count = entry(sim, 0)[1]
        assert wait_for(lambda: sim.rtusim("board", "led_error").stdout.strip() == '"off"', timeout=3)
        time.sleep(0.5)
        assert entry(sim, 0)[1] == count, "no failure counted once the module answers again"
    finally:
        c.close()


@pytest.mark.parametrize("fault", [("exception", 2), ("badcrc", 1)])
def test_an_answer_that_fails_its_checks_writes_nothing(sim, line, fault):
    c = device(sim)
    try:
        assert not c.write_registers(100, [5, 5, 5, 5], slave=1).isError()
        line.ctl(*fault)
        rtuctl(sim, "modules", "load", "-", input=json.dumps(TABLE[:1]))
        assert wait_for(lambda: entry(sim, 0)[1] >= 2, timeout=5)
        assert wait_for(lambda: sys_err(sim) & ERR_PORT2, timeout=3)  # the map word follows every 250 ms
        assert entry(sim, 0)[0] == 1
        assert holds(c, 100, 4) == [5, 5, 5, 5]
    finally:
        line.ctl(fault[0], 0)
        c.close()


def trigger(sim, function, local, module, count):
    """A one-shot request on port 2's trigger entry, as the PLC runtime kernel gives it."""
    e = struct.pack("<BBBBHHH2sHBB", 16, 7, function, 0, local, module, count, b"\0\0", 0, 0, 0)
    map_write(sim, TRIG_AREA + 16, e)
    map_write(sim, TRIG_AREA + 16 + 15, b"\x01")


def test_trigger_request_answered_and_unanswered(sim, line):
    c = device(sim)
    try:
        trigger(sim, 3, 200, 2, 2)
        assert wait_for(lambda: map_bytes(sim, TRIG_AREA + 16 + 14, 1)[0] == 2, timeout=5)
        assert holds(c, 200, 2) == [33, 44]
        line.ctl("silent", 1)
        trigger(sim, 3, 200, 0, 2)
        assert wait_for(lambda: map_bytes(sim, TRIG_AREA + 16 + 14, 1)[0] == 255, timeout=5)
        assert holds(c, 200, 2) == [33, 44]
    finally:
        line.ctl("silent", 0)
        c.close()


@pytest.mark.skipif(os.environ.get("RTU_TRACE", "") not in ("", "1"), reason="RTU_TRACE asks for more than messages")
def test_polls_print_nothing_at_the_default_trace_level(sim, line):
    """A module polled every 100 ms, answering or silent, adds no line to rtud's log."""
    rtuctl(sim, "modules", "load", "-", input=json.dumps(TABLE[:1]))
    assert wait_for(lambda: line.calls(3) >= 1, timeout=5)
    mark = len(sim.log())
    start = line.calls(3)
    assert wait_for(lambda: line.calls(3) >= start + 10, timeout=10)
    line.ctl("silent", 1)
    assert wait_for(lambda: entry(sim, 0)[1] >= 5, timeout=10)
    line.ctl("silent", 0)
    assert sim.log()[mark:] == ""
