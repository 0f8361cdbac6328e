#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the board image: exactly the three
# programs, the viewer page and the daemon's unit; the unit as systemd-analyze verify reads it,
# with no complaint at all; and the properties the board relies on.
set -euo pipefail
build=$1
image=$(mktemp -d)
trap 'rm -rf "$image"' EXIT

cmake --install "$build" --prefix "$image" >/dev/null

expected="bin/app_visicam
bin/app_visicam_local
bin/tessel_daemon
lib/systemd/system/tessel_daemon.service
share/visicam/viewer/index.html"
actual=$(cd "$image" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "FAIL: installed files differ from the board image:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

unit=$image/lib/systemd/system/tessel_daemon.service
for line in "ExecStart=$image/bin/tessel_daemon" "ExecStartPre=-/bin/rm -f /run/tessel.sock" \
            "Restart=on-failure" "DeviceAllow=/dev/tarvoai0 rw" "WantedBy=multi-user.target"; do
  grep -qxF "$line" "$unit" || { echo "FAIL: the unit lacks \"$line\""; exit 1; }
done
# A private /dev would hide the accelerator from the daemon.
if grep -qE '^PrivateDevices=(yes|true|1)' "$unit"; then
  echo "FAIL: PrivateDevices hides /dev/tarvoai0"
  exit 1
fi

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
if ! systemd-analyze --version >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze cannot run in this environment"
  exit 77
fi
if ! report=$(systemd-analyze verify "$unit" 2>&1) || [ -n "$report" ]; then
  echo "FAIL: systemd-analyze verify does not accept the unit:"
  echo "$report"
  exit 1
fi
echo "ok: board image laid out and the unit verified"
