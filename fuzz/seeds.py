#!/usr/bin/env python3
"""Writes the hand-made seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is one well-formed input of its target's format (see the header of each
fuzz/*.cpp), so that a short run starts from every function the parsers know.
Run it again after changing a seed; the files are kept in the repository.
"""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The Modbus and DNP3 framing of the integration tests.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
from dnp3_master import link_frame  # noqa: E402
from serial_util import crc16 as with_crc  # noqa: E402


def rtu(frame):
    return with_crc(frame)


def ascii_frame(frame):
    lrc = (-sum(frame)) & 0xFF
    return b":" + (frame + bytes([lrc])).hex().upper().encode() + b"\r\n"


def mbap(tid, pdu, unit=1):
    return tid.to_bytes(2, "big") + b"\0\0" + (len(pdu) + 1).to_bytes(2, "big") + bytes([unit]) + pdu


def dnp_link(ctrl, data=b"", dest=10, src=1):
    return link_frame(ctrl, dest, src, data)


def dnp_request(apdu, seq=0):
    return dnp_link(0xC4, bytes([0xC0 | seq]) + apdu)


def cfg(block, op, offset, data=b"", length=None, target=0xFE):
    n = len(data) if length is None else length
    return bytes([1, 0x89, target, block, op, offset >> 8, offset & 0xFF, n]) + data


MODBUS_PDUS = {
    "read_coils": bytes.fromhex("0100000010"),
    "read_inputs": bytes.fromhex("0200000008"),
    "read_holding": bytes.fromhex("030000000a"),
    "read_input_regs": bytes.fromhex("0400000008"),
    "write_coil": bytes.fromhex("050003ff00"),
    "write_reg": bytes.fromhex("0600011234"),
    "write_coils": bytes.fromhex("0f0000000a020d01"),
    "write_regs": bytes.fromhex("100000000204000a0102"),
    "bad_function": bytes.fromhex("0700"),
    "read_high": bytes.fromhex("03270e0002"),
}

# Application fragments behind the outstation: first byte flags (0x40 a file open,
# 0x41 the device profile, 0x20 unsolicited allowed, 0x10 reconnect, 0x08 small fragments,
# 0x06 the large database),
# then the function code and objects.
DNP_APPL = {
    "read_classes": "00 01 3c02 06 3c03 06 3c04 06 3c01 06",
    "read_class0_small_frags": "08 01 3c01 06",
    "read_packed_large_small_frags": "0e 01 1e01 06 0101 06 0a01 06",
    "profile_of_large_database": "47 01 4605 5b 01 0800 01000000 00000000",
    "read_bi_range": "00 01 0102 00 00 09",
    "read_ai_16bit_range": "00 01 1e01 01 0000 2700",
    "read_counters_frozen": "00 01 1401 06 1501 06",
    "read_outputs": "00 01 0a02 06 2801 06",
    "read_strings": "00 01 6e00 06",
    "read_attributes": "00 01 00fe 06",
    "write_time": "00 02 3201 07 01 00e40b5c8b01",
    "clear_restart": "00 02 5001 00 07 07 00",
    "delay_measure": "00 17",
    "cold_restart": "00 0d",
    "select_crob": "00 03 0c01 28 0100 0000 03 01 64000000 64000000 00",
    "operate_crob": "00 04 0c01 28 0100 0000 03 01 64000000 64000000 00",
    "direct_operate_ao": "00 05 2902 28 0100 0100 e803 00",
    "freeze_counters": "00 07 1400 06",
    "enable_unsolicited": "20 14 3c02 06 3c03 06 3c04 06",
    "assign_class": "00 16 3c02 06 0100 06",
    "reconnect_mid_read": "10 01 3c01 06",
    "file_read_block": "40 01 4605 5b 01 0800 01000000 00000000",
    "file_close": "40 1a 4604 5b 01 0c00 01000000 00000000 0000 0000",
    "profile_read_block": "41 01 4605 5b 01 0800 01000000 00000000",
    "dir_open": "00 19 4603 5b 01 1d00 1a00 0300 00000000 00000000 0000 0000 0100 c800 0000 646e70",
}


