"""rtuctl by name: named values read and written by their names, the error word by its bits, a
readable dump that restores byte for byte, and every change reported with when it applies."""
import json
import os

import pytest

from conftest import PARA_DIR, PARA_FILES, para_files as files, ok, rtuctl, wait_for


def test_named_fields_read_by_name(sim):
    s1 = json.loads(ok(rtuctl(sim, "get", "serial1")))
    assert (s1["parity"], s1["data_bits"], s1["stop_bits"], s1["port_type"]) == ("none", 8, 1, "rs485")
    assert s1["protocol"] in ("plc", "modbus-rtu", "modbus-ascii", "dnp3", "unused")
    assert s1["state"] in ("slave", "master") and s1["baud"] == 9600
    assert json.loads(ok(rtuctl(sim, "get", "modules.0")))["module_type"] == "end"


# (assignment, what get shows afterwards, text of the change line)
SETTINGS = [
    ("serial2.parity=even", ("serial2", "parity", "even"), 'serial2.parity: "none" -> "even"'),
    ("serial2.parity=4", ("serial2", "parity", "none"), 'serial2.parity: "even" -> "none"'),
    ("serial2.data_bits=7", ("serial2", "data_bits", 7), "serial2.data_bits: 8 -> 7"),
    ("serial2.data_bits=3", ("serial2", "data_bits", 8), "serial2.data_bits: 7 -> 8"),
    ("net1.protocol=dnp3", ("net1", "protocol", "dnp3"), 'net1.protocol: "modbus" -> "dnp3"'),
    ("net1.protocol=0", ("net1", "protocol", "modbus"), 'net1.protocol: "dnp3" -> "modbus"'),
]


def test_set_by_name_and_by_number_says_what_changed_and_when(sim):
    for assignment, (record, field, shown), line in SETTINGS:
        out = ok(rtuctl(sim, "set", assignment))
        assert line in out, (assignment, out)
        assert json.loads(ok(rtuctl(sim, "get", record)))[field] == shown, assignment
    assert "0.5 s" in ok(rtuctl(sim, "set", "serial2.stop_bits=2"))
    assert "applies now" in ok(rtuctl(sim, "set", "net1.station=7"))
    assert "after a restart" in ok(rtuctl(sim, "set", "can.time_out=50"))
    assert ok(rtuctl(sim, "set", "net1.station=7")) == ""


@pytest.mark.parametrize("args, texts", [
    (("set", "serial1.parity=nonee"), ("serial1.parity", "'nonee'", "even, odd, no, none")),
    (("set", "serial1.protocol=modbus"), ("serial1.protocol", "'modbus'", "plc, modbus-rtu")),
    (("dnp", "set", "channel.port=net7"), ("channel.port", "net7")),
])
def test_a_bad_name_names_the_field_the_value_and_the_names(sim, args, texts):
    # Nothing listens on 599: refused before anything is sent.
    r = rtuctl(sim, "--port", "599", "--retries", "0", *args)
    assert r.returncode == 2, r.stderr
    for t in texts:
        assert t in r.stderr, (t, r.stderr)


def test_info_names_the_error_bits(sim):
    ok(rtuctl(sim, "raw", "01 89 fe 06 02 00 00 40 02" + " 00" * 31 + " 00 30" + " 00" * 30))
    info = json.loads(ok(rtuctl(sim, "info")))
    assert info["sys_err"] == "0x3000" and info["sys_err_bits"] == ["invalid-record", "0x2000"]
    ok(rtuctl(sim, "errors", "clear"))
    assert json.loads(ok(rtuctl(sim, "info")))["sys_err_bits"] == []


def test_pid_set_refuses_a_value_whose_register_is_none_and_reports_the_rest(sim):
    r = rtuctl(sim, "pid", "set", "0", "enable=1", "run_reg=40101", "pv_reg=40001", "out_reg=40102", "sp=500",
               "kp=0.5", "run=1")
    assert r.returncode == 2 and "sp=500" in r.stderr and "sp_reg is 0 (none)" in r.stderr, r.stderr
    out = ok(rtuctl(sim, "pid", "set", "0", "enable=1", "run_reg=40101", "pv_reg=40001", "out_reg=40102",
                    "sp_reg=40103", "kp_reg=40104", "sp=500", "kp=0.5", "run=1"))
    assert "loop 0 sp: 0 -> 500 (written into 40103" in out, out
    assert 'loop 0 enable: "off" -> "on"' in out, out
    shown = json.loads(ok(rtuctl(sim, "pid", "get", "0")))
    assert (shown["sp"], shown["kp"], shown["run"]) == (500, 0.5, 1)
    assert json.loads(ok(rtuctl(sim, "pid", "get", "0")))["enable"] == "on"
    ok(rtuctl(sim, "pid", "set", "0", "run=0", "enable=off"))


