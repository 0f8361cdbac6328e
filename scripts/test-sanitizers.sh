#!/usr/bin/env bash
# The unit tests under AddressSanitizer+UndefinedBehaviorSanitizer, and the concurrent pieces
# (label "concurrent", in-process: see tests/CMakeLists.txt) under ThreadSanitizer. Expects
# scripts/install-deps.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISICAM_SANITIZE=address -DVISICAM_BENCH=OFF >/dev/null
# Only what runs is built: a test program left unbuilt shows up in ctest as "<name>_NOT_BUILT".
cmake --build build-asan -j2 --target visicam_unit_tests
ctest --test-dir build-asan --output-on-failure -j2 --timeout 300 -LE "program|packaging" -E "_NOT_BUILT$"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISICAM_SANITIZE=thread -DVISICAM_BENCH=OFF >/dev/null
cmake --build build-tsan -j2 --target visicam_concurrent_tests
ctest --test-dir build-tsan --output-on-failure -j2 --timeout 300 -L concurrent -LE program -E "_NOT_BUILT$"
