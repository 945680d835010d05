#!/usr/bin/python3
"""Fails when a firmware include points up a floor.

The floors, top to ground: main -> task -> init -> common, drivers -> dnp, platform -> map.
A file may include its own floor and the floors below. lib/dnp3 ("dnp3/...") is open to
dnp and above; the generated build_config.h to everyone. plcsim, rtuctl's protocol library
and the unit-test fixture, which see the firmware from outside, include only the ground floor.

Usage: scripts/check_layers.py [REPO]   (exit 1 and one line per violation)
"""
import os
import re
import sys

FLOOR = {"map": 0, "platform": 1, "dnp": 1, "common": 2, "drivers": 2, "init": 3, "task": 4, "main.cpp": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# rtuctl, every file of it, sees the firmware through the ground floor only.
GROUND_ONLY = ("tools/plcsim/plcsim.cpp", "tests/unit/fixture.h") + tuple(
    sorted(os.path.join("tools/rtuctl", f) for f in os.listdir(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                             "..", "tools", "rtuctl"))
           if f.endswith((".h", ".cpp"))))


def floor_of_include(inc):
    top = inc.split("/", 1)[0]
    if top == "dnp3":
        return FLOOR["dnp"]
    if inc == "build_config.h":
        return 0
    return FLOOR.get(top)


def check(repo):
    bad = []
    src = os.path.join(repo, "src")
    for dirpath, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp", ".in")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            own = FLOOR.get(rel.split(os.sep, 1)[0])
            if own is None:
                continue
            with open(path, errors="replace") as f:
                for inc in INCLUDE.findall(f.read()):
                    fl = floor_of_include(inc)
                    if fl is not None and fl > own:
                        bad.append(f"src/{rel}: includes \"{inc}\", a floor above its own")
    for rel in GROUND_ONLY:
        path = os.path.join(repo, rel)
        if not os.path.exists(path):
            continue
        with open(path, errors="replace") as f:
            for inc in INCLUDE.findall(f.read()):
                fl = floor_of_include(inc)
                if fl is not None and fl > 0:
                    bad.append(f"{rel}: includes \"{inc}\"; it sees the firmware through map/ only")
    return bad


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bad = check(repo)
    for line in bad:
        print(line)
    if bad:
        print(f"layering: {len(bad)} include(s) point up a floor", file=sys.stderr)
        return 1
    print("layering: every include points down or sideways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
