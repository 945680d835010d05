#!/usr/bin/env bash
# Runs the firmware on a simulated board until Ctrl-C: installs what is missing, builds,
# then `rtusim run` (extra arguments go to rtusim, e.g. --plc), which prints the commands that
# reach the device; RTU_TRACE=2 also logs every frame and module poll.
set -euo pipefail
source "$(dirname "$0")/as_root.sh"
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
exec "${RTU_BUILD:-build}/bin/rtusim" run "$@"
