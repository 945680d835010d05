"""The boot maintenance console on serial port 4, reached by a terminal that announces
itself while rtud starts."""
import os
import threading
import time

from pymodbus.client import ModbusSerialClient

from serial_util import crc16, open_peer, read_for

KEY = b"\x55" * 8
PROMPT = b"US2 Download!\n"


def rtu(sim):
    c = ModbusSerialClient(sim.peer(1), baudrate=9600, timeout=2, retries=1)
    assert c.connect()
    return c


def test_console_stores_identity_sets_init_state_and_lets_start_up_go_on(sim):
    c = rtu(sim)
    assert not c.write_register(5, 1234, slave=1).isError()
    c.close()

    with open_peer(sim, 4, timeout=0.05) as term:
        restart = threading.Thread(target=sim.restart)
        restart.start()
        # Announce until the prompt shows: the first read of the new rtud sees eight keys.
        seen = b""
        deadline = time.time() + 15
        while PROMPT not in seen and time.time() < deadline:
            term.write(KEY)
            seen += term.read(64)
        assert PROMPT in seen
        read_for(term, 0.5)  # prompts for the surplus keys

        identity = b"SN000042" + b"R1.0\0\0\0\0" + b"HW-%s%n".ljust(32, b"\0")
        term.write(crc16(b"\x09" + identity))
        time.sleep(0.3)
        term.write(crc16([10, 0x08, 0x00]))
        assert read_for(term, 0.5) == b"\nSystem Init Code:0x 8.\n"
        term.write(crc16([6]))
        report = read_for(term, 0.5)
        assert report.startswith(b"Sn: SN000042\nRn: R1.0\nHn: HW-%s%n\n")
        assert b"\nNet_Driver   :DM9000" in report
        term.write(crc16([5]))
        assert read_for(term, 0.5) == b"\nRun Program!\n"
        restart.join()

    with open(sim.path("etc/init.d/.def_Sn_Rn_Hn.cfg"), "rb") as f:
        assert f.read() == identity
    c = rtu(sim)
    try:
        assert c.read_holding_registers(5, 1, slave=1).registers == [0]  # 0x008 cleared the image
    finally:
        c.close()


def test_start_up_without_a_terminal_sends_nothing_on_port_4(sim):
    with open_peer(sim, 4) as term:
        sim.restart()
        assert read_for(term, 0.5) == b""
    assert "System init succeed" in sim.log()
