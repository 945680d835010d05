"""Modbus slave on the serial ports, with Debian's pymodbus as the master on the far end
of the pty, and raw frames where the framing itself is under test."""
import time

import pytest
from pymodbus.client import ModbusSerialClient
from pymodbus.pdu import ExceptionResponse
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer

from serial_util import crc16, open_peer, read_for, read_n, set_port

READ_HOLD_0 = crc16([1, 3, 0, 0, 0, 1])


def master(sim, port=1, framer=ModbusRtuFramer):
    c = ModbusSerialClient(sim.peer(port), framer=framer, baudrate=9600, timeout=2, retries=1)
    assert c.connect()
    return c


def check_all_four_spaces(c):
    assert not c.write_coils(10, [True, False, True], slave=1).isError()
    assert not c.write_coil(4095, True, slave=1).isError()
    assert c.read_coils(10, 3, slave=1).bits[:3] == [True, False, True]
    assert c.read_coils(4095, 1, slave=1).bits[0]
    assert not c.write_registers(100, [0x1234, 0xABCD], slave=1).isError()
    assert not c.write_register(9998, 77, slave=1).isError()
    assert c.read_holding_registers(100, 2, slave=1).registers == [0x1234, 0xABCD]
    assert c.read_holding_registers(9998, 1, slave=1).registers == [77]
    r = c.read_discrete_inputs(0, 16, slave=1)
    assert not r.isError() and len(r.bits) == 16
    r = c.read_input_registers(4000, 96, slave=1)
    assert not r.isError() and len(r.registers) == 96
    for resp in (c.read_holding_registers(9999, 1, slave=1), c.read_coils(0, 2000, slave=1),
                 c.read_input_registers(0, 125, slave=1), c.write_coils(4095, [True], slave=1)):
        assert isinstance(resp, ExceptionResponse) and resp.exception_code == 2, resp


def test_rtu_master_reads_and_writes_all_four_spaces(sim):
    c = master(sim)
    try:
        check_all_four_spaces(c)
    finally:
        c.close()


def test_function_0x88_gets_exception_1(sim):
    with open_peer(sim, 1) as s:
        s.write(crc16([1, 0x88, 0xFE, 1, 0, 0, 0, 0]))
        assert read_n(s, 5) == crc16([1, 0x88, 1])


def test_ascii_after_switching_the_protocol(sim):
    set_port(sim, 1, protocol=2)
    time.sleep(1.2)  # the next pass of the port task reads the new protocol
    c = master(sim, framer=ModbusAsciiFramer)
    try:
        check_all_four_spaces(c)
    finally:
        c.close()
        set_port(sim, 1, protocol=1)
        time.sleep(1.2)


def test_split_request_within_time_out_is_answered(sim):
    set_port(sim, 1, time_out=20)  # 200 ms of silence ends a frame
    try:
        with open_peer(sim, 1) as s:
            time.sleep(1.2)
            for gap, answered in ((0.05, True), (0.7, False), (0.05, True)):
                s.write(READ_HOLD_0[:5])
                s.flush()
                time.sleep(gap)
                s.write(READ_HOLD_0[5:])
                got = read_for(s, 0.6)
                assert (len(got) == 7) == answered, (gap, got)
                if not answered:
                    time.sleep(0.5)
    finally:
        set_port(sim, 1, time_out=100)


@pytest.mark.parametrize("frame", [crc16([2, 3, 0, 0, 0, 1]), READ_HOLD_0[:6] + READ_HOLD_0[7:5:-1],
                                   crc16([1, 7, 0, 0, 0, 0])],
                         ids=["other station", "bad CRC", "function 7"])
def test_no_answer(sim, frame):
    with open_peer(sim, 1) as s:
        s.write(frame)
        assert read_for(s, 1.5) == b""
        s.write(READ_HOLD_0)
        assert len(read_n(s, 7)) == 7