# Stored records for fuzz_records: each part is written over one parameter file (or the
# register image) as the factory left it (see fuzz/firmware_records.cpp).
MODULES, EXTRA, SYSTEM, PID_ADR, PID_VALUE, CHANNEL, POINTS, AI, REGISTERS, FIELD = range(10)
LEFT_OUT = 0x80
HOLD_RD_OFS = 32288


def part(tag, offset, data):
    return bytes([tag]) + struct.pack("<HH", offset, len(data)) + data


def module(mtype, address, function, count, local=0, remote=0, period=0x01):
    return struct.pack("<BBBBHHH2sHBB", mtype, address, function, period, local, remote, count, b"", 0, 0, 0)


END = bytes([255]) + bytes(15)


def table(tag, entries):
    # The extra module table sits 16 bytes into its file.
    return part(tag, 16 if tag == EXTRA else 0, b"".join(entries) + END)


def usart(protocol, state, duplex, port_type, parity=4, time_out=100, time_delay=0, station=1):
    return struct.pack("<BBBBIBBBBHH", station, protocol, state, duplex, 9600, parity, 3, 0, port_type, time_out,
                       time_delay)


def serial_port(n, record):
    """Serial port n (1..4) in the system block."""
    return part(SYSTEM, 160 if n == 4 else 16 + 16 * (n - 1), record)


def pid_adr(first, enable=1, float_base=None):
    regs = list(range(first, first + 8))
    f = float_base if float_base is not None else first + 9
    regs += [f, f + 2, f + 4, first + 8]
    return struct.pack("<12HH3H", *regs, enable, 0, 0, 0)


def pid_value(st, tt, sp, kp, ti, td, er, umax, umin):
    return struct.pack("<HH12fHH2f", st, tt, sp, kp, ti, td, er, umax, umin, 0, 0, 0, 0, 0, 0, 0, 0, 0)


def holds(first, values):
    return part(REGISTERS, HOLD_RD_OFS + 2 * (first - 40001), struct.pack("<%dH" % len(values), *values))


def session(master, counts, points, scan=0, unsol=0):
    head = struct.pack("<H2sBBBBIBBBBH2s10BH", master, b"", 0, unsol, 3, 1, 0, 7, 5, 5, 5, 500, b"",
                       1, 1, 1, 1, 1, 2, 2, 3, 1, 2, 10)
    modes = struct.pack("<BBHIBBHIBBHIBBHI", 0, 0, 50, scan, 0, 1, 50, scan, 0, 1, 50, scan, 0, 0, 50, scan)
    body = head + modes + struct.pack("<6HI", *counts, scan)
    assert len(body) == 80
    io = struct.pack("<%dH" % len(points), *points) + bytes(2 * (200 - len(points)))
    return body + io + bytes(800)


def channel(port, sessions, station=10, confirm=0):
    head = struct.pack("<B5sHHBBI", port, b"", 10000, station, confirm, 3, 2000)
    unused = session(0xFFFF, [0] * 6, [])
    sesns = (sessions + [unused] * 4)[:4]
    return part(CHANNEL, 0, head + b"".join(sesns))


def point(reg, dtype, event_class=1, signal=0, deadband=0):
    return struct.pack("<HBBBBBB4s4s", reg, dtype, 0, event_class, 0, signal, 0, struct.pack("<I", deadband), bytes(4))


def field(codes=(10815,) * 9, rest=b""):
    """The field side: the converter codes first, then answers and request choices."""
    return part(FIELD, 0, struct.pack("<9H", *codes) + rest)


