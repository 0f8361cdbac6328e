#!/usr/bin/env bash
# The board's code paths on 64-bit ARM: cross-builds the programs and the tests below (with the
# stand-ins they use) without a warning, then runs under qemu's user-mode emulation the tests of image
# conversion (NEON), post-processing (vector kernels), the arbitration daemon and its client, the
# pre-processing runtime and the simulated board, and the streaming application end to end. The
# programs these tests start (daemon, application) run emulated too. The conversion test that
# compares every (Y, U, V) triple with the scalar rule must run on the NEON path.
# Needs `VISICAM_CROSS=1 scripts/install-deps.sh` first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-arm64
# Longest first, so that the two running at a time finish close together.
tests=(arbiter_daemon_tests app_end_to_end_tests app_startup_tests arbiter_client_tests
       arbiter_campaign_test image_tests postproc_test preruntime_tests simaccel_tests
       platform_tests arbiter_unit_tests)
# The glyph cache is plain C++ with no code of its own for any processor; its tests draw every
# case with OpenCV's putText as well, which took four minutes under emulation. They run natively
# and under the sanitizers.
not_emulated='Faces/StampedText.*'

# Configured as scripts/test-board-build.sh configures the board build, so that the two share
# the compiled objects of the code they have in common through the compiler cache.
source scripts/compiler-cache.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler_cache[@]}" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
# Compiler warnings fail the step: the board build must be as clean as the host build.
# The programs that go to the board and the tests run here; the rest of the tree is built for the
# host only, which keeps CI within its time.
cmake --build "$build" -j2 --target app_visicam app_visicam_local tessel_daemon "${tests[@]}" | tee "$build/build.log"
if grep -q 'warning:' "$build/build.log"; then
  echo "FAIL: the arm64 build has warnings"
  exit 1
fi

# The emulator command the build chose (cmake/aarch64-linux-gnu.cmake), one word a line; each
# emulated test program gets at most 15 minutes.
export EMULATOR_WORDS=$PWD/$build/tests/generated/program_emulator.txt
[ -n "$(head -c1 "$EMULATOR_WORDS")" ] || { echo "FAIL: no qemu-aarch64 for the emulated tests"; exit 1; }
emulated() {
  local emulator
  mapfile -t emulator < "$EMULATOR_WORDS"
  timeout 900 "${emulator[@]}" "$@"
}

# The exhaustive conversion check, on its own so that its NEON instance is seen to run.
export EXHAUSTIVE='Paths/FastPath.EveryYuvTripleMatchesTheScalarRule/neon'
out=$(emulated "$build/bin/image_tests" --gtest_filter="$EXHAUSTIVE")
echo "$out" | tail -3
grep -q '\[  PASSED  \] 1 test' <<<"$out" || { echo "FAIL: $EXHAUSTIVE did not run and pass"; exit 1; }

# Two test programs at a time (the daemon and application tests mostly wait); each one's output
# is shown whole when it ends, and every program runs even if one fails.
run_one() {
  local t=$1 filter=() log status=0
  [ "$t" != image_tests ] || filter=(--gtest_filter="-$EXHAUSTIVE:$NOT_EMULATED")
  log=$(cd "$BUILD" && emulated "bin/$t" --gtest_brief=1 "${filter[@]}" 2>&1) || status=$?
  printf '== %s (aarch64, emulated): %s\n%s\n' "$t" "$([ $status = 0 ] && echo passed || echo "FAILED ($status)")" "$log"
  return $status
}
export -f emulated run_one
export BUILD=$build NOT_EMULATED=$not_emulated
if ! printf '%s\n' "${tests[@]}" | xargs -P2 -I{} bash -c 'run_one "$1"' _ {}; then
  echo "FAIL: arm64 tests failed (see above)"
  exit 1
fi
echo "All arm64 tests passed."
