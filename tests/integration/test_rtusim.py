"""rtusim as a user meets it: its help, plcsim beside rtud, `run` with the commands it
prints and the teardown on a signal."""
import os
import shlex
import signal
import subprocess

import pytest

from conftest import binary, wait_for


def gone(pid):
    """Ended and reaped: no process, not even a zombie, holds the PID."""
    return not os.path.exists(f"/proc/{pid}")


def netns():
    return subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True).stdout


def test_help_shows_the_user_commands_only():
    r = subprocess.run([binary("rtusim"), "--help"], stdout=subprocess.PIPE, text=True)
    assert r.returncode == 0
    assert "_ptybridge" not in r.stdout
    for cmd in ("run", "start", "stop", "exec", "restart", "plc", "start|stop|restart"):
        assert cmd in r.stdout


def test_plcsim_restarts_stops_without_a_zombie_and_comes_back_with_the_board(fresh_root):
    sim = fresh_root
    sim.with_plc = True
    sim.start()
    first = sim.state()["plcsim"]

    r = sim.rtusim("plc", "foo", check=False)
    assert r.returncode == 2 and "start, stop, restart" in r.stderr, r.stderr
    r = sim.rtusim("plc", "start", check=False)
    assert r.returncode == 1 and "already runs" in r.stderr, r.stderr
    assert sim.state()["plcsim"] == first

    sim.plc("restart")
    second = sim.state()["plcsim"]
    assert second != first and not gone(second)
    assert wait_for(lambda: gone(first), timeout=5)

    sim.restart()
    third = sim.state()["plcsim"]
    assert third != second and not gone(third)
    assert wait_for(lambda: gone(second), timeout=5)

    sim.plc("stop")
    assert "plcsim" not in sim.state()
    assert wait_for(lambda: gone(third), timeout=5)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_run_prints_working_commands_reaps_and_a_signal_tears_it_down(fresh_root, sig):
    sim = fresh_root
    p = subprocess.Popen([binary("rtusim"), "run", "--plc", "--root", sim.root], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    try:
        printed = []
        for line in p.stdout:
            printed.append(line)
            if "Ctrl-C stops" in line:
                break
        cmds = [line.split("rtusim:", 1)[1].split("#")[0].strip() for line in printed if " exec -- " in line]
        assert any("rtuctl" in c for c in cmds) and any("mbpoll" in c for c in cmds), printed
        st = sim.state()
        info = next(c for c in cmds if c.endswith(" info"))
        r = subprocess.run(shlex.split(info), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert st["ns_dev"] in netns()
        sim.plc("stop")  # from another shell: run, its parent, reaps it
        assert wait_for(lambda: gone(st["plcsim"]), timeout=5)

        p.send_signal(sig)
        assert p.wait(timeout=30) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert wait_for(lambda: gone(st["rtud"]) and gone(st["bridge"]), timeout=5)
    assert st["ns_dev"] not in netns() and st["ns_lan"] not in netns()
    assert not os.path.exists(sim.path("rtusim.state"))
