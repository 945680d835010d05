"""Start-up on a fresh board: arguments, parameter files, single instance, the kernel link, persistence."""
import json
import os
import re
import struct
import subprocess

import pytest

import lan

from conftest import PARA_FILES, binary, ok, rtuctl, wait_for

HOLD_RD_OFS = 32288
HOLD_WR_OFS = 12288


def data_flash(sim, name):
    return sim.path(f"mnt/user/data_flash/{name}")


# rtud with its arguments in IPC, network and mount namespaces of its own (mount propagation
# left as it is: in a chroot there is no root mount to make private), then the System V
# objects of that IPC namespace, after a marker line.
IPCS_AFTER = 'rc=0; "$0" "$@" || rc=$?; echo "--- ipcs"; ipcs -s; ipcs -m; exit $rc'


def rtud_alone(tmp_path, board, *args):
    """rtud ARGS from an empty working directory under an empty root: status, standard output
    and error, the System V objects left in its IPC namespace, the files left anywhere."""
    work, root = tmp_path / "work", tmp_path / "root"
    work.mkdir()
    root.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("RTU_")}
    env["RTU_ROOT"] = str(root)
    if board:
        env["RTU_BOARD"] = board
    unshare = ["unshare", "--ipc", "--net", "--mount", "--propagation", "unchanged", "--fork"]
    r = subprocess.run([*unshare, "sh", "-c", IPCS_AFTER, binary("rtud"), *args], cwd=work, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    out, marker, ipcs = r.stdout.partition("--- ipcs\n")
    assert marker and "Semaphore Arrays" in ipcs and "Shared Memory Segments" in ipcs, r.stdout + r.stderr
    objects = [line for line in ipcs.splitlines() if re.match(r"0x[0-9a-f]+\s", line)]
    files = [os.path.relpath(os.path.join(d, n), tmp_path) for d, dirs, names in os.walk(tmp_path)
             for n in dirs + names]
    return r.returncode, out, r.stderr, objects, sorted(files)


BOARDS = [pytest.param(None, id="linux-board"), pytest.param("sim", id="sim-board")]


@pytest.mark.parametrize("board", BOARDS)
@pytest.mark.parametrize("args, first_line", [(["--help"], "Usage: rtud"), (["-h"], "Usage: rtud"),
                                              (["--version"], "rtud RTU-A9 ")])
def test_help_and_version_answer_on_stdout_and_touch_nothing(tmp_path, board, args, first_line):
    status, out, err, objects, files = rtud_alone(tmp_path, board, *args)
    assert status == 0, err
    assert out.startswith(first_line), out
    assert err == ""
    assert objects == []
    assert files == ["root", "work"]
    if args != ["--version"]:
        for name in ("RTU_ROOT", "RTU_BOARD", "RTU_TRACE", "RTU_SIM_ALLOW_HOST_NET", "RTU_DNP_FACTORY_PASSWORD"):
            assert name in out, name
        for status_line in ("0 ", "1 ", "2 ", "3 ", "64 ", "255 "):
            assert re.search(rf"^  {status_line}", out, re.M), status_line


@pytest.mark.parametrize("board", BOARDS)
@pytest.mark.parametrize("args, named", [(["--bogus"], "--bogus"), (["-v"], "-v"), (["--help=1"], "--help=1"),
                                         ([""], ""), (["--help", "--bogus"], "--bogus"),
                                         (["--version", "run"], "run")])
def test_an_unknown_argument_ends_with_status_64_and_touches_nothing(tmp_path, board, args, named):
    status, out, err, objects, files = rtud_alone(tmp_path, board, *args)
    assert status == 64
    assert out == ""
    assert f"'{named}'" in err, err
    assert "rtud --help" in err
    assert objects == []
    assert files == ["root", "work"]


def test_version_is_the_identity_the_device_answers(sim, tmp_path):
    identity = json.loads(ok(rtuctl(sim, "info")))["identity"]
    core = identity[identity.index("Core Program:") + 1]
    funblock = next(line for line in identity if line.startswith("FunBlock Ver"))
    _, out, _, _, _ = rtud_alone(tmp_path, "sim", "--version")
    assert out.splitlines() == [f"rtud {core}", funblock]


def test_first_start_creates_the_parameter_files(sim):
    for name, size in PARA_FILES.items():
        assert os.path.getsize(data_flash(sim, name)) == size, name
    with open(data_flash(sim, ".iom_extra_para.cfg"), "rb") as f:
        assert f.read(16) == bytes(16)
    with open(data_flash(sim, ".sys_para.cfg"), "rb") as f:
        sys_block = f.read()
    # serial port 1 at 16: station 1, protocol 1, baud 9600; Ethernet 0 at 64: 192.168.100.75, port 500
    assert sys_block[16:18] == b"\x01\x01"
    assert struct.unpack_from("<I", sys_block, 20)[0] == 9600
    assert sys_block[64 + 6:64 + 12] == bytes([192, 168, 100, 75, 1, 244])
    assert sys_block[80 + 6:80 + 10] == bytes([192, 168, 100, 76])
    assert "MAC0:02:52:54:55:00:01" in sim.log()


def test_a_second_instance_ends_at_once_with_status_0(sim):
    r = sim.dev([binary("rtud")], timeout=20)
    assert r.returncode == 0
    assert "System init" not in r.stdout + r.stderr


# Run beside rtud: sets cuDeleted of the ModbusUpdate segment and frees the semaphore set,
# so that a new rtud gets past its first step and then meets the deleted space.
MARK_SPACE_DELETED = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
key = libc.ftok(b"KEY_ModbusUpdate", 77)
addr = libc.shmat(libc.shmget(key, 0, 0), None, 0)
ctypes.c_uint8.from_address(addr).value = 1
assert libc.semctl(libc.semget(6666, 8, 0), 0, 0) == 0  # IPC_RMID
"""


def test_a_deleted_modbusupdate_space_ends_start_up_with_255(fresh_root):
    sim = fresh_root
    sim.start()
    r = sim.dev(["/usr/bin/python3", "-c", MARK_SPACE_DELETED], cwd=sim.path("work"))
    assert r.returncode == 0, r.stderr
    r = sim.dev([binary("rtud")], cwd=sim.path("work"), timeout=20)
    assert r.returncode == 255
    assert "SPC: LNXsysSpcLink - Delete flag of ModbusUpdate space name is set." in r.stdout
    assert "KRV_ER_SPC_CREATE_ALREADYEXIST" in r.stdout


def read_mram_u16(sim, ofs):
    with open(sim.path("dev/mram"), "rb") as f:
        f.seek(ofs)
        return struct.unpack("<H", f.read(2))[0]


WRITE_40010 = lan.MODBUS + "wr(40010, {value})\nprint(rd(40010)[0])\n"


READ_40010 = lan.MODBUS + "print(rd(40010)[0])\n"


def test_holding_registers_survive_restart_and_kill(fresh_root):
    sim = fresh_root
    sim.start()
    r = sim.python_lan(WRITE_40010.format(value=4242))
    assert r.stdout.strip() == "4242", r.stderr
    sim.restart()
    assert read_mram_u16(sim, HOLD_RD_OFS + 18) == 4242
    sim.restart(kill=True)
    assert read_mram_u16(sim, HOLD_RD_OFS + 18) == 4242
    assert sim.log().count("System init succeed") == 3


def test_power_cycle_with_the_working_directory_kept(fresh_root):
    # The key file outlives its segment; the device creates the segment again under that key.
    sim = fresh_root
    sim.start()
    r = sim.python_lan(WRITE_40010.format(value=4711))
    assert r.stdout.strip() == "4711", r.stderr
    key_file = sim.path("work/KEY_ModbusUpdate")
    key_before = os.stat(key_file).st_ino
    sim.restart(kill=True, keep_keys=True)
    assert os.stat(key_file).st_ino == key_before
    assert "has no segment, creating it" in sim.log()
    r = sim.python_lan(READ_40010)
    assert r.stdout.strip() == "4711", r.stderr
    # A second start beside the running one still ends at once, touching nothing.
    r = sim.dev([binary("rtud")], cwd=sim.path("work"), timeout=20)
    assert r.returncode == 0
    assert "System init" not in r.stdout + r.stderr


def test_with_plcsim_a_write_is_announced_then_taken_into_the_read_image(fresh_root):
    sim = fresh_root
    sim.start()
    sim.plc("start")
    # plcsim sets the flag once it has linked the space. Read with pread: a buffered file
    # would keep answering from the page it read first.
    fd = os.open(sim.path("dev/shm/.sys_para_map.cfg"), os.O_RDONLY)
    try:
        assert wait_for(lambda: os.pread(fd, 1, 5) == b"\x01", timeout=30), sim.plc_log() + sim.log()
    finally:
        os.close(fd)
    r = sim.python_lan(WRITE_40010.format(value=4321))
    assert r.returncode == 0, r.stderr
    assert read_mram_u16(sim, HOLD_WR_OFS + 18) == 4321
    assert wait_for(lambda: "hold 40010 = 4321" in sim.plc_log())
    assert read_mram_u16(sim, HOLD_RD_OFS + 18) == 4321
    sim.plc("stop")
    with open(sim.path("dev/shm/.sys_para_map.cfg"), "rb") as f:
        f.seek(5)
        assert f.read(1) == b"\x00"
