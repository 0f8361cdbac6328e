#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2
# Three at a time on two cores: many tests spend most of their time waiting for the programs
# they start (a stalled camera, a restarting daemon), which left a core idle half of the run.
ctest --test-dir build --output-on-failure -j3 --timeout 300
