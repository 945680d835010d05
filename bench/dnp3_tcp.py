#!/usr/bin/python3
"""DNP3 integrity poll of 200 points over TCP: round trip of rtud beside a bare TCP echo.

One simulated board; rtud answers DNP3 on 192.168.100.75:505 (P + 5) with one session of
100 binary inputs, 50 analog inputs and 50 counters; a bare TCP echo server runs in the
device namespace on 192.168.100.75:1503. The same LAN-side client (Python) sends 1000
class 0 reads, one at a time, and 1000 echo messages of the request's size, and reports
median and p99 of the round trip of each.

A big response beside it: a second session (master 2) holds 200 octet strings of 255 bytes, a
class 0 read of them is 29 fragments, each confirmed by the master before the next comes. A
canned responder (bench_dnp3_canned_server, 192.168.100.75:1504) answers the same request with
the same fragments, recorded from the device's first answer, and waits for each confirm the
same way; the client polls both, one poll at a time (a tenth of POLLS, at least 20).
Usage: bench/dnp3_tcp.py [POLLS, default 1000]   (as root; RTU_BUILD selects the build)
"""
import json
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(REPO, os.environ.get("RTU_BUILD", "build"), "bin")
RTUSIM = os.path.join(BIN, "rtusim")
HOST = "192.168.100.75"
MASTER_DIR = os.path.join(REPO, "tests", "integration")


STR_REG = 41001  # the 128 registers every string point reads (its first 255 characters)


def config():
    mapping = [{"entry": e, "modbus_reg": 40001 + e, "data_type": 3} for e in range(200)]
    mapping += [{"entry": 200 + e, "modbus_reg": STR_REG, "data_type": 255} for e in range(200)]
    none = {"binary_inputs": [], "analog_inputs": [], "counters": [], "binary_outputs": [], "analog_outputs": [],
            "strings": []}
    session = {"session": 0, "master_station": 1, "unsolAllowed": 0,
               "points": dict(none, binary_inputs=list(range(100)), analog_inputs=list(range(100, 150)),
                              counters=list(range(150, 200)))}
    strings = {"session": 1, "master_station": 2, "unsolAllowed": 0,
               "points": dict(none, strings=list(range(200, 400)))}
    return {"channel": {"port": 1, "slaver_station": 10, "confirmMode": 0}, "sessions": [session, strings],
            "mapping": mapping}


CLIENT = r"""
import json, select, socket, statistics, sys, time
sys.path.insert(0, MASTER_DIR)
from dnp3_master import link_frame, hdr_all, parse_frames, parse_objects

def rtt(sock, req, done):
    t0 = time.perf_counter()
    sock.sendall(req)
    buf = b""
    while not done(buf):
        buf += sock.recv(65536)
    return (time.perf_counter() - t0) * 1e6, buf

def stats(xs):
    xs = sorted(xs)
    return {"median_us": statistics.median(xs), "p99_us": xs[int(len(xs) * 0.99) - 1]}

# The requests, prebuilt: application sequence i % 16, transport sequence i % 64.
reqs = [link_frame(0xC4, 10, 1, bytes([0xC0 | (i & 0x3F), 0xC0 | (i & 0x0F), 1]) + hdr_all(60, 1)) for i in range(64)]

def whole_response(buf):
    # Done when the frame carrying the transport FIN bit is complete (headers only, no CRC work).
    p = 0
    while p + 10 <= len(buf):
        n = buf[p + 2] - 5
        size = 10 + n + 2 * ((n + 15) // 16)
        if p + size > len(buf):
            return False
        if n > 0 and buf[p + 10] & 0x80:
            return True
        p += size
    return False

d = socket.create_connection((HOST, 505)); d.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
_, first = rtt(d, reqs[63], whole_response)          # warm up, and check the answer
frames, _ = parse_frames(first)
frag = b"".join(f[3][1:] for f in frames)
points = len([o for o in parse_objects(frag[4:]) if o[0] in (1, 20, 30)])
dnp = [rtt(d, reqs[i % 64], whole_response)[0] for i in range(POLLS)]
e = socket.create_connection((HOST, 1503)); e.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
msg = reqs[0]
echo = [rtt(e, msg, lambda b: len(b) >= len(msg))[0] for _ in range(POLLS)]

# The big response: 255 characters in the registers the strings read, then polls of master 2.
from pymodbus.client import ModbusTcpClient
mb = ModbusTcpClient(HOST, port=502)
assert mb.connect()
text = [0x4142] * 128
for a in range(0, 128, 64):
    assert not mb.write_registers(STR_REG - 40001 + a, text[a:a + 64], slave=1).isError()
mb.close()
time.sleep(0.2)
big_reqs = [link_frame(0xC4, 10, 2, bytes([0xC0 | (i & 0x3F), 0xC0 | (i & 0x0F), 1]) + hdr_all(60, 1))
            for i in range(64)]
# Confirms, prebuilt by transport sequence and application sequence.
confirms = [[link_frame(0xC4, 10, 2, bytes([0xC0 | t, 0xC0 | a, 0])) for a in range(16)] for t in range(64)]

def frame_size(buf, p):
    n = buf[p + 2] - 5
    return 10 + n + 2 * ((n + 15) // 16)

def big_poll(sock, i, tseq):
    # One read and its fragments, each confirmed when its last frame is in: (us, [fragment wire bytes]).
    # Headers only, no CRC work; the bytes of a fragment are kept until it is whole.
    t0 = time.perf_counter()
    sock.sendall(big_reqs[i % 64])
    buf, p, frags, ac = bytearray(), 0, [], 0
    while True:
        got = sock.recv(65536)
        if not got:
            raise RuntimeError(f"connection closed after {len(frags)} fragments")
        buf += got
        while p + 10 <= len(buf):
            size = frame_size(buf, p)
            if p + size > len(buf):
                break
            th = buf[p + 10]
            if th & 0x40:
                ac = buf[p + 11]  # the fragment's application control: first user byte after the transport header
            p += size
            if not th & 0x80:
                continue
            frags.append(bytes(buf[:p]))
            del buf[:p]
            p = 0
            if ac & 0x20:
                tseq[0] = (tseq[0] + 1) & 0x3F
                sock.sendall(confirms[tseq[0]][ac & 0x0F])
            if ac & 0x40:
                return (time.perf_counter() - t0) * 1e6, frags

def big_run(port, n):
    s = socket.create_connection((HOST, port), timeout=5); s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tseq = [100]
    _, frags = big_poll(s, 63, tseq)
    out = [big_poll(s, i, tseq)[0] for i in range(n)]
    s.close()
    return out, frags

big_n = max(20, POLLS // 10)
big, frags = big_run(505, big_n)
with open(CANNED, "wb") as f:
    for fr in frags:
        f.write(len(fr).to_bytes(4, "little") + fr)
canned, cfrags = big_run(1504, big_n)
assert [len(x) for x in cfrags] == [len(x) for x in frags]
strings = sum(len([o for o in parse_objects(b"".join(f[3][1:] for f in parse_frames(fr)[0])[4:]) if o[0] == 110])
              for fr in frags)
print(json.dumps({"points": points, "response_bytes": len(first), "dnp3": stats(dnp), "echo": stats(echo),
                  "big": {"strings": strings, "fragments": len(frags), "bytes": sum(map(len, frags)),
                          "polls": big_n, "dnp3": stats(big), "canned": stats(canned)}}))
"""


