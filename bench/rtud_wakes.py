#!/usr/bin/python3
"""Wake-ups per second of each thread of an idle rtud on the simulated board.

Starts a board with rtusim (factory settings), lets rtud settle, then counts each thread's
voluntary context switches (/proc/PID/task/TID/status) and timeslices (schedstat, 3rd field)
over SECONDS (default 10). A thread that sleeps until it has work shows about 0/s; the main
loop keeps its fixed 10 ms pass (about 100/s). Threads are listed by creation order (TID).
Usage: bench/rtud_wakes.py [SECONDS]    (as root; RTU_BUILD selects the build, default build)
"""
import json
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RTUSIM = os.path.join(REPO, os.environ.get("RTU_BUILD", "build"), "bin", "rtusim")


def sample(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                vol = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches:"))
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                slices = int(f.read().split()[2])
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                wchan = f.read().strip()
            out[int(tid)] = (vol, slices, wchan)
        except (FileNotFoundError, StopIteration, ProcessLookupError):
            pass  # a thread that ended meanwhile (the once-a-second timer's)
    return out


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    root = subprocess.run([RTUSIM, "start"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    try:
        with open(os.path.join(root, "rtusim.state")) as f:
            pid = json.load(f)["rtud"]
        time.sleep(2)
        t0, a = time.monotonic(), sample(pid)
        time.sleep(seconds)
        t1, b = time.monotonic(), sample(pid)
        dt = t1 - t0
        total = 0.0
        print(f"rtud idle, {dt:.0f} s: wake-ups per second by thread (voluntary switches, timeslices, waits in)")
        for tid in sorted(set(a) & set(b)):
            vol = (b[tid][0] - a[tid][0]) / dt
            sl = (b[tid][1] - a[tid][1]) / dt
            total += sl
            role = "main" if tid == pid else f"tid+{tid - pid}"
            print(f"  {role:>8}  {vol:8.1f}/s  {sl:8.1f}/s  {b[tid][2]}")
        short = len(a) + len(b) - 2 * len(set(a) & set(b))
        print(f"  all threads: {total:.1f} timeslices/s ({short} short-lived threads not listed)")
    finally:
        subprocess.run([RTUSIM, "stop", "--root", root])


if __name__ == "__main__":
    main()
