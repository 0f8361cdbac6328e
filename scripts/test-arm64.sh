#!/usr/bin/env bash
# The board's code paths on 64-bit ARM: cross-builds the whole project (stand-ins, programs, tests
# and benchmarks) without a warning, then runs the unit tests of image conversion (NEON),
# post-processing (vector kernels), the arbitration daemon and its client (the daemon itself runs
# emulated too) and the pre-processing runtime on the simulated board under qemu's user-mode
# emulation. The conversion test that compares every (Y, U, V) triple with the scalar rule must
# run on the NEON path. Needs `VISICAM_CROSS=1 scripts/install-deps.sh` first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-arm64
tests=(image_tests postproc_test arbiter_unit_tests arbiter_daemon_tests arbiter_campaign_test
       arbiter_client_tests preruntime_tests simaccel_tests platform_tests)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
# Compiler warnings fail the step: the board build must be as clean as the host build.
cmake --build "$build" -j2 | tee "$build/build.log"
if grep -q 'warning:' "$build/build.log"; then
  echo "FAIL: the arm64 build has warnings"
  exit 1
fi

# The emulator command of the toolchain file: the multiarch loader and the arm64 library folders.
extra=${VISICAM_ARM64_EXTRA:-/opt/visicam-arm64}
emulate=("$(command -v qemu-aarch64-static || command -v qemu-aarch64)" -L /
         -E "LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu:$extra/usr/lib/aarch64-linux-gnu:$extra/usr/lib")

# The exhaustive conversion check, on its own so that its NEON instance is seen to run.
exhaustive='Paths/FastPath.EveryYuvTripleMatchesTheScalarRule/neon'
out=$("${emulate[@]}" "$build/bin/image_tests" --gtest_filter="$exhaustive")
echo "$out" | tail -3
grep -q '\[  PASSED  \] 1 test' <<<"$out" || { echo "FAIL: $exhaustive did not run and pass"; exit 1; }

for t in "${tests[@]}"; do
  echo "== $t (aarch64, emulated)"
  filter=()
  [ "$t" != image_tests ] || filter=(--gtest_filter="-$exhaustive")
  (cd "$build" && timeout 600 "${emulate[@]}" "bin/$t" --gtest_brief=1 "${filter[@]}")
done
echo "All arm64 tests passed."
