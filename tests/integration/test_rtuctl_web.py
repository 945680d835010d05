"""rtuctl web: the commissioning page in Debian's headless Chromium against a simulated board,
and its API's guard. The browser steps are in web_browser.py; the screenshots they take stay
in $RTU_BUILD/screenshots."""
import json
import os
import subprocess
import urllib.request

import pytest

from conftest import BUILD, binary, rtuctl_ok as rtuctl
from test_modules import Module

HERE = os.path.dirname(os.path.abspath(__file__))
SHOTS = os.path.join(BUILD, "screenshots")


@pytest.fixture(scope="module")
def web(sim):
    """rtuctl web on the LAN side, on a free port: the address it printed, token and all."""
    p = subprocess.Popen([binary("rtusim"), "exec", "--root", sim.root, "--", binary("rtuctl"), "--timeout", "0.5",
                          "web", "--http-port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert "http://127.0.0.1:" in line, (line, p.stderr.read() if p.poll() is not None else "")
    yield line.split(" is on ")[1].strip()
    p.terminate()
    assert p.wait(timeout=10) == 0, p.stderr.read()


def browse(sim, web, scenario, arg=None):
    r = sim.exec(["/usr/bin/python3", os.path.join(HERE, "web_browser.py"), scenario, web, SHOTS,
                  *([arg] if arg else [])], timeout=180)
    assert r.returncode == 0, f"{scenario}: {r.stderr[-3000:]}"


def api(sim, web, path, token=True, body=None, method=None):
    """The page's API from another program on the LAN side: (status, JSON)."""
    code = f"""
import json, sys, urllib.request, urllib.error
base, _, tok = {web!r}.partition("/#token=")
token = {token!r}
body = {json.dumps(body) if body is not None else None!r}
req = urllib.request.Request(base + {path!r}, data=body.encode() if body else None, method={method!r})
if token is True:
    req.add_header("X-Token", tok)
elif token:
    req.add_header("X-Token", token)
try:
    with urllib.request.urlopen(req, timeout=10) as r:
        print(r.status, r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
"""
    r = sim.python_lan(code)
    assert r.returncode == 0, r.stderr
    status, _, text = r.stdout.partition(" ")
    return int(status), json.loads(text)


def test_the_api_refuses_requests_without_the_token(sim, web):
    ok, status = api(sim, web, "/api/status")
    assert ok == 200 and any("Core Program" in line for line in status["identity"])
    for token in (None, "0" * 32, "wrong"):
        assert api(sim, web, "/api/status", token=token) == \
            (403, {"error": "this request does not carry the page's token", "kind": "forbidden"})
        code, _ = api(sim, web, "/api/set", token=token, body={"assignments": ["serial1.baud=19200"]})
        assert code == 403
    assert json.loads(rtuctl(sim, "get", "serial1"))["baud"] == 9600
    # The answers of the API: a bad value, a record that is none, a refusal.
    assert api(sim, web, "/api/set", body={"assignments": ["serial1.baud=12345"]}) == \
        (400, {"error": "serial1.baud=12345 is not allowed; legal: one of 115200, 57600, 38400, 19200, 9600, 4800, "
                        "2400, 1200, 600, 300 bit/s", "kind": "invalid"})
    assert api(sim, web, "/api/set", body="not json")[0] == 400
    assert api(sim, web, "/api/read?ranges=49990..50010")[0] == 400


def test_overview_shows_identity_and_the_decoded_error_word(sim, web):
    # The error word as the configuration tool sets it (system information, t_state 2).
    info = bytearray(64)
    info[0] = 2
    info[32:34] = (0x1800).to_bytes(2, "little")
    rtuctl(sim, "raw", "01 89 fe 06 02 00 00 40 " + info.hex(" "))
    try:
        browse(sim, web, "overview")
    finally:
        rtuctl(sim, "errors", "clear")


def test_a_register_written_over_modbus_shows_up_live(sim, web):
    browse(sim, web, "registers")


def test_a_module_table_entered_through_the_page_brings_the_modules_values(sim, web):
    m = Module(sim, False)  # unit 7 on port 2, holding registers 11, 22, 33, 44
    try:
        browse(sim, web, "modules")
    finally:
        m.close()
        rtuctl(sim, "modules", "load", "-", input="[]")
        rtuctl(sim, "set", "serial2.state=slave")


def test_a_pid_loop_set_up_through_the_page_settles_and_its_trend_shows_it(sim, web):
    browse(sim, web, "pid")


def test_a_value_out_of_range_is_refused_in_the_form(sim, web):
    browse(sim, web, "refusals")


def test_dnp3_view_never_shows_the_password(sim, web):
    try:
        browse(sim, web, "dnp", "Pw9f3k1")
    finally:
        rtuctl(sim, "dnp", "set", "channel.port=off")
    # Nor does the command line when it tells what changed.
    out = rtuctl(sim, "set", "dnp_identity.password=Qx7pw01")
    assert "dnp_identity.password: set (applies now" in out and "Qx7pw01" not in out


def test_backup_and_restore_through_the_page(sim, web):
    browse(sim, web, "backup")
    # Inputs for the remaining views: 12 mA and 20 mA on AI1 and AI2 (converter codes of the
    # factory calibration), two discrete inputs on.
    for field in ("ai1=32447", "ai2=54079", "di1=1", "di3=1"):
        sim.board_set(*field.split("="))
    browse(sim, web, "shots")


def test_the_page_served_here_reaches_a_device_in_its_namespace(sim):
    """--netns: the page on this machine's loopback, the device reached from the board's LAN."""
    p = subprocess.Popen([binary("rtuctl"), "--timeout", "0.5", "web", "--http-port", "0", "--netns",
                          "/run/netns/" + sim.state()["ns_lan"]], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        line = p.stdout.readline()
        assert "http://127.0.0.1:" in line, (line, p.stderr.read() if p.poll() is not None else "")
        base, _, token = line.split(" is on ")[1].strip().partition("/#token=")
        req = urllib.request.Request(base + "/api/status", headers={"X-Token": token})
        with urllib.request.urlopen(req, timeout=10) as r:
            assert any("Core Program" in line for line in json.loads(r.read())["identity"])
        with urllib.request.urlopen(base + "/", timeout=10) as r:
            assert b"RTU commissioning" in r.read()
    finally:
        p.terminate()
        assert p.wait(timeout=10) == 0, p.stderr.read()
    r = subprocess.run([binary("rtuctl"), "web", "--http-port", "0", "--netns", "/run/netns/none-such"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=10)
    assert r.returncode == 2 and "cannot enter the network namespace /run/netns/none-such" in r.stderr
