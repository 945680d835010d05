#!/usr/bin/python3
"""Serial module master cycle: port 2 polls 16 due entries (function 3, 10 registers each,
all due together once a second) against iomsim, at 9600 and at 115200 bit/s. A pty passes
bytes at once whatever the baud rate, so iomsim --pace holds each answer back by the wire
time of request and answer plus two 3.5-character gaps: the floor of a real line. Prints
the time to poll all 16 (first answer to last, plus one transaction) beside that floor.
Usage: bench/serial_master.py [CYCLES]    (as root; RTU_BUILD selects the build)
"""
import json
import os
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(REPO, os.environ.get("RTU_BUILD", "build"), "bin")
ENTRIES, COUNT = 16, 10


def tool(name):
    return os.path.join(BIN, name)


def floor_per_transaction(baud):
    char = 10.0 / baud  # 8N1
    gap = 0.00175 if baud > 19200 else 3.5 * char
    req, ans = 8, 5 + 2 * COUNT
    return (req + ans) * char + 2 * gap


def measure(root, baud, cycles):
    logf = os.path.join(root, f"iomsim-{baud}.log")
    with open(logf, "w") as out:
        sim = subprocess.Popen([tool("iomsim"), "--unit", "1", "--pace", "--baud", str(baud),
                                os.path.join(root, "dev/ttyS2.peer")], stdout=out, stderr=out)
    try:
        ctl = [tool("rtusim"), "exec", "--root", root, "--", tool("rtuctl"), "--timeout", "0.5"]
        subprocess.run(ctl + ["set", "serial2.state=1", "serial2.protocol=1", f"serial2.baud={baud}",
                              "serial2.time_out=50", "serial2.time_delay=0"], check=True)
        table = [{"port": 2, "unit": 1, "function": 3, "period": "1s", "local": 40001 + COUNT * i,
                  "module": 40001 + COUNT * i, "count": COUNT} for i in range(ENTRIES)]
        subprocess.run(ctl + ["modules", "load", "-"], input=json.dumps(table), text=True, check=True)
        time.sleep(cycles + 2.5)
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait()
    stamps = [float(l.split()[0]) for l in open(logf) if "-> answered" in l]
    groups, cur = [], []
    for t in stamps:
        if cur and t - cur[-1] > 0.3:
            groups.append(cur)
            cur = []
        cur.append(t)
    groups.append(cur)
    tx = floor_per_transaction(baud)
    full = [g for g in groups[1:] if len(g) == ENTRIES][:cycles]  # the first follows the load
    times = sorted(g[-1] - g[0] + tx for g in full)
    floor = ENTRIES * tx
    if not times:
        print(f"{baud:6d} bit/s: no complete cycle (see {logf})")
        return
    med = times[len(times) // 2]
    print(f"{baud:6d} bit/s: {len(times)} cycles of {ENTRIES} transactions: median {med * 1e3:7.1f} ms, "
          f"max {times[-1] * 1e3:7.1f} ms; wire-time floor {floor * 1e3:7.1f} ms; ratio {med / floor:.3f}")


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    root = subprocess.run([tool("rtusim"), "start"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    try:
        for baud in (9600, 115200):
            measure(root, baud, cycles)
    finally:
        subprocess.run([tool("rtusim"), "stop", "--root", root])


if __name__ == "__main__":
    main()
