#!/usr/bin/env bash
# Runs the firmware on a simulated board until Ctrl-C: installs what is missing, builds,
# then `rtusim run` (extra arguments go to rtusim, e.g. --plc).
set -euo pipefail
source "$(dirname "$0")/as_root.sh"
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
exec "${RTU_BUILD:-build}/bin/rtusim" run "$@"
