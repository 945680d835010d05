"""rtuctl status and the health in modules get: the device's own view of its ports, services and
module entries, read from its status block."""
import json

import pytest

from conftest import binary, rtuctl_ok as rtuctl, wait_for
from test_modules import Module

ENTRY = {"port": 2, "unit": 7, "function": 3, "period": "100ms", "local": 40101, "module": 40001, "count": 4}


def status(sim):
    return json.loads(rtuctl(sim, "status", "--json"))


def health(sim, i=0):
    return status(sim)["modules"][i]["health"]


@pytest.fixture
def table(sim):
    """Loads a module table for the test; empty again after it, port 2 back in slave mode."""
    def load(entries):
        rtuctl(sim, "modules", "load", "-", input=json.dumps(entries))
    yield load
    load([])
    rtuctl(sim, "set", "serial2.state=0", "serial2.protocol=1")


def test_status_shows_identity_clock_and_decoded_error_word(sim):
    s = status(sim)
    assert any("Core Program" in line for line in s["identity"])
    assert s["clock"].endswith("Z") and s["uptime_s"] > 0
    assert s["error_word"]["value"] == "0x0000" and s["error_word"]["bits"] == []
    assert [p["port"] for p in s["serial"]] == [1, 2, 3, 4]
    net0 = s["ethernet"][0]
    assert net0["P"] == 500 and net0["services"]["modbus_udp"] == {"port": 500, "open": True}
    assert net0["services"]["modbus_tcp"]["listening"] and net0["services"]["dnp3_tcp"]["port"] == 505
    # The error word as the configuration tool sets it (system information, t_state 2), with bits
    # that no empty module table clears.
    info = bytearray(64)
    info[0] = 2
    info[32:34] = (0x1800).to_bytes(2, "little")
    rtuctl(sim, "raw", "01 89 fe 06 02 00 00 40 " + info.hex(" "))
    try:
        e = status(sim)["error_word"]
        assert e["value"] == "0x1800"
        assert e["bits"] == ["a module on serial port 4 did not answer", "a stored record is invalid"]
        text = rtuctl(sim, "status")
        assert "Error word: 0x1800" in text and "a stored record is invalid" in text
        assert "Identity:" in text and "Core Program" in text
    finally:
        rtuctl(sim, "errors", "clear")


def test_open_connections_and_a_dnp3_master_are_counted(sim):
    # A link-status request of master 3 to outstation 4 teaches the device the master's route.
    code = f"""
import json, socket, subprocess, time
m = socket.create_connection(("192.168.100.75", 502), timeout=5)
d = socket.create_connection(("192.168.100.75", 505), timeout=5)
d.sendall(bytes([0x05, 0x64, 0x05, 0xC9, 4, 0, 3, 0, 0, 0]))
for _ in range(50):
    r = subprocess.run(["{binary('rtuctl')}", "status", "--json"], stdout=subprocess.PIPE, text=True, check=True)
    if json.loads(r.stdout)["ethernet"][0]["dnp3_masters"]:
        break
    time.sleep(0.1)
print(r.stdout)
m.close()
d.close()
"""
    port = json.loads(rtuctl(sim, "dnp", "get"))["channel"]["port"]
    rtuctl(sim, "dnp", "set", "channel.port=1")  # DNP3 on Ethernet port 0
    try:
        r = sim.python_lan(code)
    finally:
        rtuctl(sim, "dnp", "set", f"channel.port={port}")
    assert r.returncode == 0, r.stderr
    net0 = json.loads(r.stdout)["ethernet"][0]
    assert net0["services"]["modbus_tcp"]["connections"] == 1 and net0["services"]["dnp3_tcp"]["connections"] == 1
    assert net0["dnp3_masters"] == [{"master": 3, "outstation": 4}]


def test_an_entry_on_a_slave_port_is_never_polled_with_the_reason(sim, table):
    table([ENTRY])
    h = health(sim)
    assert h["never_polled"] == "port 2 is in slave mode" and h["failures"] == 0 and h["last_good"] is None
    assert "#0 port 2 unit 7 function 3: never polled: port 2 is in slave mode" in rtuctl(sim, "status")
    got = json.loads(rtuctl(sim, "modules", "get"))
    assert got[0]["health"]["never_polled"] == "port 2 is in slave mode"
    assert got[0]["state"] == 0 and got[0]["err_count"] == 0
    # A master on a protocol it does not poll with takes the jobs and sends nothing.
    rtuctl(sim, "set", "serial2.state=master", "serial2.protocol=dnp3")
    assert wait_for(lambda: health(sim).get("never_polled") ==
                    "port 2 is a master but speaks dnp3, not modbus-rtu or modbus-ascii", timeout=5), health(sim)


def test_a_silent_module_shows_its_failures_and_a_polled_one_its_good_poll(sim, table):
    m = Module(sim, ascii_mode=False)
    try:
        rtuctl(sim, "set", "serial2.state=1", "serial2.protocol=1", "serial2.time_out=20")
        # unit 9 is nobody on the line; unit 7 answers
        table([dict(ENTRY, unit=9), ENTRY])
        assert wait_for(lambda: health(sim, 0)["failures"] >= 2, timeout=10)
        silent, polled = (e["health"] for e in status(sim)["modules"])
        assert silent["last_good"] is None and silent["last_poll"] == "failed" and "never_polled" not in silent
        assert wait_for(lambda: health(sim, 1).get("last_poll") == "good", timeout=10)
        polled = health(sim, 1)
        assert polled["last_good_ms_ago"] < 5000 and polled["last_good"].endswith("ago")
        text = rtuctl(sim, "status")
        assert "#0 port 2 unit 9 function 3: last good poll never, last poll failed" in text
        assert "#1 port 2 unit 7 function 3: last good poll " in text
        got = json.loads(rtuctl(sim, "modules", "get"))
        assert got[0]["health"]["failures"] >= 2 and got[1]["health"]["last_poll"] == "good"
    finally:
        m.close()


def test_the_status_block_is_read_only(sim):
    a = bytes.fromhex(rtuctl(sim, "raw", "01 89 fe 07 02 00 00 01 00").replace(" ", ""))
    assert a[:4] == bytes([1, 0x89, 0xFE, 0x80]) and a[8:] == b"operation type err!\r\n"
