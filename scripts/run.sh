#!/usr/bin/env bash
# Builds visicam and runs the streaming application with the arbitration daemon on the simulated
# board (a synthetic scene camera). Open the printed address in a browser; ENTER or Ctrl-C stops.
#
# Options (environment): YOLOX_WS_PORT (default 8081), VISICAM_SIM_CAMERAS (default "scene").
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target app_visicam tessel_daemon reference_model

work=$top/run
mkdir -p "$work"
rm -rf "$work/visicam"
cp -r build/models/visicam "$work/visicam"
cd "$work"

export VISICAM_SIM=1
export TESSEL_SOCKET=$work/tessel.sock
port=${YOLOX_WS_PORT:-8081}
export YOLOX_WS_PORT=$port

rm -f "$TESSEL_SOCKET" keys
mkfifo keys
setsid "$top/build/bin/tessel_daemon" 2>daemon.log &
daemon=$!
for _ in $(seq 50); do [ -S "$TESSEL_SOCKET" ] && break; sleep 0.1; done

# The application reads its stop key from a pipe that this script owns, so that both ENTER and
# Ctrl-C end it the same clean way.
setsid "$top/build/bin/app_visicam" <keys >app.out 2>&1 &
app=$!
exec 3>keys

stop() {
    echo >&3 || true
    wait "$app" 2>/dev/null || true
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    rm -f keys
    echo "Stopped. Output: $work/app.out, logs: $work/logs/, daemon: $work/daemon.log"
}
trap 'stop; exit 0' INT TERM

echo
echo "visicam is running on the simulated board."
echo "  Viewer:    http://localhost:$port/"
echo "  WebSocket: ws://localhost:$port (protocols: mjpeg, json)"
echo "Press ENTER to stop."
while kill -0 "$app" 2>/dev/null; do
    read -r -t 1 _ && break
    [ $? -gt 128 ] || sleep 1   # no terminal on standard input: run until Ctrl-C
done
stop
