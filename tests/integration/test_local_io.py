"""Local I/O on the simulated board: input pins and converter codes set in the board image
show up in the register image, coils drive the output pins."""
import time

from pymodbus.client import ModbusSerialClient

from conftest import wait_for

DI_PINS = [20, 94, 48, 4, 76, 75, 79, 70]
DO_PINS = [84, 29, 68, 44]


def client(sim):
    c = ModbusSerialClient(sim.peer(1), baudrate=9600, timeout=2, retries=1)
    assert c.connect()
    return c


def test_inputs_and_converter_follow_the_board(sim):
    for k, pin in enumerate(DI_PINS):
        sim.board_set(f"pin_level[{pin}]", 0 if k % 3 == 0 else 1)
    # Default calibration: 10815 reads 10000 (4 mA), 54079 reads 50000 (20 mA).
    codes = [10815, 54079, 32447, 0, 10815, 10815, 54079, 54079]
    for ch, code in enumerate(codes):
        sim.board_set(f"adc_code[{ch}]", code)
    want_ai = [10000, 50000, 30000, 0, 10000, 10000, 50000, 50000]
    c = client(sim)
    try:
        assert wait_for(lambda: c.read_input_registers(0, 8, slave=1).registers == want_ai, timeout=5)
        bits = c.read_discrete_inputs(0, 8, slave=1).bits[:8]
        assert bits == [k % 3 == 0 for k in range(8)]
    finally:
        c.close()


def test_coils_drive_the_output_pins(sim):
    c = client(sim)
    try:
        for pattern in ([True, False, True, False], [False, True, False, True]):
            assert not c.write_coils(0, pattern, slave=1).isError()
            want = [0 if on else 1 for on in pattern]  # outputs are active low
            assert wait_for(lambda: [sim.board_get(f"pin_level[{p}]") for p in DO_PINS] == want, timeout=3)
    finally:
        c.close()


def test_run_led_blinks(sim):
    levels = set()
    for _ in range(8):
        levels.add(sim.board_get("pin_level[28]"))
        time.sleep(0.15)
    assert levels == {0, 1}
