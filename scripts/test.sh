#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings as errors, runs the unit
# suites (ctest) and the integration suites on simulated boards (pytest), then both again on
# an AddressSanitizer + UndefinedBehaviorSanitizer build (rtud under them too) and on a
# ThreadSanitizer build, the unit suites cross-built for the board (ARMv5TE) under qemu, and
# every fuzz target for FUZZ_SECONDS (default 30) from its seed corpus.
# Build directories all derive from RTU_BUILD (default build): $RTU_BUILD, -asan, -tsan, -arm,
# -arm-board, -fuzz; sanitizer reports go to $RTU_BUILD-reports/. Any sanitizer report fails the run.
set -euo pipefail
source "$(dirname "$0")/as_root.sh"
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export RTU_BUILD=${RTU_BUILD:-build}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
abs() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
asan=$RTU_BUILD-asan
tsan=$RTU_BUILD-tsan
arm=$RTU_BUILD-arm
reports=$(abs "$RTU_BUILD")-reports
started=$SECONDS
stage() { echo "== $1 (at $((SECONDS - started)) s)"; }

# Fails with the reports when a sanitizer wrote any into $1.
sanitizer_gate() {
  local dir=$1 what=$2
  shopt -s nullglob
  local found=("$dir"/*)
  shopt -u nullglob
  if [ ${#found[@]} -gt 0 ]; then
    echo "== $what: ${#found[@]} sanitizer report(s)"
    for f in "${found[@]}"; do echo "--- $f"; head -n 80 "$f"; done
    exit 1
  fi
  echo "== $what: 0 sanitizer reports"
}

integration() {
  RTU_BUILD=$1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration
}

stage "build ($RTU_BUILD)"
bash scripts/build.sh

stage "unit tests"
ctest --test-dir "$RTU_BUILD" --output-on-failure -j"$(nproc)"

stage "integration tests"
integration "$RTU_BUILD"

stage "ASan/UBSan build ($asan)"
RTU_BUILD=$asan bash scripts/build.sh -DRTU_SANITIZE=ON -DRTU_BENCH=OFF
rm -rf "$reports/asan" && mkdir -p "$reports/asan"
export ASAN_OPTIONS="log_path=$reports/asan/asan:detect_leaks=1"
export UBSAN_OPTIONS="log_path=$reports/asan/ubsan:print_stacktrace=1:halt_on_error=1"
stage "unit tests under ASan/UBSan"
ctest --test-dir "$asan" --output-on-failure -j"$(nproc)"
stage "integration tests under ASan/UBSan"
integration "$asan"
unset ASAN_OPTIONS UBSAN_OPTIONS
sanitizer_gate "$reports/asan" "ASan/UBSan"

# gcc 12's flow warnings misfire inside libstdc++ under -fsanitize=thread (array-bounds,
# stringop-overread in vector::insert): the plain build above is the warning gate.
stage "TSan build ($tsan)"
RTU_BUILD=$tsan bash scripts/build.sh -DRTU_WERROR=OFF -DRTU_TSAN=ON -DRTU_BENCH=OFF
rm -rf "$reports/tsan" && mkdir -p "$reports/tsan"
export TSAN_OPTIONS="log_path=$reports/tsan/tsan:halt_on_error=0:second_deadlock_stack=1"
stage "unit tests under TSan"
ctest --test-dir "$tsan" --output-on-failure -j"$(nproc)"
stage "integration tests under TSan"
integration "$tsan"
unset TSAN_OPTIONS
sanitizer_gate "$reports/tsan" "TSan"

stage "ARM build ($arm: arm-linux-gnueabi, ARMv5TE)"
toolchain=$PWD/cmake/arm-linux-gnueabi.cmake
gtest_root=$(abs "$arm")/googletest-root
if [ ! -f "$gtest_root/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$arm/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_root" >/dev/null
  cmake --build "$arm/googletest" -j"$(nproc)" >/dev/null
  cmake --install "$arm/googletest" >/dev/null
fi
RTU_BUILD=$arm bash scripts/build.sh -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$gtest_root" -DRTU_BENCH=OFF
arm-linux-gnueabi-readelf -A "$arm/bin/rtud" | grep -E 'Tag_CPU_arch:|Tag_FP_arch|Tag_ABI_VFP_args' || true
# The firmware as it goes on the board: no simulated board in it.
cmake -S . -B "$arm-board" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DRTU_WERROR=ON -DRTU_SIM_BOARD=OFF -DRTU_TESTS=OFF -DRTU_BENCH=OFF >/dev/null
cmake --build "$arm-board" -j"$(nproc)" --target rtud
stage "ARM unit tests under qemu-arm-static"
ctest --test-dir "$arm" --output-on-failure -j"$(nproc)"

stage "fuzz targets ($FUZZ_SECONDS s each)"
bash fuzz/run "$FUZZ_SECONDS"

echo "== all tests passed in $((SECONDS - started)) s"