def main():
    polls = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    root = subprocess.run([RTUSIM, "start"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    echo = canned = None
    try:
        echo = subprocess.Popen([RTUSIM, "dev", "--root", root, "--", os.path.join(BIN, "bench_echo_server"), HOST,
                                 "1503"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        canned_file = os.path.join(root, "canned_fragments.bin")
        canned = subprocess.Popen([RTUSIM, "dev", "--root", root, "--", os.path.join(BIN, "bench_dnp3_canned_server"),
                                   HOST, "1504", canned_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([RTUSIM, "exec", "--root", root, "--", os.path.join(BIN, "rtuctl"), "dnp", "set", "-f", "-"],
                       input=json.dumps(config()), text=True, check=True, stdout=subprocess.DEVNULL)
        time.sleep(1)
        code = (CLIENT.replace("MASTER_DIR", repr(MASTER_DIR)).replace("HOST", repr(HOST)).replace("POLLS", str(polls))
                .replace("STR_REG", str(STR_REG)).replace("CANNED", repr(canned_file)))
        r = subprocess.run([RTUSIM, "exec", "--root", root, "--", "/usr/bin/python3", "-c", code],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
        if r.returncode != 0:
            sys.exit("client failed: " + r.stderr.strip())
        res = json.loads(r.stdout.strip().splitlines()[-1])
        d, e = res["dnp3"], res["echo"]
        print(f"DNP3 integrity poll, {res['points']} points ({res['response_bytes']} bytes), {polls} polls: "
              f"median {d['median_us']:.0f} us, p99 {d['p99_us']:.0f} us (goal <= 1000 / 3000 us)")
        print(f"bare TCP echo over the same path: median {e['median_us']:.0f} us, p99 {e['p99_us']:.0f} us")
        b = res["big"]
        bd, bc = b["dnp3"], b["canned"]
        print(f"DNP3 integrity poll, {b['strings']} strings of 255 bytes ({b['fragments']} fragments, {b['bytes']} bytes, "
              f"a confirm each), {b['polls']} polls: median {bd['median_us']:.0f} us, p99 {bd['p99_us']:.0f} us "
              f"(goal <= 3 x canned median)")
        print(f"canned fragments over the same path, confirm each: median {bc['median_us']:.0f} us, "
              f"p99 {bc['p99_us']:.0f} us; ratio {bd['median_us'] / bc['median_us']:.1f}")
    finally:
        for p in (echo, canned):
            if p:
                p.terminate()
                p.wait()
        subprocess.run([RTUSIM, "stop", "--root", root])


if __name__ == "__main__":
    main()
