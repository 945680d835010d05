#!/usr/bin/python3
"""Round trips of rtuctl web's API against a simulated board: the requests the page makes on
each refresh (status, a register window, the module table, the DNP3 view), the median and
p95 of N requests each, beside the same information read with the rtuctl command (one
process per read, as a script without the page would do it), over the same LAN path.
Usage: bench/web_api.py [N]    (as root; RTU_BUILD selects the build, default build; N 50)
"""
import json
import os
import subprocess
import sys

from board import BIN, RTUSIM, board

N = int(sys.argv[1]) if len(sys.argv) > 1 else 50

# On the LAN side: times N requests of each path through the API and N runs of the command.
CLIENT = r'''
import json, subprocess, sys, time, urllib.request
base, _, tok = sys.argv[1].partition("/#token=")
n, rtuctl = int(sys.argv[2]), sys.argv[3]
def stats(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] * 1000, xs[int(len(xs) * 0.95)] * 1000
def api(path):
    req = urllib.request.Request(base + path, headers={"X-Token": tok})
    with urllib.request.urlopen(req, timeout=10) as r:
        r.read()
out = {}
for name, path, cmd in (("status", "/api/status", ["status", "--json"]),
                        ("read 40001..40124", "/api/read?ranges=40001..40124", ["read", "40001..40124"]),
                        ("modules", "/api/modules", ["modules", "get"]),
                        ("dnp", "/api/dnp", ["dnp", "get"])):
    api(path)
    ts = []
    for _ in range(n):
        t = time.perf_counter(); api(path); ts.append(time.perf_counter() - t)
    cs = []
    for _ in range(max(5, n // 5)):
        t = time.perf_counter()
        subprocess.run([rtuctl, *cmd], stdout=subprocess.DEVNULL, check=True)
        cs.append(time.perf_counter() - t)
    out[name] = {"api": stats(ts), "command": stats(cs)}
print(json.dumps(out))
'''


def main():
    with board() as (root, _):
        web = subprocess.Popen([RTUSIM, "exec", "--root", root, "--", os.path.join(BIN, "rtuctl"), "web",
                                "--http-port", "0"], stdout=subprocess.PIPE, text=True)
        try:
            url = web.stdout.readline().split(" is on ")[1].strip()
            r = subprocess.run([RTUSIM, "exec", "--root", root, "--", "/usr/bin/python3", "-c", CLIENT, url, str(N),
                                os.path.join(BIN, "rtuctl")], stdout=subprocess.PIPE, text=True, check=True)
        finally:
            web.terminate()
            web.wait()
    print(f"{'request':<20} {'API median':>11} {'API p95':>9}   {'command median':>15} {'p95':>7}  (ms, N={N})")
    for name, v in json.loads(r.stdout).items():
        (am, ap), (cm, cp) = v["api"], v["command"]
        print(f"{name:<20} {am:>11.2f} {ap:>9.2f}   {cm:>15.2f} {cp:>7.2f}")


if __name__ == "__main__":
    main()
