#!/usr/bin/env bash
# Configures and builds into build/ (or $RTU_BUILD): rtud, the tools, tests and benchmarks.
# Further arguments go to cmake (a later -D wins over the defaults here).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RTU_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTU_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