def records_seeds():
    rtu1 = serial_port(1, usart(1, 1, 1, 1))
    some_answers = field(rest=bytes([0, 1, 2, 3] * 64))
    serial_entries = [module(160, 5, 3, 10), module(160, 5, 16, 4, local=20), module(160, 5, 1, 20),
                      module(160, 5, 15, 9, local=100), module(160, 5, 5, 1), module(160, 5, 6, 1),
                      module(160, 5, 2, 12), module(160, 5, 4, 8), module(160, 6, 3, 120, local=1000)]
    can_entries = [module(184, 3, 3, 2), module(184, 3, 16, 10, local=40), module(184, 3, 1, 64),
                   module(184, 4, 15, 100, local=200), module(184, 4, 4, 125), module(184, 4, 0x83, 3)]
    dnp_points = [point(40001 + i, 3 + i % 3, 1 + i % 3) for i in range(10)] + [point(1, 3, signal=0x80),
                                                                                point(40100, 40)]
    dnp_map = part(POINTS, 0, b"".join(dnp_points))
    # two of each kind; the second binary output under local control, the string last
    sesn0 = session(1, [2, 2, 2, 2, 2, 1], [0, 1, 2, 10, 4, 5, 6, 7, 8, 9, 11])
    sesn1 = session(2, [50, 50, 50, 20, 20, 10], [i % 12 for i in range(200)], scan=1000, unsol=1)
    all_requests = field(rest=bytes([0xFF] * 16))
    return {
        "factory": field(),
        "serial_master_rtu": rtu1 + table(MODULES, serial_entries) + some_answers,
        "serial_master_ascii_and_rs232": serial_port(2, usart(2, 1, 1, 1))
        + serial_port(3, usart(1, 1, 1, 0, time_delay=5))
        + table(MODULES, [module(161, 7, 3, 4), module(161, 7, 16, 2), module(162, 8, 1, 9), module(162, 8, 6, 1)])
        + some_answers,
        "can_modules": table(EXTRA, can_entries) + table(MODULES, [module(144, 9, 3, 4), module(144, 9, 5, 1)])
        + field(rest=bytes([0, 7, 1, 2, 30, 3, 4, 0] * 16)),
        "hostile_extra_fn16_count_ffff": table(EXTRA, [module(0xB8, 3, 16, 0xFFFF), module(0xB8, 3, 3, 2)])
        + some_answers,
        "hostile_module_count_30000": rtu1
        + table(MODULES, [module(160, 5, 3, 30000), module(144, 9, 16, 30000), module(160, 5, 3, 2)])
        + table(EXTRA, [module(184, 3, 1, 30000)]) + some_answers,
        "hostile_serial_parity_9": serial_port(1, usart(1, 1, 1, 1, parity=9)) + table(MODULES, serial_entries[:2])
        + some_answers,
        "pid_loops": part(PID_ADR, 0, pid_adr(40001) + pid_adr(40101, float_base=40121) + pid_adr(30001))
        + part(PID_VALUE, 0, pid_value(1, 1, 50, 2.0, 10.0, 0.5, 0, 1000, 0)
               + pid_value(1, 3, 10, 1.0, 0.0, 0.0, 2, 100, 10))
        + holds(40001, [1, 20, 0, 0, 50, 1, 1000, 0, 3]) + holds(40101, [1, 90, 5, 0, 10, 2, 100, 10, 1])
        + field(),
        "dnp3_net_sessions": part(SYSTEM, 64 + 13, bytes([3])) + channel(1, [sesn0, sesn1]) + dnp_map
        + holds(40001, list(range(100, 112))) + all_requests,
        "dnp3_serial": serial_port(1, usart(3, 0, 1, 1)) + channel(3, [sesn0]) + dnp_map + all_requests,
        "ai_calibration": part(AI, 0, struct.pack("<6H4f2H", 1, 0, 10000, 50000, 100, 100, 4.0, 20.0, 3.5, 22.0, 0, 0)
                               + struct.pack("<6H4f2H", 1, 200, 0, 65535, 0, 65535, 0.0, 25.0, -25.0, 25.0, 0, 0))
        + field(codes=(0, 65535, 100, 54079, 10815, 1, 40000, 32768, 7)),
        "files_left_out": part(SYSTEM | LEFT_OUT, 0, b"") + part(CHANNEL, 0, bytes([4]))
        + part(PID_VALUE | LEFT_OUT, 0, b"") + field(),
        "hostile_dnp3": channel(2, [session(1, [150, 150, 0, 0, 0, 0], [0xFFFF] * 200),
                                    session(3, [1, 1, 1, 1, 1, 1], [399, 398, 397, 396, 395, 394])], confirm=7)
        + part(POINTS, 399 * 16 - 80, b"".join(point(0, 9) for _ in range(5)) + point(40000 + 9999, 4))
        + all_requests,
        "hostile_pid": part(PID_ADR, 0, pid_adr(49999, float_base=49998) + pid_adr(4096, float_base=34096))
        + part(PID_VALUE, 0, struct.pack("<HH12f", 1, 0, *([float("nan")] * 12))) + field(),
    }


