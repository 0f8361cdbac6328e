#!/usr/bin/env bash
# The board's code paths on 64-bit ARM: cross-builds the unit tests of image conversion (NEON),
# post-processing (vector kernels), the arbitration daemon's region bookkeeping and the
# pre-processing runtime on the simulated board, and runs them under qemu's user-mode emulation.
# The conversion test that compares every (Y, U, V) triple with the scalar rule must run on the
# NEON path. Needs `VISICAM_CROSS=1 scripts/install-deps.sh` first.
#
# The daemon and client tests that start the real daemon are left out: a program started from an
# emulated test would need the kernel's binfmt_misc registration of qemu, which containers lack.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-arm64
tests=(image_tests postproc_test arbiter_unit_tests preruntime_tests)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVISICAM_BENCH=OFF >/dev/null
# Compiler warnings fail the step: the board build must be as clean as the host build.
cmake --build "$build" -j2 --target "${tests[@]}" | tee "$build/build.log"
if grep -q 'warning:' "$build/build.log"; then
  echo "FAIL: the arm64 build has warnings"
  exit 1
fi

qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64)
extra=${VISICAM_ARM64_EXTRA:-/opt/visicam-arm64}
# OpenCV's thread pool deadlocks under user-mode emulation; see cmake/qemu/opencv_serial.cpp.
serial=$PWD/$build/libopencv_serial.so
aarch64-linux-gnu-g++ -std=c++20 -Wall -Wextra -O1 -shared -fPIC -o "$serial" cmake/qemu/opencv_serial.cpp \
  -isystem /usr/include/opencv4 -isystem /usr/include/aarch64-linux-gnu/opencv4 /usr/lib/aarch64-linux-gnu/libopencv_core.so.406
emulate=("$qemu" -L /usr/aarch64-linux-gnu -E LD_PRELOAD="$serial"
         -E "LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu:$extra/usr/lib/aarch64-linux-gnu:$extra/usr/lib")

# The exhaustive conversion check, on its own so that its NEON instance is seen to run.
exhaustive='Paths/FastPath.EveryYuvTripleMatchesTheScalarRule/neon'
out=$("${emulate[@]}" "$build/bin/image_tests" --gtest_filter="$exhaustive")
echo "$out" | tail -3
grep -q '\[  PASSED  \] 1 test' <<<"$out" || { echo "FAIL: $exhaustive did not run and pass"; exit 1; }

# Pre-processing runs whose program executes on the simulated accelerator's worker thread never
# complete under emulation (they pass natively); the loading, address, window and message tests
# of the runtime still run here.
declare -A skip=(
  [preruntime_tests]='PreRunTest.*:Cases/PreMessages.*/StartFails:Cases/PreMessages.*/StatusFails:Cases/PreMessages.*/ModelWindowFails:Cases/PreMessages.*/AssignFails:Cases/PreMessages.*/ReadFails'
)
for t in "${tests[@]}"; do
  echo "== $t (aarch64, emulated)"
  filter=${skip[$t]:+--gtest_filter=-${skip[$t]}}
  (cd "$build" && timeout 600 "${emulate[@]}" "bin/$t" --gtest_brief=1 $filter)
done
echo "All arm64 tests passed."
