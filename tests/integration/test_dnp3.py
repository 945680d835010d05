"""DNP3 outstation on a simulated board: a scripted master on the LAN side over TCP P + 5
(505) and on serial port 1, points mapped to registers that Modbus reads and writes, and
every frame of the run decoded by tshark."""
import json
import os
import subprocess
import tempfile
import time

import pytest

from conftest import rtuctl_ok as rtuctl
from lan import MODBUS, run

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURES = tempfile.mkdtemp(prefix="rtu-dnp3-")

# Point table: entries of the mapping table and the registers they name.
MAPPING = [
    {"entry": 0, "modbus_reg": 10001, "data_type": 3, "event_class": 1},               # BI 0: discrete input 1
    {"entry": 1, "modbus_reg": 40010, "data_type": 3, "event_class": 2},               # BI 1
    {"entry": 2, "modbus_reg": 40011, "data_type": 3},                                  # BO 0
    {"entry": 3, "modbus_reg": 40012, "data_type": 3},                                  # BO 1
    {"entry": 4, "modbus_reg": 40020, "data_type": 3, "event_class": 2, "deadband": 10},  # AI 0: int16
    {"entry": 5, "modbus_reg": 40021, "data_type": 5, "event_class": 3},               # AI 1: float
    {"entry": 6, "modbus_reg": 40030, "data_type": 3},                                  # AO 0: int16
    {"entry": 7, "modbus_reg": 40031, "data_type": 5},                                  # AO 1: float
    {"entry": 8, "modbus_reg": 40040, "data_type": 3, "event_class": 1},               # counter 0
    {"entry": 9, "modbus_reg": 40050, "data_type": 6, "swap_type": 1, "event_class": 3},  # string 0
]

SCANS = {k: 100 for k in ("binaryInputScanPeriod", "analogInputScanPeriod", "binaryCounterScanPeriod",
                          "frozenCounterScanPeriod", "stringScanPeriod")}
LIMITS = {k: 100 for k in ("binaryInputMaxEvents", "analogInputMaxEvents", "binaryCounterMaxEvents",
                           "frozenCounterMaxEvents", "stringMaxEvents")}
MODES = {"binaryInputEventMode": 0, "analogInputEventMode": 0, "binaryCounterEventMode": 3,
         "frozenCounterEventMode": 0, "stringEventMode": 0}

CONFIG = {
    "channel": {"port": 1, "slaver_station": 10, "confirmMode": 0, "channelResponseTimeout": 2000},
    "sessions": [
        dict(session=0, master_station=1, unsolAllowed=0, respondNeedTime=0, clockValidPeriod=3600000, **SCANS, **LIMITS,
             **MODES, points={"binary_inputs": [0, 1], "binary_outputs": [2, 3], "analog_inputs": [4, 5],
                              "analog_outputs": [6, 7], "counters": [8], "strings": [9]}),
        dict(session=1, master_station=2, unsolAllowed=0, **SCANS, **LIMITS, **MODES,
             points={"binary_inputs": [1], "binary_outputs": [], "analog_inputs": [4], "analog_outputs": [],
                     "counters": [], "strings": []}),
    ],
    "mapping": MAPPING,
}

# LAN-side helpers: the master module, a master on Ethernet port 0 and a capture per snippet.
MASTER = f"""
import json, struct, sys, time
sys.path.insert(0, {HERE!r})
from dnp3_master import *
def master(name, addr=1, host="192.168.100.75", port=505):
    return Master(TcpCarrier(host, port), addr=addr, outstation=10, pcap=Pcap({CAPTURES!r} + "/" + name + ".pcap"))
"""


def dnp(sim, code):
    return run(sim, code, MASTER + MODBUS)