def test_modules_load_warns_of_a_port_that_is_no_master(sim):
    table = [{"port": "serial2", "unit": 1, "function": 3, "period": "1s", "local": 40201, "module": 40001,
              "count": 2}]
    ok(rtuctl(sim, "set", "serial2.state=slave"))
    r = rtuctl(sim, "modules", "load", "-", input=json.dumps(table))
    assert r.returncode == 0, r.stderr
    assert "serial2" in r.stderr and "rtuctl set serial2.state=master" in r.stderr, r.stderr
    assert 'modules.0.module_type: "end" -> "serial2"' in r.stdout, r.stdout
    ok(rtuctl(sim, "set", "serial2.state=master", "serial2.protocol=modbus-rtu"))
    # The function by its name as well; the same entry.
    r = rtuctl(sim, "modules", "load", "-", input=json.dumps([dict(table[0], function="read-holding")]))
    assert r.returncode == 0 and "warning" not in r.stderr and r.stdout == "", (r.stdout, r.stderr)
    r = rtuctl(sim, "modules", "load", "-", input=json.dumps([dict(table[0], function="read-everything")]))
    assert r.returncode == 2 and "entry 0: function 'read-everything' is none of the names read-coils" in r.stderr
    ok(rtuctl(sim, "modules", "load", "-", input="[]"))
    ok(rtuctl(sim, "set", "serial2.state=slave"))


def test_dnp_set_says_what_changed(sim):
    out = ok(rtuctl(sim, "dnp", "set", "map.5.modbus_reg=40001", "map.5.data_type=int16"))
    assert "map.5.modbus_reg: 0 -> 40001" in out and "applies now" in out, out
    ok(rtuctl(sim, "dnp", "set", "map.5.modbus_reg=0"))


def test_readable_dump_restores_byte_exact_onto_a_fresh_device(sim):
    ok(rtuctl(sim, "set", "serial1.baud=38400", "serial1.parity=odd", "serial3.station=9", "can.baud=250000",
              "modules.0.module_type=serial1", "modules.0.module_address=2", "modules.0.signal_type=3",
              "modules.0.reg_num=1", "pid.2.enable=1", "pid_value.2.Sp=42.5", "dnp_points.7.modbus_reg=40001",
              "dnp_session.1.master_station=5", "dnp_identity.location=substation-9"))
    ok(rtuctl(sim, "ai", "set", "1.a1=19.5"))
    text = ok(rtuctl(sim, "dump"))
    dump = json.loads(text)
    assert dump["sys"]["serial1"]["parity"] == "odd" and dump["modules"]["modules.0"]["module_type"] == "serial1"
    assert '    "serial1": {' in text, "one record a line"
    dump_file = sim.path("dump.json")
    with open(dump_file, "w") as f:
        f.write(text)
    hex_file = sim.path("dump-hex.json")
    ok(rtuctl(sim, "dump", "--hex", "-o", hex_file))
    configured = files(sim)

    for f in PARA_FILES:
        os.remove(sim.path(os.path.join(PARA_DIR, f)))
    sim.restart()
    assert wait_for(lambda: rtuctl(sim, "--retries", "0", "get", "net0").returncode == 0, timeout=20), \
        sim.log()[-2000:]
    assert files(sim) != configured
    r = rtuctl(sim, "restore", dump_file)
    assert r.returncode == 0, r.stderr
    now = files(sim)
    for f in PARA_FILES:
        assert now[f] == configured[f], f
    assert json.loads(ok(rtuctl(sim, "dump"))) == dump
    r = rtuctl(sim, "restore", hex_file)
    assert r.returncode == 0 and "nothing" in r.stderr, r.stderr


@pytest.mark.parametrize("change, text", [
    (lambda d: d.update(bogus={}), "'bogus' is no block"),
    (lambda d: d["sys"].update(serial9={}), "sys.serial9: no such record"),
    (lambda d: d["sys"]["serial1"].update(speed=1), "sys.serial1.speed: no such field"),
    (lambda d: d["sys"]["serial1"].update(parity="nonee"), "sys.serial1.parity"),
])
def test_a_dump_with_unknown_keys_is_refused(sim, change, text):
    dump = json.loads(ok(rtuctl(sim, "dump")))
    change(dump)
    path = sim.path("bad-dump.json")
    with open(path, "w") as f:
        json.dump(dump, f)
    before = files(sim)
    r = rtuctl(sim, "restore", path)
    assert r.returncode == 2 and text in r.stderr, r.stderr
    assert files(sim) == before
