"""Ethernet: addresses and policy routes, Modbus TCP and RTU-over-UDP on both ports."""
import json
import mmap
import os
import struct
import textwrap
import time

import pytest

import lan
from conftest import wait_for

ADDRS = lan.ADDRS


def lan_py(sim, code, timeout=90, raw=False):
    return lan.run(sim, code, lan.RAW if raw else "", timeout)


def test_interfaces_routes_and_rules(sim):
    eth0 = sim.dev(["ip", "-4", "addr", "show", "eth0"]).stdout
    eth1 = sim.dev(["ip", "-4", "addr", "show", "eth1"]).stdout
    assert "192.168.100.75/24" in eth0
    assert "192.168.100.76/24" in eth1
    t10 = sim.dev(["ip", "route", "show", "table", "10"]).stdout
    t20 = sim.dev(["ip", "route", "show", "table", "20"]).stdout
    assert "default via 192.168.100.1" in t10
    assert "192.168.100.0/24 dev eth0" in t10 and "src 192.168.100.75" in t10
    assert "default via 192.168.100.1" in t20
    assert "192.168.100.0/24 dev eth1" in t20 and "src 192.168.100.76" in t20
    rules = sim.dev(["ip", "rule"]).stdout
    assert "from 192.168.100.75 lookup 10" in rules
    assert "from 192.168.100.76 lookup 20" in rules
    assert "default via 192.168.100.1" in sim.dev(["ip", "route", "show"]).stdout


def test_pymodbus_tcp_and_udp_on_both_ports(sim):
    out = lan_py(sim, """
        import json
        from pymodbus.client import ModbusTcpClient, ModbusUdpClient
        from pymodbus.transaction import ModbusRtuFramer
        res = {}
        for i, host in enumerate(("192.168.100.75", "192.168.100.76")):
            c = ModbusTcpClient(host, port=502)
            c.params.timeout = 2
            assert c.connect()
            assert not c.write_registers(10 + i, [1000 + i, 2000 + i], slave=1).isError()
            assert not c.write_coil(20 + i, True, slave=1).isError()
            r = c.read_holding_registers(10 + i, 2, slave=1)
            res[f"tcp{i}"] = r.registers
            res[f"coil{i}"] = c.read_coils(20 + i, 1, slave=1).bits[0]
            c.close()
            u = ModbusUdpClient(host, port=500, framer=ModbusRtuFramer)
            u.params.timeout = 2
            u.connect()
            assert not u.write_register(30 + i, 77 + i, slave=1).isError()
            res[f"udp{i}"] = u.read_holding_registers(10 + i, 2, slave=1).registers + \
                             u.read_holding_registers(30 + i, 1, slave=1).registers
            u.close()
        print(json.dumps(res))
    """)
    assert out["tcp0"] == [1000, 2000] and out["tcp1"] == [1001, 2001]
    assert out["coil0"] and out["coil1"]
    assert out["udp0"] == [1000, 2000, 77] and out["udp1"] == [1001, 2001, 78]


def test_mbpoll_reads_and_writes(sim):
    for host in ADDRS:
        w = sim.exec(["mbpoll", "-m", "tcp", "-p", "502", "-a", "1", "-r", "101", "-1", host, "4321"])
        assert w.returncode == 0, w.stdout + w.stderr
        r = sim.exec(["mbpoll", "-m", "tcp", "-p", "502", "-a", "1", "-r", "101", "-c", "1", "-1", host])
        assert r.returncode == 0 and "[101]: \t4321" in r.stdout, r.stdout


def test_malformed_and_stacked_frames(sim):
    out = lan_py(sim, raw=True, code="""
        res = {}
        s = conn("192.168.100.75")
        # two requests in one segment: both answers come back in one send
        s.sendall(read_hold(1, 1, 0, 1) + read_hold(2, 1, 1, 2))
        time.sleep(0.3)
        a = recv_some(s)
        res["stacked"] = a.hex()
        # MBAP length 0x00FF: exception 3 with the request's transaction and unit
        s.sendall(struct.pack(">HHHBBHH", 0x1234, 0, 0xFF, 1, 3, 0, 1))
        res["ff"] = recv_some(s).hex()
        # a wrong unit identifier: no answer, the connection stays usable
        s.sendall(read_hold(3, 9, 0, 1))
        res["wrong_unit"] = recv_some(s, 0.7)
        s.sendall(read_hold(4, 1, 0, 1))
        res["after"] = recv_some(s).hex()
        # a frame shorter than its MBAP length is not answered
        s.sendall(struct.pack(">HHHBBHH", 5, 0, 20, 1, 3, 0, 1))
        res["short"] = recv_some(s, 0.7)
        s.close()
        print(json.dumps(res))
    """)
    a = bytes.fromhex(out["stacked"])
    assert len(a) == 11 + 13
    assert a[0:2] == b"\x00\x01" and a[4:6] == b"\x00\x05" and a[7] == 3
    assert a[11:13] == b"\x00\x02" and a[15:17] == b"\x00\x07" and a[19] == 4
    assert out["ff"] == "123400000003018303"
    assert out["wrong_unit"] is None
    assert bytes.fromhex(out["after"])[0:2] == b"\x00\x04"
    assert out["short"] is None


