"""What the bench scripts share: a simulated board started for the run, with rtud's PID, and
rtud's per-thread counters from /proc. RTU_BUILD selects the build (default build)."""
import contextlib
import json
import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(REPO, os.environ.get("RTU_BUILD", "build"), "bin")
RTUSIM = os.path.join(BIN, "rtusim")


@contextlib.contextmanager
def board():
    """A board with factory settings for the with-block: (root, rtud's PID); stopped and removed after."""
    root = subprocess.run([RTUSIM, "start"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    try:
        with open(os.path.join(root, "rtusim.state")) as f:
            yield root, json.load(f)["rtud"]
    finally:
        subprocess.run([RTUSIM, "stop", "--root", root], stdout=subprocess.DEVNULL)


def thread_counts(pid):
    """Per thread of pid: (voluntary context switches, timeslices, the kernel function it waits in)."""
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
