"""Protocol 0: the port belongs to the PLC runtime kernel; plcsim echoes what it gets."""
import shutil
import time
import tempfile

import pytest

from conftest import Sim
from serial_util import open_peer, read_n, set_port


@pytest.fixture(scope="module")
def plc_sim():
    root = tempfile.mkdtemp(prefix="rtu-it-")
    s = Sim(root, plc=True)
    s.start()
    yield s
    s.stop()
    shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("port", [2, 3])
def test_bytes_come_back_through_the_kernel(plc_sim, port):
    set_port(plc_sim, port, protocol=0)
    time.sleep(1.2)
    with open_peer(plc_sim, port) as s:
        data = bytes(range(40, 80))
        s.write(data)
        assert read_n(s, len(data), timeout=5) == data
