#!/usr/bin/env bash
#   scripts/test-package.sh          the PC package, installed and purged on this machine
#   scripts/test-package.sh arm64    the board package: built, lintian, its architecture and that
#                                    every dependency is an arm64 library package
# The PC package as an administrator meets it: builds it (scripts/package.sh), lintian finds no
# error, `dpkg -i` installs it on this machine (systemd need not run: the scripts cope), the
# installed app_visicam runs as the package's user on the simulated board until its viewer answers
# with the package's version, and `dpkg --purge` leaves no file, user or group behind. Needs root
# and a machine without the package; CI runs it after scripts/test.sh (whose build it packs).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
fail() { echo "FAIL: $*"; exit 1; }

if [ "${1:-}" = arm64 ]; then
  package=$(scripts/package.sh arm64 | tail -1)
  echo "package: $package ($(du -k "$package" | cut -f1) KiB)"
  lintian --fail-on error --suppress-tags no-manual-page "$package" 2>&1 | grep -v 'running with root' || true
  lintian --fail-on error "$package" >/dev/null 2>&1 || fail "lintian reports errors"
  [ "$(dpkg-deb -f "$package" Architecture)" = arm64 ] || fail "the package's architecture is not arm64"
  depends=$(dpkg-deb -f "$package" Depends)
  echo "Depends: $depends"
  extra=${VISICAM_ARM64_EXTRA:-/opt/visicam-arm64}
  # The arm64 packages here, by name and by what they provide, and the unpacked ones.
  arm64_names=$( (dpkg-query -W -f='${binary:Package} ${Provides}\n' | awk '$1 ~ /:arm64$/' |
                  sed -E 's/:arm64//; s/\([^)]*\)//g; s/,/ /g' | tr ' ' '\n'; ls "$extra/control") | sort -u)
  for dependency in $(tr ',' '\n' <<<"$depends" | sed -E 's/^ *([^ ]+).*/\1/'); do
    [ "$dependency" = adduser ] && continue
    grep -qxF "$dependency" <<<"$arm64_names" || fail "the dependency $dependency is no arm64 package here"
  done
  grep -q libwebsockets <<<"$depends" || fail "no dependency on the arm64 libwebsockets"
  echo "ok: $package is an arm64 package depending on arm64 libraries"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "test-package.sh: needs root (it installs the package)"; exit 1; }
if dpkg-query -W -f='${Status}' visicam 2>/dev/null | grep -q installed; then
  echo "test-package.sh: visicam is installed on this machine already; not touching it"
  exit 1
fi

package=$(scripts/package.sh 2>/dev/null | tail -1)
version=$(dpkg-deb -f "$package" Version)
echo "package: $package ($(du -k "$package" | cut -f1) KiB)"
lintian --fail-on error --suppress-tags no-manual-page "$package" 2>&1 | grep -v 'running with root' || true
lintian --fail-on error "$package" >/dev/null 2>&1 || { echo "FAIL: lintian reports errors"; exit 1; }

work=$(mktemp -d)
app_pid=""
cleanup() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
  rm -rf "$work"
  # Never leave the package behind, whatever failed.
  dpkg --purge visicam >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Everything outside the package database and logs, before and after: the same names.
snapshot() {
  find /etc /usr /opt /var/lib -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/ucf \
    -o -path /var/lib/systemd/deb-systemd-helper-enabled -o -path /var/lib/systemd/deb-systemd-helper-masked \) \
    -prune -o -print 2>/dev/null | LC_ALL=C sort
  getent passwd | cut -d: -f1 | sed 's/^/user /'
  getent group | cut -d: -f1 | sed 's/^/group /'
}
snapshot > "$work/before"

started=$(date +%s.%N)
dpkg -i "$package" >/dev/null
installed=$(date +%s.%N)

id visicam >/dev/null 2>&1 || fail "no user visicam"
for group in video tessel; do
  id -nG visicam | tr ' ' '\n' | grep -qx "$group" || fail "visicam is not in the group $group"
done
[ "$(stat -c '%a %U' /etc/default/app_visicam)" = "600 root" ] || fail "/etc/default/app_visicam is not 0600 root"
[ "$(stat -c '%U' /var/lib/visicam)" = visicam ] || fail "/var/lib/visicam does not belong to visicam"
[ -L /etc/systemd/system/multi-user.target.wants/tessel_daemon.service ] || fail "tessel_daemon is not enabled"

# The installed program, as the package's user, on the simulated board with the reference
# detector's model directory as the installed model tool writes it.
run=$work/run
mkdir -p "$run"
/usr/bin/visicam_model --onnx "$top/build/models/reference_detector.onnx" --out "$run/visicam" >/dev/null ||
  fail "the installed visicam_model could not write a model directory"
cmp -s "$run/visicam/deploy.so" /usr/lib/visicam/libvisicam_operator_library.so ||
  fail "the installed visicam_model did not pack the installed operator library"
chown -R visicam:visicam "$run"
chmod 0755 "$work"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkfifo "$work/stdin"
(cd "$run" && exec setpriv --reuid=visicam --regid=visicam --init-groups env VISICAM_SIM=1 YOLOX_WS_PORT="$port" TESSEL_SOCKET="$run/tessel.sock" \
  /usr/bin/app_visicam <"$work/stdin" >"$work/app.out" 2>&1) &
app_pid=$!
exec 3>"$work/stdin"  # held open: end of input would be ENTER
served=""
for _ in $(seq 1 150); do
  if stats=$(curl -sf "http://127.0.0.1:$port/api/stats") && curl -sf "http://127.0.0.1:$port/" >/dev/null; then
    served=$(date +%s.%N)
    break
  fi
  sleep 0.1
done
[ -n "$served" ] || { cat "$work/app.out"; fail "the installed app_visicam's viewer did not answer"; }
reported=$(/usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])' <<<"$stats")
[ "$reported" = "$version" ] || fail "/api/stats reports version $reported, the package is $version"
kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
exec 3>&-
[ "$status" -eq 0 ] || { cat "$work/app.out"; fail "app_visicam ended with status $status after SIGTERM"; }
/usr/bin/python3 -c 'import sys; a, b, c = map(float, sys.argv[1:])
print(f"dpkg -i took {b - a:.1f} s; the viewer answered {c - a:.1f} s after dpkg -i started")' \
  "$started" "$installed" "$served"

dpkg --purge visicam >/dev/null
snapshot > "$work/after"
if ! diff "$work/before" "$work/after" >"$work/left"; then
  cat "$work/left"
  fail "the purge left these behind (< gone, > new)"
fi
echo "ok: $package installed, served its viewer as visicam, and purged without a trace"
