#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the board image: exactly the three
# programs, the model tool with its operator library, the viewer page, the README, the units and
# the per-camera start wrapper; every unit as
# systemd-analyze verify reads it, with no complaint at all; and the properties the board relies
# on.
set -euo pipefail
build=$1
image=$(mktemp -d)
trap 'rm -rf "$image"' EXIT

cmake --install "$build" --prefix "$image" >/dev/null

expected="bin/app_visicam
bin/app_visicam_local
bin/tessel_daemon
bin/visicam_model
lib/systemd/system/app_visicam@.service
lib/systemd/system/app_visicam_local.service
lib/systemd/system/tessel_daemon.service
lib/visicam/app_visicam-instance
lib/visicam/libvisicam_operator_library.so
share/visicam/README.md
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
units=$image/lib/systemd/system
app_unit=$units/app_visicam@.service
local_unit=$units/app_visicam_local.service
for unit_file in "$app_unit" "$local_unit"; do
  for line in "Type=notify" "Wants=tessel_daemon.service" "After=tessel_daemon.service" "Restart=on-failure" \
              "KillSignal=SIGTERM"; do
    grep -qF "$line" "$unit_file" || { echo "FAIL: $(basename "$unit_file") lacks \"$line\""; exit 1; }
  done
  grep -qE '^WatchdogSec=[1-9]' "$unit_file" || { echo "FAIL: $(basename "$unit_file") has no watchdog"; exit 1; }
done
grep -qxF "ExecStart=$image/lib/visicam/app_visicam-instance %i" "$app_unit" ||
  { echo "FAIL: app_visicam@.service does not start through its wrapper"; exit 1; }

# The wrapper: camera N gets port 8081 + N and name camN; an instance that is not a number is refused.
wrapper=$image/lib/visicam/app_visicam-instance
fake_bin=$(mktemp -d)
trap 'rm -rf "$image" "$fake_bin"' EXIT
sed "s|$image/bin/app_visicam|$fake_bin/show|" "$wrapper" > "$fake_bin/wrapper"
printf '#!/bin/sh\necho "$USE_CAM_INDEX $YOLOX_WS_PORT $VISICAM_NAME"\n' > "$fake_bin/show"
chmod +x "$fake_bin/wrapper" "$fake_bin/show"
got=$(cd "$fake_bin" && env -u YOLOX_WS_PORT -u VISICAM_NAME sh ./wrapper 02)
[ "$got" = "2 8083 cam2" ] || { echo "FAIL: instance 02 started as \"$got\""; exit 1; }
for bad in "" "x" "1;reboot" "../0" "1234"; do
  if (cd "$fake_bin" && sh ./wrapper "$bad" >/dev/null 2>&1); then
    echo "FAIL: the wrapper accepted the instance \"$bad\""
    exit 1
  fi
done

for unit_file in "$unit" "$app_unit" "$local_unit"; do
  if ! report=$(systemd-analyze verify "$unit_file" 2>&1) || [ -n "$report" ]; then
    echo "FAIL: systemd-analyze verify does not accept $(basename "$unit_file"):"
    echo "$report"
    exit 1
  fi
done
echo "ok: board image laid out and the units verified"
