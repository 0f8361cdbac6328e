#!/usr/bin/env bash
# The unit tests under AddressSanitizer+UndefinedBehaviorSanitizer, and the concurrent pieces
# (label "concurrent", in-process: see tests/CMakeLists.txt) under ThreadSanitizer. Expects
# scripts/install-deps.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp"

# Runs every test program that has a test ctest selects with the given arguments, once, all its
# tests in one process, two programs at a time, those with the most tests first. A sanitizer's
# runtime takes up to a second to start, which was most of each test's time with one process a
# test. A program's output is shown when it fails; every program runs even if one fails.
run_programs() {
  local build=$1
  shift
  ctest --test-dir "$build" --show-only=json-v1 -E "_NOT_BUILT$" "$@" > "$build/selected_tests.json"
  python3 - "$build/selected_tests.json" > "$build/selected_programs.txt" <<'PY'
import collections, json, sys
tests = json.load(open(sys.argv[1]))["tests"]
count = collections.Counter(t["command"][0] for t in tests)
for program, _ in count.most_common():  # the programs with the most tests first
    print(program)
PY
  [ -s "$build/selected_programs.txt" ] || { echo "FAIL: no test program selected in $build"; return 1; }
  # shellcheck disable=SC2016
  xargs -P2 -I{} bash -c '
    start=$SECONDS
    log=$(timeout 900 "$1" --gtest_brief=1 2>&1) && status=0 || status=$?
    if [ $status = 0 ]; then
      printf "ok: %s (%d s): %s\n" "${1##*/}" $((SECONDS - start)) "$(grep -m1 "PASSED" <<<"$log")"
    else
      printf "FAILED (%s): %s (%d s)\n%s\n" "$status" "${1##*/}" $((SECONDS - start)) "$log"
      exit 1
    fi' _ {} < "$build/selected_programs.txt"
}

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISICAM_SANITIZE=address -DVISICAM_BENCH=OFF >/dev/null
# Only what runs is built: a test program left unbuilt shows up in ctest as "<name>_NOT_BUILT".
cmake --build build-asan -j2 --target visicam_unit_tests
run_programs build-asan -LE "program|packaging"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISICAM_SANITIZE=thread -DVISICAM_BENCH=OFF >/dev/null
cmake --build build-tsan -j2 --target visicam_concurrent_tests
run_programs build-tsan -L concurrent -LE program
echo "All sanitizer tests passed."
