"""Start-up on a fresh board: parameter files, single instance, the kernel link, persistence."""
import os
import struct

import lan

from conftest import PARA_FILES, binary, wait_for

HOLD_RD_OFS = 32288
HOLD_WR_OFS = 12288


def data_flash(sim, name):
    return sim.path(f"mnt/user/data_flash/{name}")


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
