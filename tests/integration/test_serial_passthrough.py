"""Protocol 0: the port belongs to the PLC runtime kernel; plcsim echoes what it gets."""
import time

import pytest

from serial_util import open_peer, read_n, set_port


@pytest.mark.parametrize("port", [2, 3])
def test_bytes_come_back_through_the_kernel(plc_sim, port):
    set_port(plc_sim, port, protocol=0)
    time.sleep(1.2)
    with open_peer(plc_sim, port) as s:
        data = bytes(range(40, 80))
        s.write(data)
        assert read_n(s, len(data), timeout=5) == data
