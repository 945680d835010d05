"""Integration fixtures: a simulated board per test module, driven through rtusim.

`sim` (module scope) starts rtud on a fresh root; `sim.exec([...])` runs a client on the
LAN side (192.168.100.1, the device at .75 and .76); `sim.dev([...])` runs beside rtud;
`sim.peer(n)` is the far end of serial port n; `sim.board_get/board_set` read and write
the board image; `sim.log()` is rtud's output so far; `sim.restart(kill=False)` power
cycles the board (MRAM and files stay).
"""
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, os.environ.get("RTU_BUILD", "build"))
BIN = os.path.join(BUILD, "bin")

# The parameter files under mnt/user/data_flash and the size each is written with.
PARA_FILES = {
    ".sys_para.cfg": 256,
    ".iom_para.cfg": 2048,
    ".iom_extra_para.cfg": 2064,
    ".pid_para.cfg": 512,
    ".pid_value.cfg": 1024,
    ".sdnp_db_para.cfg": 6400,
    ".sdnp_chnl0_para.cfg": 5252,
    ".ad_para.cfg": 256,
}
PARA_DIR = "mnt/user/data_flash"


def para_files(sim):
    """Every parameter file of the board, by name, as it stands on its flash."""
    out = {}
    for f in PARA_FILES:
        with open(sim.path(os.path.join(PARA_DIR, f)), "rb") as fh:
            out[f] = fh.read()
    return out


def binary(name):
    return os.path.join(BIN, name)


class Sim:
    def __init__(self, root, plc=False):
        self.root = root
        self.with_plc = plc

    def rtusim(self, *args, check=True, timeout=60):
        r = subprocess.run([binary("rtusim"), args[0], "--root", self.root, *args[1:]],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"rtusim {' '.join(args)} failed: {r.stderr}")
        return r

    def start(self):
        self.rtusim("start", *(["--plc"] if self.with_plc else []))

    def stop(self):
        self.rtusim("stop", "--keep", check=False)

    def exec(self, cmd, timeout=60, check=False, **kw):
        return subprocess.run([binary("rtusim"), "exec", "--root", self.root, "--", *cmd],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                              check=check, **kw)

    def dev(self, cmd, timeout=60, check=False, **kw):
        return subprocess.run([binary("rtusim"), "dev", "--root", self.root, "--", *cmd],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                              check=check, **kw)

    def python_lan(self, code, timeout=60):
        """Runs a Python snippet on the LAN side with Debian's interpreter (pymodbus lives there)."""
        return self.exec(["/usr/bin/python3", "-c", code], timeout=timeout)

    def peer(self, n):
        return os.path.join(self.root, "dev", f"ttyS{n}.peer")

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def board_get(self, field):
        return int(self.rtusim("board", field).stdout.strip())

    def board_set(self, field, value):
        self.rtusim("board", f"{field}={value}")

    def board(self):
        return json.loads(self.rtusim("board", "--raw").stdout)

    def log(self):
        with open(self.path("rtud.log"), errors="replace") as f:
            return f.read()

    def plc_log(self):
        try:
            with open(self.path("plcsim.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def state(self):
        with open(self.path("rtusim.state")) as f:
            return json.load(f)

    def rtud_pid(self):
        return self.state()["rtud"]

    def restart(self, kill=False, keep_keys=False):
        self.rtusim("restart", *(["--kill"] if kill else []), *(["--keep-keys"] if keep_keys else []))

    def plc(self, action):
        self.rtusim("plc", action)


def rtuctl(sim, *args, input=None, timeout=60):
    """rtuctl on the LAN side with a short answer timeout: the completed process."""
    return sim.exec([binary("rtuctl"), "--timeout", "0.5", *args], input=input, timeout=timeout)


def ok(r):
    assert r.returncode == 0, f"rtuctl failed ({r.returncode}): {r.stderr}"
    return r.stdout


def rtuctl_ok(sim, *args, input=None):
    """rtuctl that must succeed: its standard output."""
    r = rtuctl(sim, *args, input=input)
    assert r.returncode == 0, f"rtuctl {' '.join(args)} failed ({r.returncode}): {r.stderr}"
    return r.stdout


def wait_for(pred, timeout=10.0, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


@pytest.fixture(scope="module")
def sim():
    root = tempfile.mkdtemp(prefix="rtu-it-")
    s = Sim(root)
    s.start()
    yield s
    s.stop()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def plc_sim():
    """A board with plcsim running beside rtud."""
    root = tempfile.mkdtemp(prefix="rtu-it-")
    s = Sim(root, plc=True)
    s.start()
    yield s
    s.stop()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def fresh_root():
    """An empty root for tests that lay out or start things by hand."""
    root = tempfile.mkdtemp(prefix="rtu-it-")
    s = Sim(root)
    yield s
    s.stop()
    shutil.rmtree(root, ignore_errors=True)
