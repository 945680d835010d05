#!/usr/bin/env python3
"""kill -9 at random moments while configuration saves and register writes run, CYCLES
times (default 100). Saves alternate two settings states (serial 2 and 3 baud rates, PID
loop 0's gain) through rtuctl; Modbus TCP writes run beside them. After each kill every
parameter file must have its size and be byte for byte one of the images the device wrote
for a whole state (wholly old or wholly new); then the board is powered up again and must
start and answer.

  /usr/bin/python3 tests/soak/power_loss.py [--cycles N] [--seed S]
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soaklib  # noqa: E402

STATES = (["set", "serial2.baud=19200", "serial3.baud=4800"], ["pid", "set", "0", "kp=0.75"],
          ["set", "serial2.baud=9600", "serial3.baud=9600"], ["pid", "set", "0", "kp=1.5"])

WRITER = """
import socket, struct, time
s = socket.create_connection(("192.168.100.75", 502), timeout=2)
tid = 0
while True:
    tid = (tid + 1) & 0xFFFF
    s.sendall(struct.pack(">HHHBBHHB", tid, 0, 11, 1, 16, 3000, 2, 4) + struct.pack(">HH", tid, tid ^ 0xFFFF))
    s.recv(64)
"""


def snapshot(b):
    out = {}
    for name in soaklib.PARA_FILES:
        try:
            with open(b.para_file(name), "rb") as f:
                out[name] = f.read()
        except FileNotFoundError:
            out[name] = None
    return out


def rtuctl(b, args):
    return b.rtuctl("--timeout", "2", "--retries", "1", *args, timeout=30).returncode == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cycles", type=int, default=100)
    ap.add_argument("--seed", type=int, default=17)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    b = soaklib.Board().start()
    try:
        # The images each file may hold: the factory one and those of each settings state.
        legal = {n: set() for n in soaklib.PARA_FILES}
        for n, v in snapshot(b).items():
            legal[n].add(v)
        for _ in range(2):
            for st in STATES:
                if not rtuctl(b, st):
                    print(f"rtuctl {' '.join(st)} failed")
                    return 1
                for n, v in snapshot(b).items():
                    legal[n].add(v)
        print("images per file: " + ", ".join(f"{n} {len(v)}" for n, v in legal.items()), flush=True)
        counts = {"saves": 0, "failed_saves": 0, "torn": 0, "not_started": 0, "not_answering": 0}
        seen = {n: {} for n in soaklib.PARA_FILES}
        t0 = time.monotonic()
        for cycle in range(args.cycles):
            stop = threading.Event()

            def saver():
                i = rng.randrange(len(STATES))
                while not stop.is_set():
                    ok = rtuctl(b, STATES[i % len(STATES)])
                    counts["saves" if ok else "failed_saves"] += 1
                    i += 1

            writer = subprocess.Popen(b.lan([soaklib.PY, "-c", WRITER]), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            th = threading.Thread(target=saver)
            th.start()
            time.sleep(rng.uniform(0.1, 1.5))
            os.kill(b.rtud_pid(), signal.SIGKILL)
            stop.set()
            th.join()
            writer.kill()
            writer.wait()
            for n, v in snapshot(b).items():
                size_ok = v is not None and len(v) == soaklib.PARA_FILES[n]
                if not size_ok or v not in legal[n]:
                    counts["torn"] += 1
                    print(f"cycle {cycle}: {n} is torn ({'missing' if v is None else len(v)} bytes)")
                else:
                    key = sorted(legal[n]).index(v)
                    seen[n][key] = seen[n].get(key, 0) + 1
            r = b.rtusim("restart", check=False)
            if r.returncode != 0:
                counts["not_started"] += 1
                print(f"cycle {cycle}: no start: {r.stderr.strip()}")
                b.rtusim("restart", check=False)
            elif not rtuctl(b, ["get", "serial2"]):
                counts["not_answering"] += 1
                print(f"cycle {cycle}: started but does not answer")
        wall = time.monotonic() - t0
        leftovers = [f for f in os.listdir(b.path("mnt/user/data_flash")) if f.endswith(".tmp")]
        varied = {n: s for n, s in seen.items() if len(s) > 1}
        print(f"{args.cycles} kills in {wall:.0f} s: {counts['saves']} saves answered, {counts['failed_saves']} cut off, "
              f"{counts['torn']} torn files, {counts['not_started']} failed starts, "
              f"{counts['not_answering']} not answering; temporary files left: {len(leftovers)}")
        print("states found after the kills: " + "; ".join(
            f"{n}: " + ", ".join(f"image {k} x{c}" for k, c in sorted(s.items())) for n, s in varied.items()))
        good = counts["torn"] == 0 and counts["not_started"] == 0 and counts["not_answering"] == 0
        print("PASS" if good else "FAIL")
        return 0 if good else 1
    finally:
        b.stop()


if __name__ == "__main__":
    sys.exit(main())
