"""Modbus TCP reads that carry several kinds of frame, and busy clients on both ports."""
import lan

ADDRS = lan.ADDRS


def lan_run(sim, code, timeout=120):
    return lan.run(sim, code, lan.RAW, timeout)


CFG_READ = "0001000000080189fe0101004010"   # settings block 1, 16 bytes from offset 0x40
HOLD_READ = "000200000006010310e10002"      # holding registers 44322-44323
CAL_READ = "000300000008 0189ff a1 01 0000 10".replace(" ", "")  # calibration codes


def test_each_frame_of_a_segment_is_answered_by_its_own_function(sim):
    out = lan_run(sim, f"""
        res = {{}}
        for name, seg, want in (("cfg_first", "{CFG_READ}{HOLD_READ}", 2),
                                ("read_first", "{HOLD_READ}{CFG_READ}", 2),
                                ("cal_first", "{CAL_READ}{HOLD_READ}", 2),
                                ("alone", "{HOLD_READ}", 1)):
            s = conn("{ADDRS[0]}")
            t0 = time.time()
            s.sendall(bytes.fromhex(seg))
            res[name] = answers(s, want)[0] + [round(time.time() - t0, 2)]
            s.close()
        print(json.dumps(res))
    """)
    read_answer = "00020000000701030400000000"
    assert out["alone"][0] == read_answer
    for name in ("cfg_first", "read_first", "cal_first"):
        got, took = out[name][:-1], out[name][-1]
        assert len(got) == 2, (name, got)
        assert read_answer in got, (name, got)
        assert took < 0.5, (name, took)  # no stall of the port
        other = next(g for g in got if g != read_answer)
        assert bytes.fromhex(other)[7] == 0x89, (name, other)  # a configuration answer, no exception
    cfg = next(g for g in out["cfg_first"] if g != read_answer)
    assert cfg.startswith("0001") and len(bytes.fromhex(cfg)) == 6 + 8 + 16
    cal = next(g for g in out["cal_first"] if g != read_answer)
    assert cal.startswith("0003") and len(bytes.fromhex(cal)) == 6 + 8 + 16


# Two pass-through requests (target 5, no CAN module answers) on the two ports half a
# second apart, while other clients write (frames split at the header) and send
# configuration frames that get no answer. Every answer must be the answer to a request
# of its own connection; a forwarded request never comes back as its own "answer".
BUSY = """
import random
random.seed(7)
errors, counts = [], {"answers": 0}
lock = threading.Lock()
def forwarder(host, delay):
    time.sleep(delay)
    s = conn(host, timeout=4)
    for i in range(4):
        tid = 0x8500 + i
        fwd = struct.pack(">HHHBBBBBHB", tid, 0, 8, 1, 0x89, 5, 1, 1, 0, 16)
        silent = struct.pack(">HHHBBBBBHB", tid + 0x100, 0, 8, 1, 0x89, 0xff, 0xe2, 1, 0x7ff0, 0x80)
        s.sendall(fwd + silent)
        got, rest = answers(s, 1, wait=2.5)
        if got or rest:
            with lock:
                errors.append(("forward answered", host, got, rest))
    s.close()
def writer(host, n, base):
    s = conn(host, timeout=6)
    for i in range(24):
        tid = (n << 8) | i
        reg = base + n * 50 + i
        frame = struct.pack(">HHHBBHH", tid, 0, 6, 1, 6, reg, (reg * 7) & 0xffff)
        silent = struct.pack(">HHHBBBBBHB", tid ^ 0x4000, 0, 8, 1, 0x89, 0xff, 0xe2, 1, 0, 4)
        if i % 3 == 0:
            s.sendall(frame[:6]); time.sleep(0.003); s.sendall(frame[6:])
        else:
            s.sendall(silent + frame if i % 2 else frame)
        got, rest = answers(s, 1, wait=2.5)
        for g in got:
            if g != frame.hex():  # a write's answer echoes its request
                with lock:
                    errors.append(("wrong answer", host, frame.hex(), g))
        if rest:
            with lock:
                errors.append(("stray bytes", host, rest))
        with lock:
            counts["answers"] += len(got)
    s.close()
ts = [threading.Thread(target=forwarder, args=(h, d)) for h, d in ((HOST0, 0.0), (HOST1, 0.5))]
ts += [threading.Thread(target=writer, args=(h, n, 200 * k)) for k, h in enumerate((HOST0, HOST1)) for n in range(3)]
for t in ts: t.start()
for t in ts: t.join()
print(json.dumps({"errors": errors[:5], "answers": counts["answers"]}))
"""


def test_busy_clients_on_both_ports_get_only_their_own_answers(sim):
    out = lan_run(sim, f"HOST0, HOST1 = {ADDRS!r}\n" + BUSY, timeout=300)
    assert out["errors"] == []
    # The unsplit writes are all answered; a split one may be read in two parts and dropped.
    assert out["answers"] >= 6 * 16


# Forwarded datagrams for module 5 (nobody answers) every 200 ms, while a Modbus TCP client
# of the same port polls every 50 ms: the port must go on serving it.
STALL = """
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(1.5)
fwd = crc16(bytes.fromhex("0189010601000040"))
s = conn(HOST0)
worst, polls, udp_answers = 0.0, 0, 0
t_end = time.time() + 3.0
next_fwd = 0.0
while time.time() < t_end:
    if time.time() >= next_fwd:
        u.sendto(fwd, (HOST0, 500))
        next_fwd = time.time() + 0.2
    t0 = time.time()
    s.sendall(read_hold(polls & 0xFFFF, 1, 0, 1))
    got, rest = answers(s, 1, wait=2.0)
    worst = max(worst, time.time() - t0)
    assert len(got) == 1 and not rest, (got, rest)
    polls += 1
    time.sleep(0.05)
u.setblocking(False)
try:
    while True:
        # A failed exchange may end in an empty datagram; nothing else may come back.
        udp_answers += len(u.recv(512)) > 0
except BlockingIOError:
    pass
print(json.dumps({"worst_ms": worst * 1000, "polls": polls, "udp_answers": udp_answers}))
"""


def test_a_pending_forward_does_not_stall_the_port(sim):
    out = lan_run(sim, f"HOST0 = {ADDRS[0]!r}\n" + STALL)
    assert out["udp_answers"] == 0
    # A port blocked by the forward would answer about 1 s late; served meanwhile, a poll
    # takes a few milliseconds.
    assert out["worst_ms"] < 500, out
    assert out["polls"] > 20
