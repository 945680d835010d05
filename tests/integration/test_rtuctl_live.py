"""rtuctl read, write and watch: live values by Modbus number over UDP, TCP and serial port 1."""
import os
import pty
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import binary, ok, rtuctl
from serial_util import crc16, set_port


def values(out):
    """{address: unsigned value} from read's lines."""
    return {w[0]: int(w[1]) for w in (line.split() for line in out.splitlines())}


def serial_rtuctl(sim, *args):
    return subprocess.run([binary("rtuctl"), "-t", "serial", "-d", sim.peer(1), "--timeout", "0.5", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


@pytest.mark.parametrize("by, back", [("udp", "tcp"), ("tcp", "udp")])
def test_written_values_read_back_over_the_other_transport(sim, by, back):
    base = 40011 if by == "udp" else 40021
    out = ok(rtuctl(sim, "-t", by, "write", f"{base}=1234", f"{base + 1}=-2", f"{base + 2}=0x7FFF", "00003=1"))
    assert f"{base} = 1234 (0x04D2), was 0 (0x0000); in effect now" in out
    assert f"{base + 1} = 65534 (0xFFFE, -2)" in out
    got = ok(rtuctl(sim, "-t", back, "read", f"{base}..{base + 2}", "00003", "10001..10002", "30001"))
    v = values(got)
    assert [v[str(base)], v[str(base + 1)], v[str(base + 2)], v["00003"]] == [1234, 65534, 32767, 1]
    assert {"10001", "10002", "30001"} <= v.keys()
    assert f"{base + 1}  65534  0xFFFE      -2" in got
    ok(rtuctl(sim, "-t", by, "write", "00003=off"))
    assert values(ok(rtuctl(sim, "-t", back, "read", "00003")))["00003"] == 0


def test_a_range_longer_than_one_request_reads_whole(sim):
    ok(rtuctl(sim, "write", "40300=7", "40301=8"))
    v = values(ok(rtuctl(sim, "read", "40001..40301", "00001..02500")))
    assert len(v) == 301 + 2500
    assert (v["40300"], v["40301"]) == (7, 8)


@pytest.mark.parametrize("ascii", [False, True])
def test_serial_round_trip_in_rtu_and_ascii(sim, ascii):
    mode = ["--ascii"] if ascii else []
    reg = "40032" if ascii else "40031"
    if ascii:
        set_port(sim, 1, protocol=2)
        time.sleep(1.2)  # the next pass of the port task reads the new protocol
    try:
        ok(serial_rtuctl(sim, "write", *mode, f"{reg}=4321"))
        assert values(ok(serial_rtuctl(sim, "read", *mode, reg)))[reg] == 4321
    finally:
        if ascii:
            set_port(sim, 1, protocol=1)
            time.sleep(1.2)
    assert values(ok(rtuctl(sim, "read", reg)))[reg] == 4321


def test_watch_piped_prints_changes_and_ends_after_count(sim):
    ok(rtuctl(sim, "write", "40041=1", "40042=2"))
    p = subprocess.Popen([binary("rtusim"), "exec", "--root", sim.root, "--", binary("rtuctl"), "--timeout", "0.5",
                          "watch", "--interval", "0.1", "--count", "40", "40041..40042"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = [p.stdout.readline().split() for _ in range(2)]
    assert [(w[1], w[2]) for w in first] == [("40041", "1"), ("40042", "2")]
    assert first[0][0].endswith("Z")
    ok(rtuctl(sim, "write", "40041=-3"))
    rest, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    # After the first pass only the change shows: one line, the register that changed.
    assert [line.split()[1:] for line in rest.splitlines()] == [["40041", "65533", "0xFFFD", "-3"]]


def test_watch_every_prints_each_value_on_each_pass(sim):
    out = ok(rtuctl(sim, "watch", "--interval", "0.05", "--count", "3", "--every", "40041..40042", "00001"))
    assert [line.split()[1] for line in out.splitlines()] == ["40041", "40042", "00001"] * 3


def test_watch_on_a_terminal_redraws_and_restores_it_on_ctrl_c(sim):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(binary("rtuctl"), [binary("rtuctl"), "-t", "serial", "-d", sim.peer(1), "--timeout", "0.5",
                                    "watch", "--interval", "0.1", "40001..40003"])
    got = b""
    deadline = time.time() + 20
    while got.count(b"40003") < 2 and time.time() < deadline:
        if select.select([fd], [], [], 0.5)[0]:
            got += os.read(fd, 4096)
    os.write(fd, b"\x03")  # Ctrl-C through the terminal's line discipline
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert got.count(b"\x1b[H") >= 2 and b"\x1b[?25l" in got  # redrawn in place, cursor hidden
    assert got.rstrip().endswith(b"\x1b[?25h")  # and shown again at the end
    assert b"^C" not in got  # typed keys are not echoed into the table


class ExceptionServer:
    """A Modbus RTU-over-UDP server on loopback that answers every request with the exception
    whose code is the request's address (40002 -> 1, 40003 -> 2 ...)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.t = threading.Thread(target=self.serve, daemon=True)
        self.t.start()

    def serve(self):
        while self.running:
            try:
                req, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            self.sock.sendto(crc16(bytes([req[0], req[1] | 0x80, req[3]])), peer)

    def close(self):
        self.running = False
        self.t.join()
        self.sock.close()


@pytest.fixture
def exceptions():
    s = ExceptionServer()
    yield s
    s.close()


def loopback_rtuctl(port, *args):
    return subprocess.run([binary("rtuctl"), "-H", "127.0.0.1", "-p", str(port), "--timeout", "0.5", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)


@pytest.mark.parametrize("args, text", [
    (["read", "40002"], "40002..40002: illegal function (exception 1)"),
    (["read", "40003..40005"], "40003..40005: illegal data address (exception 2)"),
    (["write", "40004=1"], "40004: illegal data value (exception 3)"),
    (["watch", "--count", "2", "40005"], "40005..40005: server device failure (exception 4)"),
])
def test_an_exception_is_named_and_ends_with_status_3(exceptions, args, text):
    r = loopback_rtuctl(exceptions.port, *args)
    assert r.returncode == 3, r.stderr
    assert text in r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("args, status, named", [
    (["read", "50000"], 2, "'50000'"),
    (["read", "40001..4x"], 2, "'40001..4x'"),
    (["read", "04097"], 2, "coils are 00001..04096"),
    (["write", "30001=1"], 2, "read-only"),
    (["write", "40001=70000"], 2, "'40001=70000'"),
    (["write", "00001=2"], 2, "'00001=2'"),
    (["read"], 2, "ranges"),
    (["watch", "--interval", "0", "40001"], 2, "--interval"),
    (["-t", "tcp", "read", "--ascii", "40001"], 2, "--ascii"),
    (["-H", "192.168.100.99", "--retries", "0", "read", "40001"], 4, "no answer"),
    (["-H", "192.168.100.99", "--retries", "0", "write", "40001=1"], 4, "no answer"),
    (["-H", "192.168.100.99", "--retries", "0", "watch", "--count", "2", "--interval", "0.05", "40001"], 4, "no answer"),
])
def test_exit_statuses(sim, args, status, named):
    r = rtuctl(sim, *args)
    assert r.returncode == status, (r.returncode, r.stderr)
    assert named in r.stderr + r.stdout