def tshark_bad(path):
    """Frames tshark finds malformed or warns about. Wireshark 4.0 does not know the file
    authentication object g70v2 (0x4602): that one warning, on that object alone, is let through."""
    r = subprocess.run(["tshark", "-r", path, "-d", "tcp.port==20000,dnp3", "-T", "fields", "-e", "frame.number",
                        "-e", "_ws.malformed", "-e", "_ws.expert.message", "-e", "dnp3.al.obj", "-Y",
                        "_ws.malformed || _ws.expert.severity >= warning"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    bad = []
    for line in r.stdout.splitlines():
        frame, malformed, messages, objs = (line.split("\t") + ["", "", ""])[:4]
        if not malformed and messages == "Unknown Object\\Variation" and objs.split(",") == ["0x4602"]:
            continue
        bad.append(line)
    return "\n".join(bad)


@pytest.fixture(scope="module")
def dev(sim):
    rtuctl(sim, "dnp", "set", "-f", "-", input=json.dumps(CONFIG))
    # The channel opens on the next pass of the DNP3 task (the listener on 505 is there from
    # start): a probe master's class 0 read must be answered.
    dnp(sim, "m = master('probe'); print(json.dumps(m.read_class0()[0] is not None))")
    return sim


def test_configuration_reads_back_in_readable_form(dev):
    got = json.loads(rtuctl(dev, "dnp", "get"))
    assert got["channel"]["port"] == "net0" and got["channel"]["slaver_station"] == 10
    s0 = got["sessions"][0]
    assert s0["master_station"] == 1 and s0["points"]["analog_inputs"] == [4, 5]
    assert [s["session"] for s in got["sessions"]] == [0, 1]
    m4 = next(e for e in got["mapping"] if e["entry"] == 4)
    assert m4["modbus_reg"] == 40020 and m4["deadband"] == 10 and m4["local"] is False


def test_integrity_poll_reads_registers_set_by_modbus(dev):
    out = dnp(dev, """
        wr(40010, 5); wr(40011, 1); wr(40020, 1234)
        lo, hi = struct.unpack("<HH", struct.pack("<f", 2.25)); wr(40021, lo); wr(40022, hi)
        wr(40030, 7); wr(40040, 42)
        wr(40050, 0x4142); wr(40051, 0)
        m = master("integrity")
        iin, objs = m.read_class0()
        res = {str(g): {str(i): v.hex() for i, v in values(objs, g).items()} for g in (1, 10, 20, 21, 30, 40, 110)}
        print(json.dumps({"iin": iin, "objs": res}))
    """)
    o = out["objs"]
    assert o["1"]["1"] == "01"                        # g1v1 packed: holding register 5 reads on
    assert o["10"] == {"0": "81", "1": "01"}
    assert o["30"]["0"] == (1234).to_bytes(4, "little", signed=True).hex()  # g30v3: 32-bit, no flag
    assert o["30"]["1"] == (2).to_bytes(4, "little").hex()                  # 2.25 as an integer
    assert o["40"]["0"] == "01" + (7).to_bytes(2, "little").hex()
    assert o["20"]["0"] == (42).to_bytes(4, "little").hex()
    assert o["110"]["0"] == "4142"                    # "AB", the NUL ends it
    assert out["iin"] & 0x0006 == 0                   # no unknown object, no out of range


def test_events_after_register_changes_with_their_classes(dev):
    out = dnp(dev, """
        m = master("events")
        m.request(2, time_write(int(time.time() * 1000)))  # synchronised: events carry a synchronised CTO
        time.sleep(0.3)                                 # earlier tests' writes scanned (100 ms period)
        m.read_events()                                 # empty the buffers
        wr(40010, 0); wr(40020, 1234 + 10); time.sleep(0.4)  # within the deadband: no analog event
        wr(40020, 1234 + 21); wr(40040, 43); time.sleep(0.4)
        res = {}
        for c in (1, 2, 3):
            iin, objs = m.read(hdr_all(60, 1 + c))
            res[c] = sorted([g, i] for g, _, i, _ in objs if g not in (51, 52))
        iin, objs = m.read_events()
        res["again"] = [g for g, _, _, _ in objs if g not in (51, 52)]
        print(json.dumps(res))
    """)
    assert out["1"] == [[22, 0]]                        # counter event, class 1
    assert out["2"] == [[2, 1], [32, 0]]                # binary input 1 and analog 0, class 2
    assert out["3"] == []
    assert out["again"] == []


def test_controls_select_before_operate_reach_modbus(dev):
    out = dnp(dev, """
        m = master("controls")
        res = {}
        for fc, code in ((3, 0x41), (4, 0x41)):       # SELECT, OPERATE: latch on via close
            iin, body = m.request(fc, crob(0, code))
            res.setdefault("crob", []).append(body[-1])
        iin, body = m.request(3, aout_int16(0, 321)); res["sel_ao"] = body[-1]
        iin, body = m.request(4, aout_int16(0, 321)); res["op_ao"] = body[-1]
        iin, body = m.request(5, aout_float(1, 12.5)); res["direct_ao"] = body[-1]
        iin, body = m.request(5, crob(1, 0xC1)); res["pair"] = body[-1]
        iin, body = m.request(5, crob(1, 0x81)); res["trip"] = body[-1]
        res["regs"] = rd(40011, 2) + rd(40030) + [rd_f(40031)]
        print(json.dumps(res))
    """)
    assert out["crob"] == [0, 0] and out["sel_ao"] == 0 and out["op_ao"] == 0 and out["direct_ao"] == 0
    assert out["pair"] == 4 and out["trip"] == 0
    assert out["regs"] == [1, 0, 321, 12.5]


def test_freeze_and_clear_gives_frozen_counter(dev):
    out = dnp(dev, """
        m = master("freeze")
        wr(40040, 100); time.sleep(0.4)
        m.read_events()
        iin, _ = m.request(9, hdr_all(20, 0))          # FREEZE_CLEAR
        time.sleep(0.4)
        iin, objs = m.read(hdr_all(21, 0))
        frozen = values(objs, 21)
        iin, ev = m.read(hdr_all(60, 2))
        print(json.dumps({"frozen": frozen[0].hex(), "reg": rd(40040),
                          "events": [g for g, _, _, _ in ev if g == 23]}))
    """)
    assert out["frozen"] == (100).to_bytes(4, "little").hex()  # g21v9: the value seen before the clear
    assert out["reg"] == [0]
    assert out["events"] == [23]


def test_time_sync_sets_the_device_clock(dev):
    out = dnp(dev, """
        m = master("time")
        target = int(time.time() * 1000) + 3600 * 1000
        iin, _ = m.request(2, time_write(target))      # WRITE g50v1
        print(json.dumps({"iin": iin}))
    """)
    assert out["iin"] & 0x0006 == 0
    shown = rtuctl(dev, "time").strip()
    dev_t = time.mktime(time.strptime(shown, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
    assert abs(dev_t - (time.time() + 3600)) < 5


def test_file_written_listed_read_and_deleted_after_login(dev):
    rtuctl(dev, "set", "dnp_identity.password=pw4test")  # saved: the DNP3 task hands it to the store
    time.sleep(0.3)
    out = dnp(dev, """
        m = master("files")
        res = {}
        _, body = m.request(25, file_command("dnp/note.txt", mode=2, key=0)); res["no_login"] = file_status(body)[2]
        _, body = m.request(29, file_auth("admin", "nope")); res["bad_key"] = struct.unpack("<I", g70_objects(body)[0][1][8:12])[0]
        _, body = m.request(29, file_auth("admin", "pw4test")); key = struct.unpack("<I", g70_objects(body)[0][1][8:12])[0]
        res["key"] = key != 0
        _, body = m.request(25, file_command("dnp/note.txt", mode=2, key=key)); h, _, st = file_status(body)
        data = bytes(range(256)) * 6
        sts = []
        for i in range(0, len(data), 500):
            _, b = m.request(2, file_block(h, i // 500, data[i:i + 500], i + 500 >= len(data)))
            sts.append(g70_objects(b)[0][1][8])
        m.request(26, file_close(h))
        res["write"] = [st] + sts
        _, body = m.request(25, file_command("dnp", mode=1, key=key)); h, size, st = file_status(body)
        res["list"] = directory_names(read_file(m, h)); m.request(26, file_close(h))
        _, body = m.request(25, file_command("dnp/note.txt", mode=1, key=key, block=512)); h, size, st = file_status(body)
        res["read_ok"] = read_file(m, h) == data and size == len(data); m.request(26, file_close(h))
        _, body = m.request(25, file_command("../rtud.log", mode=1, key=key)); res["outside"] = file_status(body)[2]
        _, body = m.request(27, file_command("dnp/note.txt", key=key)); res["delete"] = file_status(body)[2]
        _, body = m.request(27, file_command("dnp/note.txt", key=key)); res["again"] = file_status(body)[2]
        print(json.dumps(res))
    """)
    assert out["no_login"] == 1 and out["bad_key"] == 0 and out["key"]
    assert out["write"] == [0, 0, 0, 0, 0]
    assert "note.txt" in out["list"] and out["read_ok"]
    assert out["outside"] == 1 and out["delete"] == 0 and out["again"] == 3
    assert not os.path.exists(dev.path("work/dnp/note.txt"))


def test_device_attributes_and_profile(dev):
    out = dnp(dev, """
        m = master("attributes")
        iin, objs = m.read(attr_read(254))
        a = attributes(objs)
        m.request(2, bytes([0, 247, 0x00, 0, 0, 1, 6]) + b"pump-7")
        iin, objs = m.read(attr_read(247))
        written = attributes(objs)[247]
        _, body = m.request(29, file_auth("admin", "pw4test")); key = struct.unpack("<I", g70_objects(body)[0][1][8:12])[0]
        _, body = m.request(25, file_command("V:/", mode=1, key=key)); h, _, st = file_status(body)
        drive = directory_names(read_file(m, h)); m.request(26, file_close(h))
        _, body = m.request(25, file_command("V:/dnpDPCfg.xml", mode=1, key=key)); h, size, st = file_status(body)
        doc = read_file(m, h).decode(); m.request(26, file_close(h))
        print(json.dumps({"attrs": {str(k): v for k, v in a.items()}, "written": written, "drive": drive,
                          "doc": doc, "size": size}))
    """)
    a = out["attrs"]
    # One table for all sessions, built by the session opened last (session 1: one input, one analog).
    assert a["239"] == 1 and a["238"] == 0 and a["233"] == 1 and a["229"] == 0
    assert a["252"] == "Kestrand" and a["250"] == "Veltrana" and a["245"] == "location001" and a["249"] == "2:2005"
    assert out["written"] == "pump-7"
    assert out["drive"] == ["dnpDPCfg.xml"]
    doc = out["doc"]
    assert len(doc) == out["size"]
    assert doc.startswith('<?xml') and '<DNP3DeviceProfileDocument xmlns="http://www.dnp3.org/DNP3/DeviceProfile/April2016"' in doc
    assert 'schemaVersion="2.11.00"' in doc and "<documentHeader>" in doc and "<referenceDevice>" in doc
    assert "<vendorName><currentValue><value>Kestrand</value></currentValue></vendorName>" in doc
    assert "<tcpListenPort><currentValue><value>505</value></currentValue></tcpListenPort>" in doc
    assert doc.count("<binaryInput>") == 2 and doc.count("<analogInput>") == 2
    path = os.path.join(CAPTURES, "profile.xml")
    with open(path, "w") as f:
        f.write(doc)
    if subprocess.run(["sh", "-c", "command -v xmllint"], stdout=subprocess.PIPE).returncode == 0:
        assert subprocess.run(["xmllint", "--noout", path]).returncode == 0


def test_two_masters_each_answered_on_their_own_connection(dev):
    out = dnp(dev, """
        a = master("two_a", addr=1); b = master("two_b", addr=2)
        ia, oa = a.read_class0(); ib, ob = b.read_class0()
        ia2, oa2 = a.read_class0()
        print(json.dumps({"a": len(values(oa, 1)), "b": len(values(ob, 1)), "a2": len(values(oa2, 1))}))
    """)
    assert out == {"a": 2, "b": 1, "a2": 2}


def test_reconnected_master_is_answered_on_the_new_connection(dev):
    out = dnp(dev, """
        old = master("reconnect_old")
        old.read_class0()
        new = master("reconnect_new")                   # the old connection stays open, unused
        iin, objs = new.read_class0()
        print(json.dumps({"points": len(values(objs, 1))}))
    """)
    assert out["points"] == 2


def test_rtuctl_dnp_set_takes_effect_without_restart(dev):
    pid = dev.rtud_pid()
    rtuctl(dev, "dnp", "set", "session.0.points.binary_inputs=0", "map.9.data_type=4")
    out = dnp(dev, """
        m = master("reconfigured")
        iin, objs = m.read_class0()
        print(json.dumps({"bi": sorted(values(objs, 1)), "str": sorted(values(objs, 110))}))
    """)
    assert out["bi"] == [0] and dev.rtud_pid() == pid
    rtuctl(dev, "dnp", "set", "session.0.points.binary_inputs=0,1", "map.9.data_type=6")


def test_serial_carrier_on_port_1(dev):
    rtuctl(dev, "dnp", "set", "channel.port=3")
    try:
        code = f"""
import json, sys
sys.path.insert(0, {HERE!r})
from dnp3_master import *
m = Master(SerialCarrier({dev.peer(1)!r}), addr=1, outstation=10, pcap=Pcap({CAPTURES!r} + "/serial.pcap"))
iin, objs = m.read_class0()
print(json.dumps(len(values(objs, 1))))
"""
        r = subprocess.run(["/usr/bin/python3", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout.strip().splitlines()[-1]) == 2
    finally:
        rtuctl(dev, "dnp", "set", "channel.port=1")


# Four masters on one port, as in a substation: master 4 owns 200 strings of 255 characters
# (registers 40100..40227, a 29-fragment read); master 2 may report unsolicited.
STRINGS = [{"entry": 10 + k, "modbus_reg": 40100, "data_type": 255} for k in range(200)]
NO_POINTS = {"binary_inputs": [], "binary_outputs": [], "analog_inputs": [], "analog_outputs": [], "counters": [],
             "strings": []}


def four_masters(confirm_mode, unsol_master2):
    sessions = [CONFIG["sessions"][0],
                dict(CONFIG["sessions"][1], unsolAllowed=unsol_master2, unsolResponseDelay=500),
                dict(session=2, master_station=3, unsolAllowed=0, **SCANS, **LIMITS, **MODES,
                     points=dict(NO_POINTS, binary_inputs=[0])),
                dict(session=3, master_station=4, unsolAllowed=0, **SCANS, **LIMITS, **MODES,
                     points=dict(NO_POINTS, strings=[10 + k for k in range(200)]))]
    return {"channel": dict(CONFIG["channel"], confirmMode=confirm_mode), "sessions": sessions,
            "mapping": MAPPING + STRINGS}


@pytest.fixture
def masters4(dev, request):
    rtuctl(dev, "dnp", "set", "-f", "-", input=json.dumps(four_masters(*request.param)))
    dnp(dev, "m = master('probe4'); m.read_class0()")  # the channel is open again
    yield dev
    back = dict(CONFIG, sessions=CONFIG["sessions"] + [dict(session=k, master_station=0xFFFF) for k in (2, 3)])
    rtuctl(dev, "dnp", "set", "-f", "-", input=json.dumps(back))
    dnp(dev, "m = master('probe_back'); m.read_class0()")


@pytest.mark.parametrize("masters4", [(0, 0)], indirect=True)
def test_another_masters_connect_leaves_select_and_long_read_alone(masters4):
    out = dnp(masters4, """
        res = {}
        wr(40011, 0)
        for k in range(128):
            wr(40100 + k, 0x4142)
        m1 = master("four_select", addr=1)
        t0 = time.time()
        res["select"] = m1.request(3, crob(0, 0x41))[1][-1]
        m3 = master("four_connect_a", addr=3)
        m3.read_class0()
        time.sleep(max(0, 0.1 - (time.time() - t0)))
        res["operate"] = m1.request(4, crob(0, 0x41))[1][-1]
        res["coil"] = rd(40011)[0]
        m4 = master("four_strings", addr=4)
        m4.auto_confirm = False
        seq = m4.send_request(1, hdr_all(110, 0))
        ac, _, _, objs = m4.receive()
        frags, size = [ac], len(objs)
        m3b = master("four_connect_b", addr=3)     # another connection of master 3, mid-read
        m3b.read_class0()
        m4.auto_confirm = True
        m4.confirm(ac)
        while not frags[-1] & 0x40:
            f = m4.receive(3.0)
            if f is None:
                break
            frags.append(f[0]); size += len(f[3])
        res["fragments"], res["fin"], res["bytes"] = len(frags), bool(frags[-1] & 0x40), size
        print(json.dumps(res))
    """)
    assert out["select"] == 0 and out["operate"] == 0 and out["coil"] == 1
    assert out["fin"] and out["fragments"] == 29
    assert out["bytes"] >= 200 * 255


@pytest.mark.parametrize("masters4", [(0, 1), (2, 1)], indirect=True)
def test_pending_unsolicited_goes_with_the_first_read_after_a_connect(masters4):
    out = dnp(masters4, """
        m = master("four_unsol_%d" % int(time.time() * 1000), addr=2)
        time.sleep(0.05)
        t0 = time.time()
        m.send_request(1, hdr_all(60, 1))
        f = m.receive(3.0)
        answer = time.time() - t0
        while not m.unsol and m._pump(t0 + 3.0 - time.time()):
            pass
        print(json.dumps({"unsol": [u[1] for u in m.unsol], "answer": answer, "got": f is not None,
                          "both": time.time() - t0, "first": m.ctrls[0]}))
    """)
    assert out["got"] and out["unsol"] and out["unsol"][0] == 0x82
    assert out["answer"] < 0.3 and out["both"] < 0.3, out  # no wait for the 2 s confirm time-out
    assert out["first"] in (0x40, 0x44)  # RESET_LINK first with link confirms, else the data


@pytest.mark.parametrize("masters4", [(2, 1)], indirect=True)
def test_absent_master_with_pending_unsolicited_holds_no_one(masters4):
    out = dnp(masters4, """
        a = master("four_absent_a", addr=1); c = master("four_absent_c", addr=3)
        worst, t_end = 0.0, time.time() + 6.0   # several unsolicited retries of master 2
        while time.time() < t_end:
            for m in (a, c):
                t0 = time.time()
                m.read_class0()
                worst = max(worst, time.time() - t0)
            time.sleep(0.05)
        b = master("four_absent_b", addr=2)
        t0 = time.time()
        b.send_request(1, hdr_all(60, 1))
        got = b.receive(3.0) is not None
        while not b.unsol and b._pump(t0 + 3.0 - time.time()):
            pass
        back = time.time() - t0
        print(json.dumps({"worst": worst, "back": back, "got": got, "unsol": len(b.unsol),
                          "first": [a.ctrls[0], c.ctrls[0], b.ctrls[0]]}))
    """)
    assert out["worst"] < 0.3, out
    assert out["got"] and out["unsol"] >= 1 and out["back"] < 0.3, out
    assert out["first"] == [0x40, 0x40, 0x40]


def test_every_frame_decodes_cleanly():
    pcaps = [os.path.join(CAPTURES, f) for f in sorted(os.listdir(CAPTURES)) if f.endswith(".pcap")]
    assert pcaps
    for p in pcaps:
        assert tshark_bad(p) == "", p
