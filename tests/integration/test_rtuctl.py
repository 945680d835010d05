"""rtuctl against a simulated board: from the LAN side over UDP and TCP, and on serial port 1."""
import json
import os
import re
import subprocess

import pytest

from conftest import PARA_DIR, PARA_FILES, para_files as files, binary, ok, rtuctl, wait_for


@pytest.fixture(scope="module")
def dev(plc_sim):
    return plc_sim


@pytest.mark.parametrize("args, status", [(["frobnicate"], 2), (["get", "--lis"], 2), ([], 2),
                                          (["set", "--bogus"], 2), (["--help"], 0), (["pid", "set", "--help"], 0)])
def test_command_line_mistakes_end_with_the_usage_status(args, status):
    r = subprocess.run([binary("rtuctl"), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    assert r.returncode == status, (args, r.returncode, r.stderr)
    assert (r.stdout if status == 0 else r.stderr).strip()


def test_a_table_entry_is_read_by_its_number(dev):
    entry = json.loads(ok(rtuctl(dev, "get", "modules.0")))
    assert entry["module_type"] == "end"
    assert json.loads(ok(rtuctl(dev, "get", "pid.15")))["enable"] == "off"
    for bad in ("modules.128", "modules.x", "serial1.0"):
        r = rtuctl(dev, "get", bad)
        assert r.returncode == 2 and bad in r.stderr, (bad, r.returncode, r.stderr)


def test_factory_device_reads_back_its_system_block(dev):
    sys = json.loads(ok(rtuctl(dev, "get", "sys")))
    assert sys["serial1"]["baud"] == 9600 and sys["serial1"]["duplex"] == 1
    assert sys["serial3"]["duplex"] == "none" and sys["serial4"]["baud"] == 9600
    assert sys["net0"]["ip"] == "192.168.100.75" and sys["net0"]["port"] == 500
    assert sys["net1"]["ip"] == "192.168.100.76" and sys["net1"]["gateway"] == "192.168.100.1"
    assert sys["can"]["station"] == 254 and sys["can"]["baud"] == 125000
    dump = json.loads(ok(rtuctl(dev, "dump", "--hex")))
    assert bytes.fromhex("".join(dump["blocks"]["sys"])) == files(dev)[".sys_para.cfg"]


def test_tcp_and_serial_transports(dev):
    over_tcp = json.loads(ok(rtuctl(dev, "--transport", "tcp", "get", "net1")))
    assert over_tcp["ip"] == "192.168.100.76"
    r = dev.dev([binary("rtuctl"), "--timeout", "0.5", "--transport", "serial", "--device", dev.peer(1),
                 "get", "serial1"])
    assert json.loads(ok(r))["station"] == 1


def test_clear_messages(dev):
    cases = [
        (("set", "serial1.speed=1"), 2, "no such field of serial1"),
        (("set", "serial1.station=300"), 2, "not a number from 0 to 255"),
        (("time", "set", "2024-02-30T00:00:00Z"), 2, "no such date"),
        (("raw", "01 89 fe 02 02 07 f8 10" + " 00" * 16), 0, ""),
        (("--port", "599", "--retries", "1", "get", "net0"), 4, "no answer from udp://192.168.100.75:599"),
    ]
    for args, code, text in cases:
        r = rtuctl(dev, *args)
        assert r.returncode == code, (args, r.stderr)
        assert text in r.stderr, (args, r.stderr)
    raw = ok(rtuctl(dev, "raw", "01 89 fe 02 02 07 f8 10" + " 00" * 16)).split()
    assert raw[3] == "80" and bytes.fromhex("".join(raw[8:])) == b"data overflow err!\r\n"


# Values the firmware's record descriptions refuse: rtuctl names the field as written and
# what is legal, and exits 2 before it sends anything.
BAD_VALUES = [
    (("set", "serial1.baud=1234567"), "serial1.baud=1234567", "legal: one of 115200"),
    (("set", "serial1.baud=12345"), "serial1.baud=12345", "legal: one of 115200"),
    (("set", "serial1.baud=4294967295"), "serial1.baud=4294967295", "legal: one of 115200"),
    (("set", "serial1.parity=9"), "serial1.parity=9", "legal: one of 0 (even), 1 (odd), 2 (no), 4 (none)"),
    (("set", "serial1.data_bits=77"), "serial1.data_bits=77", "legal: one of 0 (5), 1 (6), 2 (7), 3 (8)"),
    (("dnp", "set", "channel.port=9"), "channel.port=9", "legal: one of 0 (off), 1 (net0), 2 (net1)"),
    (("dnp", "set", "map.0.modbus_reg=65000"), "map.0.modbus_reg=65000", "30001-34096, 40001-49999"),
    (("ai", "set", "0.a0=-1000"), "0.a0=-1000", "legal: -25..25 mA"),
    (("ai", "set", "0.a_max=1e30"), "0.a_max=1e30", "legal: -25..25 mA"),
]


def settings(sim):
    calibration = [{k: v for k, v in ch.items() if k != "raw"}
                   for ch in json.loads(ok(rtuctl(sim, "ai", "get")))["channels"]]
    return files(sim), ok(rtuctl(sim, "get", "sys")), ok(rtuctl(sim, "dnp", "get")), calibration


def test_values_outside_the_descriptions_are_refused_before_anything_is_sent(dev):
    before = settings(dev)
    for args, shown, legal in BAD_VALUES:
        # Nothing listens on 599: an attempt to send would end in "no answer" (4).
        for where in ((), ("--port", "599", "--retries", "0")):
            r = rtuctl(dev, *where, *args)
            assert r.returncode == 2, (where, args, r.returncode, r.stderr)
            assert shown in r.stderr and legal in r.stderr, (args, r.stderr)
    assert settings(dev) == before


def test_serial_settings_are_reapplied(dev):
    tty = dev.path("dev/ttyS2")
    ok(rtuctl(dev, "set", "serial2.baud=19200"))
    assert wait_for(lambda: "19200" in dev.dev(["stty", "-F", tty]).stdout, timeout=5), \
        dev.dev(["stty", "-F", tty]).stdout
    assert json.loads(ok(rtuctl(dev, "get", "serial2")))["baud"] == 19200


def test_network_port_moves_the_servers(dev):
    ok(rtuctl(dev, "set", "net0.port=600"))
    moved = wait_for(lambda: rtuctl(dev, "--port", "600", "--retries", "0", "get", "net0").returncode == 0, timeout=10)
    assert moved, dev.log()[-2000:]
    assert rtuctl(dev, "--retries", "0", "get", "net0").returncode == 4
    ok(rtuctl(dev, "--port", "600", "set", "net0.port=500"))
    assert wait_for(lambda: rtuctl(dev, "--retries", "0", "get", "net0").returncode == 0, timeout=10)


def test_clock_set_moves_the_board_clock_and_gives_semaphore_3(dev):
    before = dev.plc_log().count("sem 3")
    ok(rtuctl(dev, "time", "set", "2031-05-06T07:08:09Z"))
    shown = ok(rtuctl(dev, "time")).strip()
    assert re.fullmatch(r"2031-05-06T07:08:(09|1\d)Z", shown), shown
    assert dev.board_get("clock_offset_ns") != 0
    assert wait_for(lambda: dev.plc_log().count("sem 3") > before, timeout=5), dev.plc_log()[-500:]
    ok(rtuctl(dev, "time", "set", "now"))


def test_second_tick_event_gives_semaphore_5(dev):
    ok(rtuctl(dev, "set", "event.rtc_sec_lab=1"))
    start = dev.plc_log().count("sem 5")
    assert wait_for(lambda: dev.plc_log().count("sem 5") >= start + 3, timeout=10), dev.plc_log()[-500:]
    ok(rtuctl(dev, "set", "event.rtc_sec_lab=0"))
    assert json.loads(ok(rtuctl(dev, "get", "event")))["rtc_sec_lab"] == 0


def test_errors_and_calibration(dev):
    ok(rtuctl(dev, "errors", "clear"))
    assert json.loads(ok(rtuctl(dev, "info")))["sys_err"] == "0x0000"
    ok(rtuctl(dev, "ai", "set", "3.a0=3.75", "3.n0=10800"))
    ch = json.loads(ok(rtuctl(dev, "ai", "get")))["channels"][3]
    assert ch["a0"] == 3.75 and ch["n0"] == 10800
    ok(rtuctl(dev, "ai", "defaults"))


def test_dump_and_restore_on_a_factory_reset_device(dev):
    ok(rtuctl(dev, "set", "serial1.baud=38400", "serial3.station=9", "can.baud=250000", "event.rtc_timev_lab=1",
              "modules.0.module_type=1", "modules.0.module_address=2", "extra_modules.1.module_type=3",
              "pid.2.enable=1", "pid_value.2.Sp=42.5", "dnp_points.7.modbus_reg=40001",
              "dnp_session.1.master_station=5", "dnp_identity.location=substation-9"))
    ok(rtuctl(dev, "ai", "set", "1.a1=19.5"))
    dump_file = dev.path("dump.json")
    ok(rtuctl(dev, "dump", "-o", dump_file))
    configured = files(dev)

    # Factory reset: the files go, and a power cycle lays them out afresh.
    for f in PARA_FILES:
        os.remove(dev.path(os.path.join(PARA_DIR, f)))
    dev.restart()
    assert wait_for(lambda: rtuctl(dev, "--retries", "0", "get", "net0").returncode == 0, timeout=20), dev.log()[-2000:]
    assert files(dev) != configured
    r = rtuctl(dev, "restore", dump_file)
    ok(r)
    assert "restored" in r.stderr
    now = files(dev)
    for f in PARA_FILES:
        assert now[f] == configured[f], f
