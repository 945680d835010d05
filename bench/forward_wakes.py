#!/usr/bin/python3
"""Thread wakes of rtud while a configuration frame forwarded to a CAN module waits for its
reply (no module on the bus: the wait runs its full 990 ms), beside the wakes of the same
window with nothing forwarded, measured in the same run (voluntary context switches of all
rtud threads over 2.5 s).
Usage: bench/forward_wakes.py    (as root; RTU_BUILD selects the build, default build)
"""
import subprocess
import time

from board import RTUSIM, board, thread_counts

# On the LAN side: waits for the device, then on a line from stdin sends a configuration
# frame for module 5 over UDP (fwd) or nothing (idle), and lingers 2.5 s.
CLIENT = r'''
import socket, time, sys
def crc16(b):
    c = 0xFFFF
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return b + bytes([c & 0xFF, c >> 8])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(3)
for _ in range(50):
    try:
        u.sendto(crc16(bytes([1, 3, 0, 0, 0, 1])), ("192.168.100.75", 500)); u.recv(100); break
    except OSError:
        time.sleep(0.2)
print("up", flush=True)
sys.stdin.readline()
if sys.argv[1] == "fwd":
    u.sendto(crc16(bytes([1, 0x89, 5, 1, 1, 0, 0, 4])), ("192.168.100.75", 500))
time.sleep(2.5)
print("done", flush=True)
'''


def window(root, pid, mode):
    """Wakes over the client's 2.5 s after it sent its frame (mode fwd) or nothing (idle)."""
    p = subprocess.Popen([RTUSIM, "--root", root, "exec", "--", "/usr/bin/python3", "-c", CLIENT, mode],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "up"
    time.sleep(1.2)
    w0 = {t: c[0] for t, c in thread_counts(pid).items()}
    p.stdin.write("go\n")
    p.stdin.flush()
    p.stdout.readline()
    w1 = {t: c[0] for t, c in thread_counts(pid).items()}
    p.wait()
    return sum(w1[t] - w0.get(t, 0) for t in w1)


def main():
    with board() as (root, pid):
        for _ in range(2):
            idle, fwd = window(root, pid, "idle"), window(root, pid, "fwd")
            print(f"rtud wakes over 2.5 s: {fwd} with a forward waiting 990 ms, {idle} with nothing forwarded "
                  f"({fwd - idle:+d})")


if __name__ == "__main__":
    main()
