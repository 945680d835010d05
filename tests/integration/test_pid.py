"""PID loops on a simulated board: configured with rtuctl, closing a loop around a first-order
process that the LAN side simulates over Modbus TCP, and kept across a power cycle."""
import json
import struct

import lan
from conftest import ok, rtuctl, wait_for

# Loop 1 controls the process. Loop 0 counts its computations: same run flag and sample-time
# registers (so both compute in the same pass), a constant error of 1 and Ti = Tt, so its
# output grows by exactly 1 per computation.
CONTROL = dict(run_reg=40001, pv_reg=40002, out_reg=40003, err_reg=40004, sp_reg=40005, band_reg=40006,
               max_reg=40007, min_reg=40008, kp_reg=40009, ti_reg=40011, td_reg=40013, tt_reg=40015)
COUNTER = dict(run_reg=40001, pv_reg=40051, out_reg=40052, err_reg=40053, sp_reg=40054, max_reg=40055,
               kp_reg=40056, ti_reg=40058, tt_reg=40015)
TT = 30            # a computation every 31 passes
SP = 1000
KP = 0.5
ALPHA = 0.5        # the process moves half way to the output between computations
COMPUTATIONS = 12
BAND = 0.03 * SP   # settled: within 3 % of the set point


def assignments(regs):
    return [f"{k}={v}" for k, v in regs.items()]


def lan_run(sim, code, timeout=120):
    return lan.run(sim, code, lan.MODBUS, timeout)


# Starts both loops at once, then after every computation (seen on the counter) moves the
# measured value towards the output: y += ALPHA * (u - y).
PROCESS = """
for a in (40001, 40002, 40003, 40052):
    wr(a, 0)
time.sleep(0.1)
wr(40001, 1)
y, k, trace, missed = 0.0, 0, [], 0
deadline = time.time() + 60
while k < {n} and time.time() < deadline:
    count = rd(40052)[0]
    if count == k:
        time.sleep(0.01)
        continue
    missed += count - k - 1
    k = count
    time.sleep(0.04)  # both loops are done with this pass
    u = rd(40003)[0]
    y += {alpha} * (u - y)
    wr(40002, round(y))
    trace.append([k, u, round(y)])
print(json.dumps({{"trace": trace, "missed": missed}}))
"""


def predicted_error(k):
    """Ti = Tt puts the PI zero on the process pole (1 - ALPHA = 1/2); with Kp = 1/2 the error
    after computation k is SP * (k + 2) / 2^(k + 1)."""
    return SP * (k + 2) / 2 ** (k + 1)


def test_rtuctl_rejects_settings_it_cannot_store(sim):
    cases = [
        (("pid", "set", "0", "kp=nan"), "kp: 'nan' is not a number"),
        (("pid", "set", "0", "kp_reg=49999"), "cannot hold a float"),
        (("pid", "set", "0", "pv_reg=20000"), "no Modbus number"),
        (("pid", "set", "0", "sp=70000"), "not a number from 0 to 65535"),
        (("pid", "set", "0", "ti=-1"), "negative"),
        (("pid", "set", "0", "speed=1"), "no such PID setting"),
        (("pid", "set", "0", "min=10", "max=5"), "min 10 is above max 5"),
        (("pid", "set", "16", "kp=1"), "loop 16: loops are 0 to 15"),
        (("pid", "get", "3", "-1"), "loop -1: loops are 0 to 15"),
    ]
    for args, text in cases:
        r = rtuctl(sim, *args)
        assert r.returncode == 2, (args, r.stderr)
        assert text in r.stderr, (args, r.stderr)


def test_loop_settles_the_process_and_survives_a_restart(sim):
    ok(rtuctl(sim, "pid", "set", "0", "enable=1", *assignments(COUNTER), "sp=1", "kp=1", f"ti={TT}", f"tt={TT}",
              "max=65535", "run=0"))
    ok(rtuctl(sim, "pid", "set", "1", "enable=1", *assignments(CONTROL), f"sp={SP}", f"kp={KP}", f"ti={TT}", "td=0",
              "band=0", "max=4000", "min=0", f"tt={TT}", "run=0"))
    shown = json.loads(ok(rtuctl(sim, "pid", "get", "1")))
    assert {k: shown[k] for k in CONTROL} == CONTROL
    assert (shown["sp"], shown["kp"], shown["ti"], shown["tt"], shown["max"], shown["run"]) == (SP, KP, TT, TT, 4000, 0)
    assert [l["loop"] for l in json.loads(ok(rtuctl(sim, "pid", "get")))] == [0, 1]
    # Applied without a restart: the device has put the values into their registers.
    regs = lan_run(sim, "print(json.dumps([rd(40005)[0], rd_f(40009), rd_f(40011), rd(40015)[0], rd(40007)[0]]))")
    assert regs == [SP, KP, TT, TT, 4000]

    run = lan_run(sim, PROCESS.format(n=COMPUTATIONS, alpha=ALPHA))
    trace = run["trace"]
    assert run["missed"] == 0, f"the LAN side fell behind the loop: {trace}"
    assert [k for k, _, _ in trace] == list(range(1, COMPUTATIONS + 1))
    for k, u, y in trace:
        assert abs((SP - y) - predicted_error(k)) <= 5, (k, u, y, trace)
    settle = next(k for k in range(1, 100) if predicted_error(k) <= BAND)
    assert all(abs(SP - y) <= BAND for k, _, y in trace if k >= settle), (settle, trace)

    # Save the working values as they stand (running); let the process rest at the set point,
    # stop the loops and spoil their registers: after the power cycle the value file puts
    # them back and the loop carries on from the output it had.
    ok(rtuctl(sim, "pid", "set", "0", "run=1"))
    ok(rtuctl(sim, "pid", "set", "1", "run=1"))
    before = lan_run(sim, """
        wr(40002, %d)
        time.sleep(0.5)
        u = rd(40003)[0]
        for a in (40001, 40005, 40007, 40009, 40010, 40015):
            wr(a, 0)
        print(json.dumps(u))
    """ % SP)
    assert abs(before - SP) <= BAND
    sim.restart()
    assert wait_for(lambda: rtuctl(sim, "--retries", "0", "pid", "get", "1").returncode == 0, timeout=20), \
        sim.log()[-2000:]
    after = lan_run(sim, """
        regs = [rd(40001)[0], rd(40005)[0], rd_f(40009), rd(40015)[0], rd(40007)[0]]
        start = rd(40052)[0]
        deadline = time.time() + 20
        while rd(40052)[0] < start + 3 and time.time() < deadline:
            time.sleep(0.05)
        print(json.dumps({"regs": regs, "counted": rd(40052)[0] - start, "out": rd(40003)[0]}))
    """)
    assert after["regs"] == [1, SP, KP, TT, 4000]
    assert after["counted"] >= 3, "the loops run again after the restart"
    assert abs(after["out"] - before) <= 2, (before, after)
    shown = json.loads(ok(rtuctl(sim, "pid", "get", "1")))
    assert shown["run"] == 1 and shown["sp"] == SP and shown["state"]["initialised"]
