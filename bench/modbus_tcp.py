#!/usr/bin/python3
"""Modbus TCP throughput and latency of rtud against a minimal libmodbus server.

All three servers run in the device namespace of one simulated board and are driven over
the same veth path from the LAN side by the same load client (read 10 holding registers,
one request outstanding per connection):
  rtud                 192.168.100.75:502
  libmodbus server     192.168.100.75:1502 (single-threaded, select)
  bare TCP echo        192.168.100.75:1503 (the latency floor)
Usage: bench/modbus_tcp.py [SECONDS per run, default 5]   (as root; RTU_BUILD selects the build)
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


def main():
    seconds = sys.argv[1] if len(sys.argv) > 1 else "5"
    root = subprocess.run([RTUSIM, "start"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    servers = []
    try:
        for cmd in ([os.path.join(BIN, "bench_libmodbus_server"), HOST, "1502"],
                    [os.path.join(BIN, "bench_echo_server"), HOST, "1503"]):
            servers.append(subprocess.Popen([RTUSIM, "dev", "--root", root, "--"] + cmd,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
        results = {}
        for conns in (1, 8):
            for name, port, extra in (("rtud", 502, []), ("libmodbus", 1502, []), ("echo", 1503, ["--echo"])):
                r = subprocess.run([RTUSIM, "exec", "--root", root, "--", os.path.join(BIN, "bench_modbus_load"),
                                    HOST, str(port), str(conns), seconds] + extra,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                if r.returncode != 0:
                    sys.exit(f"{name} with {conns} connection(s): {r.stderr.strip()}")
                results[(name, conns)] = json.loads(r.stdout)
        for conns in (1, 8):
            ours, lm, echo = (results[(n, conns)] for n in ("rtud", "libmodbus", "echo"))
            print(f"{conns} connection(s): rtud {ours['requests_per_s']:.0f} req/s, median {ours['median_us']:.0f} us, "
                  f"p99 {ours['p99_us']:.0f} us | libmodbus {lm['requests_per_s']:.0f} req/s, median "
                  f"{lm['median_us']:.0f} us | echo median {echo['median_us']:.0f} us")
            print(f"   throughput rtud/libmodbus = {ours['requests_per_s'] / lm['requests_per_s']:.2f} (goal >= 1), "
                  f"median latency rtud/echo = {ours['median_us'] / echo['median_us']:.2f} (goal <= 1.5)")
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        subprocess.run([RTUSIM, "stop", "--root", root])


if __name__ == "__main__":
    main()
