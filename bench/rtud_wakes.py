#!/usr/bin/python3
"""Wake-ups per second of each thread of an idle rtud on the simulated board.

Starts a board with rtusim (factory settings), lets rtud settle, then counts each thread's
voluntary context switches (/proc/PID/task/TID/status) and timeslices (schedstat, 3rd field)
over SECONDS (default 10). A thread that sleeps until it has work shows about 0/s; the main
loop keeps its fixed 10 ms pass (about 100/s). Threads are listed by creation order (TID).
Usage: bench/rtud_wakes.py [SECONDS]    (as root; RTU_BUILD selects the build, default build)
"""
import sys
import time

from board import board, thread_counts


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    with board() as (root, pid):
        time.sleep(2)
        t0, a = time.monotonic(), thread_counts(pid)
        time.sleep(seconds)
        t1, b = time.monotonic(), thread_counts(pid)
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


if __name__ == "__main__":
    main()
