"""Configuration tools at once: each connection and each UDP socket is its own requester, so
two tools sending chunked writes and saves of different blocks in turn, or at the same time
on both Ethernet ports, both get their blocks saved, each answered for its own requests, and
neither's bytes end up in the other's file."""
import struct
import threading

import lan

DATA = "mnt/user/data_flash"
PID_ADR, PID_VALUE = 4, 5
FILES = {PID_ADR: ".pid_para.cfg", PID_VALUE: ".pid_value.cfg"}


def cfg(block, op, offset, data):
    return bytes([1, 0x89, 254, block, op, offset >> 8, offset & 0xFF, len(data)]) + bytes(data)


def pid_adr(round_):
    """Six PID address records of holding registers, loops disabled (nothing runs on them)."""
    out = b""
    for loop in range(6):
        out += struct.pack("<12H4H", *(40001 + 100 * round_ + 16 * loop + k for k in range(12)), 0, 0, 0, 0)
    return out


def pid_value(round_):
    """Six PID working value records."""
    out = b""
    for loop in range(6):
        out += struct.pack("<2H12f2H2f", round_, 100 + loop, *(round_ + loop + k / 10 for k in range(12)), 0, 0, 0, 0)
    return out


def chunked(block, data, chunk):
    """The requests of one tool's write of data from offset 0: chunks, the last one a save."""
    parts = [data[i:i + chunk] for i in range(0, len(data), chunk)]
    return [cfg(block, 2 if i < len(parts) - 1 else 4, i * chunk, p) for i, p in enumerate(parts)]


# Tools on the LAN side: ask(frame) sends one request and gives the configuration answer as
# hex (without MBAP header or CRC), "other" when the answer is not the one for this request.
TOOLS = """
class Tcp:
    def __init__(self, host):
        self.s, self.tid = conn(host), 0
    def ask(self, frame):
        self.tid += 1
        self.s.sendall(struct.pack(">HHH", self.tid, 0, len(frame)) + frame)
        got, _ = answers(self.s, 1)
        if not got:
            return None
        a = bytes.fromhex(got[0])
        return a[6:].hex() if struct.unpack(">H", a[:2])[0] == self.tid else "other"
class Udp:
    def __init__(self, host):
        self.s, self.host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), host
        self.s.settimeout(2)
    def ask(self, frame):
        self.s.sendto(crc16(frame), (self.host, 500))
        try:
            a = self.s.recv(1024)
        except socket.timeout:
            return None
        return a[:-2].hex() if crc16(a[:-2]) == a else "other"
def tool(kind, host):
    return Tcp(host) if kind == "tcp" else Udp(host)
"""


def files(sim):
    out = {}
    for block, name in FILES.items():
        with open(sim.path(f"{DATA}/{name}"), "rb") as f:
            out[block] = f.read()
    return out


def assert_own_answers(requests, got):
    for req, a in zip(requests, got):
        assert a is not None, f"no answer to {req[:8].hex()}"
        assert a == req[:8].hex(), f"{req[:8].hex()} answered with {a}"


def assert_saved(sim, before, written):
    """Each block's file holds the bytes written to it, the rest of it as before."""
    after = files(sim)
    for block, data in written.items():
        assert after[block][:len(data)] == data, FILES[block]
        assert after[block][len(data):] == before[block][len(data):], f"{FILES[block]} beyond the tool's range"


def start(fresh_root):
    sim = fresh_root
    sim.start()
    lan.run(sim, "conn_when_up('192.168.100.75'); conn_when_up('192.168.100.76'); print('true')", lan.RAW)
    return sim


def test_two_connections_interleaving_chunks_of_different_blocks(fresh_root):
    sim = start(fresh_root)
    before = files(sim)
    a = chunked(PID_ADR, pid_adr(1), 64)
    b = chunked(PID_VALUE, pid_value(1), 128)
    plan = [(0, a[0]), (1, b[0]), (0, a[1]), (1, b[1]), (0, a[2]), (1, b[2])]
    code = f"""
tools = [tool("tcp", "192.168.100.75"), tool("tcp", "192.168.100.75")]
print(json.dumps([tools[i].ask(bytes.fromhex(h)) for i, h in {[(i, f.hex()) for i, f in plan]!r}]))
"""
    got = lan.run(sim, code, lan.RAW + TOOLS)
    assert_own_answers([f for _, f in plan], got)
    sim.restart(kill=True)
    assert_saved(sim, before, {PID_ADR: pid_adr(1), PID_VALUE: pid_value(1)})


def test_two_tools_on_both_ports_at_once_each_save_their_own_block(fresh_root):
    sim = start(fresh_root)
    before = files(sim)
    rounds = 8
    jobs = [("tcp", lan.ADDRS[0], [f for r in range(rounds) for f in chunked(PID_ADR, pid_adr(r), 64)]),
            ("udp", lan.ADDRS[1], [f for r in range(rounds) for f in chunked(PID_VALUE, pid_value(r), 128)])]
    code = f"""
jobs = {[(k, h, [f.hex() for f in fs]) for k, h, fs in jobs]!r}
got = [None] * len(jobs)
def work(i, kind, host, frames):
    t = tool(kind, host)
    got[i] = [t.ask(bytes.fromhex(f)) for f in frames]
threads = [threading.Thread(target=work, args=(i, *j)) for i, j in enumerate(jobs)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(got))
"""
    got = lan.run(sim, code, lan.RAW + TOOLS)
    for (_, _, frames), answers in zip(jobs, got):
        assert_own_answers(frames, answers)
    sim.restart(kill=True)
    assert_saved(sim, before, {PID_ADR: pid_adr(rounds - 1), PID_VALUE: pid_value(rounds - 1)})
