#!/usr/bin/env bash
# A soak run on the simulated board: the daemon and two applications for MINUTES (default 30)
# under random viewers and a daemon that crashes every 2 minutes; prints a report and exits 0 when
# every goal holds (see scripts/soak.py). Expects scripts/install-deps.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target app_visicam tessel_daemon reference_model >/dev/null
exec /usr/bin/python3 scripts/soak.py "$minutes" build
