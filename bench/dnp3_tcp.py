#!/usr/bin/python3
"""DNP3 integrity poll of 200 points over TCP: round trip of rtud beside a bare TCP echo.

One simulated board; rtud answers DNP3 on 192.168.100.75:505 (P + 5) with one session of
100 binary inputs, 50 analog inputs and 50 counters; a bare TCP echo server runs in the
device namespace on 192.168.100.75:1503. The same LAN-side client (Python) sends 1000
class 0 reads, one at a time, and 1000 echo messages of the request's size, and reports
median and p99 of the round trip of each.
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


def config():
    mapping = [{"entry": e, "modbus_reg": 40001 + e, "data_type": 3} for e in range(200)]
    session = {"session": 0, "master_station": 1, "unsolAllowed": 0,
               "points": {"binary_inputs": list(range(100)), "analog_inputs": list(range(100, 150)),
                          "counters": list(range(150, 200)), "binary_outputs": [], "analog_outputs": [],
                          "strings": []}}
    return {"channel": {"port": 1, "slaver_station": 10, "confirmMode": 0}, "sessions": [session], "mapping": mapping}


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
print(json.dumps({"points": points, "response_bytes": len(first), "dnp3": stats(dnp), "echo": stats(echo)}))
"""


def main():
    polls = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    root = subprocess.run([RTUSIM, "start"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    echo = None
    try:
        echo = subprocess.Popen([RTUSIM, "dev", "--root", root, "--", os.path.join(BIN, "bench_echo_server"), HOST,
                                 "1503"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([RTUSIM, "exec", "--root", root, "--", os.path.join(BIN, "rtuctl"), "dnp", "set", "-f", "-"],
                       input=json.dumps(config()), text=True, check=True, stdout=subprocess.DEVNULL)
        time.sleep(1)
        code = CLIENT.replace("MASTER_DIR", repr(MASTER_DIR)).replace("HOST", repr(HOST)).replace("POLLS", str(polls))
        r = subprocess.run([RTUSIM, "exec", "--root", root, "--", "/usr/bin/python3", "-c", code],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
        if r.returncode != 0:
            sys.exit("client failed: " + r.stderr.strip())
        res = json.loads(r.stdout.strip().splitlines()[-1])
        d, e = res["dnp3"], res["echo"]
        print(f"DNP3 integrity poll, {res['points']} points ({res['response_bytes']} bytes), {polls} polls: "
              f"median {d['median_us']:.0f} us, p99 {d['p99_us']:.0f} us (goal <= 1000 / 3000 us)")
        print(f"bare TCP echo over the same path: median {e['median_us']:.0f} us, p99 {e['p99_us']:.0f} us")
    finally:
        if echo:
            echo.terminate()
            echo.wait()
        subprocess.run([RTUSIM, "stop", "--root", root])


if __name__ == "__main__":
    main()