def seeds():
    out = {}
    out["fuzz_modbus_data"] = {k: b"\x01" + v for k, v in MODBUS_PDUS.items()}

    frames = {}
    for k, v in MODBUS_PDUS.items():
        frames["rtu_" + k] = bytes([0x01, 0x05]) + rtu(b"\x01" + v)
        frames["ascii_" + k] = bytes([0x81, 0x09]) + ascii_frame(b"\x01" + v)
    frames["rtu_two_frames"] = bytes([0x01, 0x3f]) + rtu(b"\x01" + MODBUS_PDUS["read_holding"]) * 2
    frames["rtu_config"] = bytes([0x01, 0x3f]) + rtu(cfg(6, 1, 0, length=16))
    frames["ascii_config"] = bytes([0x81, 0x3f]) + ascii_frame(cfg(1, 1, 0, length=32))
    out["fuzz_serial_frames"] = frames

    net = {}
    for i, (k, v) in enumerate(MODBUS_PDUS.items()):
        net["mbap_" + k] = b"\x00" + mbap(i, v)
        net["udp_" + k] = b"\x02" + rtu(b"\x01" + v)
    net["mbap_two_frames"] = b"\x00" + mbap(1, MODBUS_PDUS["read_coils"]) + mbap(2, MODBUS_PDUS["write_regs"])
    net["mbap_config"] = b"\x01" + mbap(3, cfg(6, 1, 0, length=16)[1:])
    net["udp_config"] = b"\x02" + rtu(cfg(1, 1, 0, length=32))
    out["fuzz_net"] = net

    out["fuzz_cfg_data"] = {
        "sys_read": cfg(1, 1, 0, length=64),
        "sys_write": cfg(1, 2, 16, bytes(range(8))),
        "sys_save": cfg(1, 4, 0, length=0),
        "sys_write_then_save": cfg(1, 2, 0, bytes(4)),
        "iom_write": cfg(2, 2, 0, bytes(16)),
        "event_read": cfg(3, 1, 0, length=32),
        "pid_adr_write": cfg(4, 2, 0, bytes([1, 0, 0x41, 0x9c]) * 4),
        "pid_value_read": cfg(5, 1, 0, length=64),
        "sysinfo_read": cfg(6, 1, 0, length=64),
        "dnp_db_write": cfg(17, 2, 0, bytes(12)),
        "dnp_chnl_write": cfg(18, 2, 0, bytes([1]) + bytes(7)),
        "other_read": cfg(20, 1, 0, length=16),
        "identity_read": cfg(128, 1, 0, length=32),
        "iom_extra_clear": cfg(226, 0, 0, length=0),
        "calibration_read": cfg(161, 1, 0, length=0, target=0xFF),
        "calibration_file": cfg(161, 3, 0, length=0, target=0xFF),
        "calibration_save": cfg(161, 4, 0, bytes(256), length=0, target=0xFF),
        "clock_block": cfg(1, 2, 0, bytes([12, 30, 0, 24, 6, 1, 5]), target=0xFE),
    }

    link = {
        "reset_link": dnp_link(0xC0),
        "link_status": dnp_link(0xC9),
        "test_link": dnp_link(0xD2),
        "read_class0": dnp_request(bytes.fromhex("c0013c0106")),
        "confirmed_read": dnp_link(0xF3, bytes([0xC1]) + bytes.fromhex("c1013c0206")),
        "two_segments": dnp_link(0xC4, bytes([0x40]) + bytes.fromhex("c2013c02063c0306"))
        + dnp_link(0xC4, bytes([0x81]) + bytes.fromhex("3c0406")),
        "reset_then_read": dnp_link(0xC0) + dnp_request(bytes.fromhex("c3013c0106"), 3),
        "long_write": dnp_request(bytes.fromhex("c4023201070100e40b5c8b01") + bytes(20)),
    }
    out["fuzz_dnp3_link"] = link
    out["fuzz_dnp3_appl"] = {k: bytes.fromhex(v.replace(" ", "")) for k, v in DNP_APPL.items()}
    out["fuzz_records"] = records_seeds()
    return out


def main():
    for target, files in seeds().items():
        d = os.path.join(HERE, "corpus", target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        print(f"{target}: {len(files)} seeds")


if __name__ == "__main__":
    main()
