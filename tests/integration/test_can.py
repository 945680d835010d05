"""CAN extension modules on the simulated board's bus: iomsim --can as node 5, a CAN entry
of the module table, the fault bit, and configuration pass-through from UDP, TCP and
serial port 1 with the reply back on the same path."""
import json
import os
import signal
import struct
import time
import subprocess

import pytest

import lan
from conftest import binary, rtuctl_ok as rtuctl, wait_for
from serial_util import crc16 as with_crc, open_peer, read_for

CAN_FAULT = 0x10


def crc_ok(frame):
    return len(frame) > 2 and with_crc(frame[:-2]) == frame
# Extra-table entry 0: module 5's holding registers 0-1 into the device's 40211-40212, every
# 10 passes; entry 1 ends the table.
EXTRA = ["extra_modules.0.module_type=184", "extra_modules.0.module_address=5", "extra_modules.0.signal_type=3",
         "extra_modules.0.scan_time=10", "extra_modules.0.d_address=210", "extra_modules.0.reg_num=2",
         "extra_modules.1.module_type=255"]


def sys_err(sim):
    with open(sim.path("dev/shm/.sys_para_map.cfg"), "rb") as f:
        f.seek(6)
        return struct.unpack("<H", f.read(2))[0]


class CanModule:
    def __init__(self, sim):
        self.sock = sim.path("run/iomsim-can.sock")
        self.logf = open(sim.path("iomsim-can.log"), "ab")
        self.p = subprocess.Popen([binary("iomsim"), "--can", sim.path("run/can0.bus"), "--unit", "5",
                                   "--control", self.sock, "--set", "5:hr:0=1111,2222"],
                                  stdout=self.logf, stderr=self.logf)
        assert wait_for(lambda: os.path.exists(self.sock), timeout=5)

    def ctl(self, *words):
        r = subprocess.run([binary("iomsim"), "--ctl", self.sock, *map(str, words)], stdout=subprocess.PIPE,
                           text=True, check=True)
        return json.loads(r.stdout)

    def close(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=5)
        self.logf.close()


@pytest.fixture(scope="module")
def node(sim):
    m = CanModule(sim)
    yield m
    m.close()




def test_a_can_entry_polls_the_module_and_a_silent_module_sets_the_fault(sim, node):
    rtuctl(sim, "set", *EXTRA)
    assert wait_for(lambda: lan.run(sim, "print(json.dumps(rd(40211, 2)))", lan.MODBUS) == [1111, 2222], timeout=5)
    trace = sim.rtusim("can").stdout
    assert "dev> 005 [6]" in trace and "<mod 0FE" in trace, trace[-500:]
    node.ctl("silent", 1)
    assert wait_for(lambda: sys_err(sim) & CAN_FAULT, timeout=5)
    node.ctl("set", 5, "hr", 0, 3333)
    node.ctl("silent", 0)
    assert wait_for(lambda: not sys_err(sim) & CAN_FAULT, timeout=5)
    assert wait_for(lambda: lan.run(sim, "print(json.dumps(rd(40211, 2)))", lan.MODBUS)[0] == 3333, timeout=5)
    entry = json.loads(rtuctl(sim, "get", "extra_modules"))[0]
    assert entry["state"] == 0 and entry["err_count"] >= 1
    rtuctl(sim, "set", "extra_modules.0.module_type=255")


# Block 1, read 4 bytes at offset 0 of module 5's configuration (iomsim keeps 256 bytes,
# all zero): the reply carries the target in byte 2 and the 4 bytes.
CFG = bytes([1, 0x89, 5, 1, 1, 0, 0, 4])

PASS = """
cfg = bytes.fromhex(CFG)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(2)
u.sendto(crc16(cfg), ("192.168.100.75", 500))
udp = u.recv(600).hex()
s = conn("192.168.100.75")
s.sendall(bytes([0, 9, 0, 0, 0, len(cfg)]) + cfg)
got, rest = answers(s, 1, wait=2)
print(json.dumps({"udp": udp, "tcp": got}))
"""


def test_configuration_requests_reach_the_module_and_come_back_on_their_path(sim, node):
    out = lan.run(sim, PASS.replace("CFG", repr(CFG.hex())), lan.RAW)
    udp = bytes.fromhex(out["udp"])
    assert len(udp) == 8 + 4 + 2 and udp[1] == 0x89 and udp[2] == 5 and crc_ok(udp), udp.hex()
    assert len(out["tcp"]) == 1
    tcp = bytes.fromhex(out["tcp"][0])
    assert tcp[:2] == b"\x00\x09" and struct.unpack(">H", tcp[4:6])[0] == len(tcp) - 6, tcp.hex()
    assert tcp[6] == 5 and tcp[7] == 0x89
    # Serial port 1: the CAN link sends the reply on the port the request came in on.
    with open_peer(sim, 1) as p:
        p.write(with_crc(CFG))
        reply = read_for(p, 2.0)
    assert len(reply) == 14 and reply[0] == 5 and reply[1] == 0x89 and crc_ok(reply), reply.hex()


def test_a_silent_module_leaves_a_forwarded_request_unanswered(sim, node):
    node.ctl("silent", 1)
    try:
        r = sim.python_lan(lan.RAW + f"""
cfg = bytes.fromhex({CFG.hex()!r})
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(2.5)
t0 = time.time()
u.sendto(crc16(cfg), ("192.168.100.75", 500))
try:
    print("answer", u.recv(600).hex(), time.time() - t0)
except socket.timeout:
    print("none")
""")
        # The port's wait (99 x 10 ms) mostly ends before the CAN link's 1 s frame timeout;
        # when the failure is in first, UDP gets the empty datagram of a failed exchange.
        out = r.stdout.split()
        assert out == ["none"] or (out[0] == "answer" and len(out) == 2), r.stdout + r.stderr
    finally:
        node.ctl("silent", 0)


def test_protocol_0_takes_queued_entries_without_a_frame(sim, node):
    rtuctl(sim, "set", "can.protocol=0", *EXTRA)
    sim.restart()  # the CAN link reads its settings once, at start
    try:
        log = sim.path("run/can0.log")
        mark = os.path.getsize(log)
        time.sleep(1.5)
        with open(log) as f:
            f.seek(mark)
            assert "dev>" not in f.read()
    finally:
        rtuctl(sim, "set", "can.protocol=1", "extra_modules.0.module_type=255")
        sim.restart()
