"""Stored records are judged where they enter: hostile configuration frames are refused and
change nothing, damaged parameter files do not stop the device, and a save keeps every
acknowledged write through a kill."""
import json
import os
import struct

import lan
import serial_util
from conftest import PARA_FILES, ok, rtuctl, wait_for

DATA = "mnt/user/data_flash"

# One configuration write (target 254) of the extra module table's first entry: CAN type
# 0xB8, function 16, count 0xFFFF; as an RTU-framed datagram (CRC included) and over TCP.
UDP_EXTRA = "0189fee202000010b801100100000000ffff000000000000347a"
TCP_EXTRA = "0001000000180189fee202000010b801100100000000ffff000000000000"


def cfg(block, op, offset, data, station=1):
    return bytes([station, 0x89, 254, block, op, offset >> 8, offset & 0xFF, len(data)]) + bytes(data)


def entry(mtype, function, count, address=1):
    return struct.pack("<BBBBHHH2sHBB", mtype, address, function, 0x21, 0, 0, count, b"\0\0", 0, 0, 0)


def files(sim):
    out = {}
    for name in PARA_FILES:
        with open(sim.path(f"{DATA}/{name}"), "rb") as f:
            out[name] = f.read()
    return out


# Sends each (kind, hex) on the LAN side; the configuration answers as hex.
SEND = """
import socket
def udp(frame_hex, port=500):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(bytes.fromhex(frame_hex), ("192.168.100.75", port))
    try:
        return s.recv(1024).hex()
    except socket.timeout:
        return None
def tcp(frame_hex):
    s = conn("192.168.100.75")
    s.sendall(bytes.fromhex(frame_hex))
    got, _ = answers(s, 1)
    return got[0] if got else None
"""


def send_all(sim, frames):
    code = f"print(json.dumps([udp(h) if k == 'udp' else tcp(h) for k, h in {frames!r}]))"
    return lan.run(sim, code, lan.RAW + SEND)


def serves_modbus(sim):
    r = lan.run(sim, "print(json.dumps(rd(40001, 2)))", lan.MODBUS)
    return isinstance(r, list) and len(r) == 2


def serial_answers(sim, port):
    with serial_util.open_peer(sim, port) as s:
        s.write(serial_util.crc16(bytes([1, 3, 0, 0, 0, 1])))
        return serial_util.read_n(s, 7)[:2] == bytes([1, 3])


def test_hostile_configuration_frames_are_refused_and_the_device_serves_on(sim):
    before = files(sim)
    serial_module = cfg(2, 4, 0, entry(160, 16, 121)).hex()
    can_module = cfg(2, 2, 0, entry(144, 16, 0xFFFF)).hex()
    saved_extra = cfg(226, 4, 0, entry(0xB8, 16, 30000)).hex()
    mbap = lambda pdu: struct.pack(">HHH", 7, 0, len(pdu) // 2).hex() + pdu
    answers = send_all(sim, [("udp", UDP_EXTRA), ("tcp", TCP_EXTRA), ("udp", serial_util.crc16(
        bytes.fromhex(serial_module)).hex()), ("tcp", mbap(can_module)), ("tcp", mbap(saved_extra))])
    for i, a in enumerate(answers):
        assert a is not None, f"frame {i} got no answer"
        cfg_answer = bytes.fromhex(a)[6:] if i in (1, 3, 4) else bytes.fromhex(a)[:-2]
        assert cfg_answer[3] == 0x80 and b"data value err!" in cfg_answer, (i, a)
    assert sim.rtud_pid() and os.path.exists(f"/proc/{sim.rtud_pid()}")
    assert serves_modbus(sim)
    assert serial_answers(sim, 1)
    assert files(sim) == before
    read = bytes([1, 0x89, 254, 226, 1, 0, 0, 16])
    table = bytes.fromhex(send_all(sim, [("udp", serial_util.crc16(read).hex())])[0])
    assert table[8] == 255, "the extra module table in memory is unchanged: still empty"


def test_damaged_parameter_files_start_report_and_hold_the_entry_back(fresh_root):
    sim = fresh_root
    sim.start()
    sim.stop()
    with open(sim.path(f"{DATA}/.iom_para.cfg"), "r+b") as f:
        f.write(entry(160, 3, 30000) + bytes([255]))
    with open(sim.path(f"{DATA}/.sys_para.cfg"), "r+b") as f:
        f.seek(16 + 8)  # serial port 1: parity
        f.write(bytes([9]))
    damaged = files(sim)
    sim.start()
    assert serves_modbus(sim)
    assert wait_for(lambda: serial_answers(sim, 1), timeout=5)
    info = json.loads(ok(rtuctl(sim, "info")))
    assert int(info["sys_err"], 16) & 0x1000
    log = sim.log()
    assert ".iom_para.cfg: invalid record" in log and ".sys_para.cfg: invalid record" in log
    assert "parity = 9" in log
    assert json.loads(ok(rtuctl(sim, "get", "serial1")))["parity"] in (4, "none")
    assert files(sim) == damaged, "the files stay as they are until a valid save"


def test_two_writes_and_one_save_survive_a_kill(fresh_root):
    sim = fresh_root
    sim.start()
    first = cfg(4, 2, 0, struct.pack("<8H", *range(40001, 40009)))
    second = cfg(4, 2, 100, struct.pack("<8H", *range(40101, 40109)))
    save = cfg(4, 4, 200, struct.pack("<2H", 40201, 40202))
    frames = [("udp", serial_util.crc16(f).hex()) for f in (first, second, save)]
    answers = send_all(sim, frames)
    assert all(a and bytes.fromhex(a)[3] != 0x80 for a in answers), answers
    sim.restart(kill=True)
    with open(sim.path(f"{DATA}/.pid_para.cfg"), "rb") as f:
        stored = f.read()
    assert stored[0:16] == first[8:]
    assert stored[100:116] == second[8:]
    assert stored[200:204] == save[8:]
    assert serves_modbus(sim)


def test_bad_values_as_raw_frames_are_refused(sim):
    before = files(sim)
    le = lambda v, n: v.to_bytes(n, "little")
    us1 = 16
    frames = [cfg(1, 4, us1 + 4, le(1234567, 4)), cfg(1, 4, us1 + 4, le(12345, 4)),
              cfg(1, 4, us1 + 4, le(0xFFFFFFFF, 4)), cfg(1, 4, us1 + 8, [9]), cfg(1, 4, us1 + 9, [77]),
              cfg(18, 4, 0, [9]), cfg(17, 4, 0, le(65000, 2))]
    cal_read = bytes([1, 0x89, 255, 161, 3, 0, 0, 0])
    cal = bytes.fromhex(send_all(sim, [("udp", serial_util.crc16(cal_read).hex())])[0])[8:8 + 256]
    for ofs, value in ((12, -1000.0), (24, 1e30)):  # channel 0: a0, a_max
        data = cal[:ofs] + struct.pack("<f", value) + cal[ofs + 4:]
        frames.append(bytes([1, 0x89, 255, 161, 4, 0, 0, 0]) + data)
    answers = send_all(sim, [("udp", serial_util.crc16(f).hex()) for f in frames])
    for f, a in zip(frames, answers):
        assert a is not None, f[:8].hex()
        ans = bytes.fromhex(a)[:-2]
        assert ans[3] == 0x80 and b"data value err!" in ans, (f[:8].hex(), a)
    assert files(sim) == before
    assert serves_modbus(sim)