def test_a_ninth_client_is_closed_at_once(sim):
    out = lan_py(sim, raw=True, code="""
        socks = [conn("192.168.100.76") for _ in range(8)]
        time.sleep(0.3)
        ninth = conn("192.168.100.76")
        ninth.settimeout(2)
        try:
            closed = ninth.recv(10) == b""
        except ConnectionResetError:
            closed = True
        # the eight are still served
        socks[7].sendall(read_hold(9, 1, 0, 1))
        served = recv_some(socks[7]) is not None
        for s in socks:
            s.close()
        print(json.dumps({"closed": closed, "served": served}))
    """)
    assert out == {"closed": True, "served": True}


def test_udp_bad_crc_and_other_station_are_ignored(sim):
    out = lan_py(sim, """
        import json, socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(0.7)
        res = []
        for frame in (bytes.fromhex("010300000001840B"), bytes.fromhex("0203000000018439"),
                      bytes.fromhex("010300000001840A")):
            s.sendto(frame, ("192.168.100.75", 500))
            try:
                res.append(s.recvfrom(1024)[0].hex())
            except socket.timeout:
                res.append(None)
        print(json.dumps(res))
    """)
    assert out[0] is None and out[1] is None
    assert out[2].startswith("010302")


def set_base_port(sim, port_no, p):
    """Writes the base port of an Ethernet port into the map and raises its change flag."""
    with open(sim.path("dev/shm/.sys_para_map.cfg"), "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        ofs = 16 + 64 + 16 * port_no + 10
        m[ofs:ofs + 2] = struct.pack(">H", p)
        m[3 + port_no] = 0x08


def test_base_port_change_moves_both_servers_and_closes_connections(fresh_root):
    sim = fresh_root
    sim.start()
    probe = """
        import sys
        old = conn("192.168.100.75")
        open("/tmp/rtu-it-connected-%d" % __import__("os").getpid(), "w").close()
        sys.stdin.readline()
        # The servers move at the first idle second after the main loop took the setting:
        # wait for the new listener rather than for a fixed time (slow under sanitizers).
        s = conn_when_up("192.168.100.75", 602)
        res = {}
        old.settimeout(1)
        try:
            res["old_closed"] = old.recv(10) == b""
        except ConnectionResetError:
            res["old_closed"] = True
        except socket.timeout:
            res["old_closed"] = False
        s.sendall(read_hold(1, 1, 0, 1))
        res["tcp602"] = recv_some(s) is not None
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(1)
        u.sendto(bytes.fromhex("010300000001840A"), ("192.168.100.75", 600))
        res["udp600"] = u.recvfrom(100)[0][:2].hex()
        try:
            conn("192.168.100.75", 502, 1)
            res["502"] = "open"
        except OSError:
            res["502"] = "closed"
        print(json.dumps(res))
    """
    import subprocess
    p = subprocess.Popen([os.path.join(os.path.dirname(__file__), "..", "..",
                                       os.environ.get("RTU_BUILD", "build"), "bin", "rtusim"),
                          "exec", "--root", sim.root, "--", "/usr/bin/python3", "-c", lan.RAW + textwrap.dedent(probe)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(1.0)
        set_base_port(sim, 0, 600)
        out, err = p.communicate("go\n", timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
    assert out.strip(), err
    res = json.loads(out.strip().splitlines()[-1])
    assert res == {"old_closed": True, "tcp602": True, "udp600": "0103", "502": "closed"}, err


def test_a_silent_client_is_disconnected_after_60_idle_seconds(fresh_root):
    sim = fresh_root
    sim.start()
    out = lan_py(sim, raw=True, code="""
        s = conn("192.168.100.76")
        t0 = time.monotonic()
        s.settimeout(75)
        try:
            closed = s.recv(10) == b""
        except ConnectionResetError:
            closed = True
        print(json.dumps({"closed": closed, "after": time.monotonic() - t0}))
    """, timeout=120)
    assert out["closed"]
    assert 59 <= out["after"] <= 62
