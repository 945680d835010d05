#!/usr/bin/env python3
"""Modbus TCP load: 8 clients on each Ethernet port at once, each sending REQUESTS requests
(default 100 000) one after another: writes of its own registers and reads that must give
back what it wrote. Counts errors (exceptions, wrong transaction, wrong data) and unanswered
requests, both of which must stay 0; while the 8 are connected a ninth client on each port
must be closed at once without an answer.

  /usr/bin/python3 tests/soak/modbus_tcp_load.py [--requests N] [--clients 8]

As root, after a build (RTU_BUILD, default build). Prints one line per port and a summary;
exit status 0 when every figure is as required.
"""
import argparse
import multiprocessing as mp
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soaklib  # noqa: E402

TIMEOUT = 5.0


def client(port_index, idx, requests, ready, go, out):
    host = soaklib.DEVICE[port_index]
    base = 1000 + 20 * (port_index * 8 + idx)
    res = {"port": port_index, "sent": 0, "errors": 0, "unanswered": 0, "lat": [], "first_error": ""}
    try:
        s = socket.create_connection((host, 502), timeout=TIMEOUT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(soaklib.mbap(0, struct.pack(">BHH", 3, base, 10)))
        a = soaklib.recv_mbap(s)
        shadow = list(struct.unpack(">10H", a[9:29]))
    except Exception as e:  # noqa: BLE001
        res["errors"] += 1
        res["first_error"] = f"connect: {e}"
        ready.put(False)
        out.put(res)
        return
    ready.put(True)
    go.wait()
    tid = 1
    t_all = time.monotonic()
    for i in range(requests):
        tid = (tid + 1) & 0xFFFF
        if i % 4 == 0:
            reg, val = i % 10, (i * 7 + idx) & 0xFFFF
            req = struct.pack(">BHH", 6, base + reg, val)
        else:
            req = struct.pack(">BHH", 3, base, 10)
        t0 = time.monotonic()
        try:
            s.sendall(soaklib.mbap(tid, req))
            a = soaklib.recv_mbap(s)
        except (socket.timeout, ConnectionError, OSError) as e:
            res["unanswered"] += 1
            res["first_error"] = res["first_error"] or f"request {i}: {e}"
            try:
                s.close()
                s = socket.create_connection((host, 502), timeout=TIMEOUT)
            except OSError:
                break
            continue
        res["lat"].append(time.monotonic() - t0)
        res["sent"] += 1
        bad = struct.unpack(">H", a[0:2])[0] != tid or a[7] != req[0]
        if not bad and req[0] == 6:
            bad = a[8:12] != req[1:5]
            if not bad:
                shadow[reg] = val
        elif not bad:
            bad = a[8] != 20 or list(struct.unpack(">10H", a[9:29])) != shadow
        if bad:
            res["errors"] += 1
            res["first_error"] = res["first_error"] or f"request {i}: {req.hex()} -> {a.hex()}"
    res["elapsed"] = time.monotonic() - t_all
    s.close()
    lat = sorted(res["lat"])
    res["lat"] = [lat[len(lat) // 2], lat[int(len(lat) * 0.99)], lat[-1]] if lat else [0, 0, 0]
    out.put(res)


def ninth(port_index):
    """A client beyond the eight: closed without an answer. Returns (refused, detail)."""
    s = socket.create_connection((soaklib.DEVICE[port_index], 502), timeout=TIMEOUT)
    t0 = time.monotonic()
    try:
        s.sendall(soaklib.mbap(1, struct.pack(">BHH", 3, 0, 1)))
        d = s.recv(256)
        if d:
            return False, f"answered {d.hex()}"
    except (ConnectionError, OSError):
        pass
    finally:
        s.close()
    return True, f"closed after {1000 * (time.monotonic() - t0):.1f} ms"


def lan_main(args):
    ready, out, go = mp.Queue(), mp.Queue(), mp.Event()
    procs = [mp.Process(target=client, args=(p, i, args.requests, ready, go, out))
             for p in (0, 1) for i in range(args.clients)]
    for p in procs:
        p.start()
    ok = all(ready.get(timeout=60) for _ in procs)
    refused = [ninth(p) for p in (0, 1)] if ok else [(False, "clients did not connect")] * 2
    t0 = time.monotonic()
    go.set()
    results = [out.get() for _ in procs]
    wall = time.monotonic() - t0
    for p in procs:
        p.join()
    good = ok
    for port in (0, 1):
        rs = [r for r in results if r["port"] == port]
        sent = sum(r["sent"] for r in rs)
        err = sum(r["errors"] for r in rs)
        una = sum(r["unanswered"] for r in rs)
        p50 = max(r["lat"][0] for r in rs) * 1000
        p99 = max(r["lat"][1] for r in rs) * 1000
        worst = max(r["lat"][2] for r in rs) * 1000
        print(f"port {port} ({soaklib.DEVICE[port]}): {len(rs)} clients, {sent} answered, {err} errors, "
              f"{una} unanswered, {sent / wall:.0f} requests/s, latency p50 {p50:.2f} ms p99 {p99:.2f} ms "
              f"max {worst:.1f} ms; ninth client: {'refused' if refused[port][0] else 'NOT refused'} "
              f"({refused[port][1]})")
        for r in rs:
            if r["first_error"]:
                print(f"  first error: {r['first_error']}")
        good &= err == 0 and una == 0 and sent == len(rs) * args.requests and refused[port][0]
    print(f"total: {sum(r['sent'] for r in results)} requests in {wall:.1f} s: {'PASS' if good else 'FAIL'}")
    return 0 if good else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--requests", type=int, default=100000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--lan", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.lan:
        return lan_main(args)
    with soaklib.Board() as b:
        return soaklib.in_lan(b, __file__, "--lan", "--requests", str(args.requests),
                              "--clients", str(args.clients))


if __name__ == "__main__":
    sys.exit(main())
