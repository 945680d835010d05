#!/usr/bin/python3
"""Resident memory and CPU use of an idle rtud on the simulated board.

Starts a board with rtusim, lets rtud settle, then samples /proc for SECONDS (default 60)
and prints resident memory (VmRSS, peak VmHWM) and CPU use as a share of one core, beside
the CPU use of a bare 10 ms wait loop (bench_idle_loop) measured over the same period: the
floor that the main loop's fixed period sets on this machine.
Usage: bench/rtud_idle.py [SECONDS]    (as root; RTU_BUILD selects the build, default build)
"""
import os
import subprocess
import sys
import time

from board import BIN, board


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    """CPU time of all threads in nanoseconds (schedstat is exact; the tick counts of
    /proc/PID/stat are too coarse for a process this quiet)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile (the second timer's)
    return total


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    with board() as (root, pid):
        loop = subprocess.Popen([os.path.join(BIN, "bench_idle_loop")])
        time.sleep(2)
        t0, c0, l0 = time.monotonic(), cpu_ns(pid), cpu_ns(loop.pid)
        rss_max = 0
        while time.monotonic() - t0 < seconds:
            rss_max = max(rss_max, status(pid, "VmRSS"))
            time.sleep(1)
        t1, c1, l1 = time.monotonic(), cpu_ns(pid), cpu_ns(loop.pid)
        loop.terminate()
        loop.wait()
        cpu = (c1 - c0) / 1e9 / (t1 - t0) * 100
        floor = (l1 - l0) / 1e9 / (t1 - t0) * 100
        print(f"rtud idle over {t1 - t0:.0f} s: resident {status(pid, 'VmRSS')} KiB "
              f"(max sampled {rss_max} KiB, peak {status(pid, 'VmHWM')} KiB), "
              f"threads {status(pid, 'Threads')}, CPU {cpu:.2f} % of one core "
              f"(a bare 10 ms wait loop: {floor:.2f} %)")
        print(f"goal: at most 4096 KiB resident and 0.5 % of one core")


if __name__ == "__main__":
    main()
