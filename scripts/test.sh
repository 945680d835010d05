#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings as errors, runs the unit
# suites (ctest), the integration suites on simulated boards (pytest), and every fuzz
# target for a short while under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/as_root.sh"
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export RTU_BUILD=${RTU_BUILD:-build}
bash scripts/build.sh

echo "== unit tests"
ctest --test-dir "$RTU_BUILD" --output-on-failure -j"$(nproc)"

echo "== integration tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration

echo "== fuzz targets (${FUZZ_SECONDS:=30} s each)"
fuzz_build=${RTU_BUILD}-fuzz
cmake -S . -B "$fuzz_build" -DRTU_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$fuzz_build" -j"$(nproc)"
shopt -s nullglob
for f in "$fuzz_build"/bin/fuzz_*; do
  corpus=$(mktemp -d)
  echo "-- $(basename "$f")"
  "$f" -max_total_time="$FUZZ_SECONDS" -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
echo "== all tests passed"
