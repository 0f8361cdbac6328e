#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the board image: exactly the three
# programs, the model tool with its operator library, the viewer page, the README, the units, the
# per-camera start wrapper, the settings files' check, the sysusers.d and tmpfiles.d files; every
# unit as systemd-analyze verify reads it, with no complaint at all; the user and groups
# systemd-sysusers makes from the image; and the properties the board relies on, least privilege
# among them.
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
lib/sysusers.d/visicam.conf
lib/tmpfiles.d/tessel.conf
lib/udev/rules.d/60-tessel.rules
lib/visicam/app_visicam-instance
lib/visicam/app_visicam-settings-check
lib/visicam/libvisicam_operator_library.so
share/visicam/README.md
share/visicam/cam0.yaml.example
share/visicam/viewer/index.html"
actual=$(cd "$image" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "FAIL: installed files differ from the board image:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

# Each line exactly once in the unit.
require_lines() {
  local unit_file=$1
  shift
  for line in "$@"; do
    [ "$(grep -cxF -- "$line" "$unit_file")" = 1 ] ||
      { echo "FAIL: $(basename "$unit_file") lacks \"$line\" (or has it twice)"; exit 1; }
  done
}
socket_in_runtime_dir="Environment=TESSEL_SOCKET=/run/tessel/tessel.sock"

unit=$image/lib/systemd/system/tessel_daemon.service
# The socket in a runtime directory of the daemon's own, reachable by group tessel.
require_lines "$unit" "ExecStart=$image/bin/tessel_daemon" "Restart=on-failure" "DeviceAllow=/dev/tarvoai0 rw" \
  "WantedBy=multi-user.target" "Group=tessel" "RuntimeDirectory=tessel" "RuntimeDirectoryMode=0750" \
  "$socket_in_runtime_dir" "Environment=TESSEL_SOCKET_GROUP=tessel" "CapabilityBoundingSet=" \
  "NoNewPrivileges=yes" "ProtectSystem=strict"
if grep -qE '^ReadWritePaths=' "$unit"; then
  echo "FAIL: the daemon may write outside its runtime directory"
  exit 1
fi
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
  # Least privilege: user visicam without capabilities, only the devices it opens, the system
  # calls of a service, files for itself, and the address families its settings use.
  require_lines "$unit_file" "User=visicam" "Group=visicam" "CapabilityBoundingSet=" "AmbientCapabilities=" \
    "NoNewPrivileges=yes" "DevicePolicy=closed" "DeviceAllow=/dev/tarvoai0 rw" "DeviceAllow=char-video4linux rw" \
    "SystemCallFilter=@system-service" "UMask=0077" "ProtectSystem=strict" "$socket_in_runtime_dir" \
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"
  devices=$(grep -E '^DeviceAllow=' "$unit_file" | LC_ALL=C sort | tr '\n' ' ')
  display=""
  [ "$unit_file" = "$local_unit" ] && display="DeviceAllow=char-drm rw "
  expected_devices="DeviceAllow=/dev/tarvoai0 rw ${display}DeviceAllow=char-video4linux rw "
  [ "$devices" = "$expected_devices" ] ||
    { echo "FAIL: $(basename "$unit_file") lets through \"$devices\""; exit 1; }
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
# Camera N's configuration file is /etc/visicam/camN.yaml when it exists and the settings name none.
mkdir "$fake_bin/etc"
sed -e "s|$image/bin/app_visicam|$fake_bin/show_config|" -e "s|/etc/visicam/|$fake_bin/etc/|g" "$wrapper" > "$fake_bin/config_wrapper"
printf '#!/bin/sh\necho "${VISICAM_CONFIG:-none}"\n' > "$fake_bin/show_config"
chmod +x "$fake_bin/show_config"
got=$(cd "$fake_bin" && env -u VISICAM_CONFIG sh ./config_wrapper 3)
[ "$got" = none ] || { echo "FAIL: camera 3 without a configuration file got \"$got\""; exit 1; }
touch "$fake_bin/etc/cam3.yaml"
got=$(cd "$fake_bin" && env -u VISICAM_CONFIG sh ./config_wrapper 3)
[ "$got" = "$fake_bin/etc/cam3.yaml" ] || { echo "FAIL: camera 3 started with configuration \"$got\""; exit 1; }
got=$(cd "$fake_bin" && VISICAM_CONFIG=/elsewhere.yaml sh ./config_wrapper 3)
[ "$got" = /elsewhere.yaml ] || { echo "FAIL: the settings' VISICAM_CONFIG was replaced by \"$got\""; exit 1; }
# As the unit runs it: user visicam (here nobody) in a state directory of its own, linking the model.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  state=$(mktemp -d)
  trap 'rm -rf "$image" "$fake_bin" "$state"' EXIT
  chmod 0755 "$image" "$fake_bin"
  chown nobody "$state"
  got=$(cd "$state" && env -u YOLOX_WS_PORT -u VISICAM_NAME setpriv --reuid=nobody --regid=nogroup --clear-groups \
        --bounding-set=-all --no-new-privs sh "$fake_bin/wrapper" 1)
  [ "$got" = "1 8082 cam1" ] || { echo "FAIL: instance 1 started as \"$got\" as an unprivileged user"; exit 1; }
  [ "$(readlink "$state/visicam")" = "$image/share/visicam/visicam" ] ||
    { echo "FAIL: the wrapper did not link the model directory as an unprivileged user"; exit 1; }
fi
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
# The settings files' check: one warning for a file others may read, none for mode 0600 or a
# missing file, and never a failure.
check=$image/lib/visicam/app_visicam-settings-check
touch "$fake_bin/open" "$fake_bin/closed"
chmod 0640 "$fake_bin/open"
chmod 0600 "$fake_bin/closed"
warnings=$("$check" "$fake_bin/open" "$fake_bin/closed" "$fake_bin/missing" 2>&1) ||
  { echo "FAIL: the settings check failed"; exit 1; }
[ "$warnings" = "warning: $fake_bin/open has mode 640; it may hold passwords: chmod 600 $fake_bin/open" ] ||
  { echo "FAIL: the settings check said \"$warnings\""; exit 1; }
grep -qxF "\"$check\" /etc/default/app_visicam \"/etc/default/app_visicam-\$1\"" "$wrapper" ||
  { echo "FAIL: the wrapper does not check the settings files"; exit 1; }
require_lines "$local_unit" "ExecStartPre=$check /etc/default/app_visicam_local"
require_lines "$app_unit" 'ExecReload=/bin/kill -HUP $MAINPID'
require_lines "$local_unit" 'ExecReload=/bin/kill -HUP $MAINPID'
grep -qF '[ -f /etc/visicam/local.yaml ]; then export VISICAM_CONFIG=/etc/visicam/local.yaml; fi; exec ' "$local_unit" ||
  { echo "FAIL: app_visicam_local.service does not read /etc/visicam/local.yaml"; exit 1; }

# The user and groups, made by systemd-sysusers from the image into a scratch root: visicam in
# video and tessel; the link to the daemon's socket, made by systemd-tmpfiles.
root=$(mktemp -d)
trap 'rm -rf "$image" "$fake_bin" "$root" "${state:-}"' EXIT
mkdir -p "$root/etc"
systemd-sysusers --root="$root" "$image/lib/sysusers.d/visicam.conf" >/dev/null 2>&1 ||
  { echo "FAIL: systemd-sysusers does not accept visicam.conf"; exit 1; }
grep -qE '^visicam:x:[0-9]+:[0-9]+:.*:/usr/sbin/nologin$' "$root/etc/passwd" ||
  { echo "FAIL: no system user visicam:"; cat "$root/etc/passwd"; exit 1; }
for group in video tessel; do
  grep -qE "^$group:x:[0-9]+:(.*,)?visicam(,.*)?$" "$root/etc/group" ||
    { echo "FAIL: visicam is not in group $group:"; cat "$root/etc/group"; exit 1; }
done
systemd-tmpfiles --root="$root" --create "$image/lib/tmpfiles.d/tessel.conf" >/dev/null 2>&1 ||
  { echo "FAIL: systemd-tmpfiles does not accept tessel.conf"; exit 1; }
[ "$(readlink "$root/run/tessel.sock")" = /run/tessel/tessel.sock ] ||
  { echo "FAIL: /run/tessel.sock does not link to the daemon's socket"; exit 1; }
# The accelerator's node for group tessel.
grep -qxF 'KERNEL=="tarvoai[0-9]*", GROUP="tessel", MODE="0660"' "$image/lib/udev/rules.d/60-tessel.rules" ||
  { echo "FAIL: no udev rule gives the accelerator's node to group tessel"; exit 1; }
echo "ok: board image laid out and the units verified"
