#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with. Quiet and quick when
# everything is already there. VISICAM_CROSS=1 adds the arm64 cross toolchain and libraries.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libopencv-dev libwebsockets-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libdlpack-dev
  libwayland-dev libegl-dev libgles-dev wayland-protocols
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-onnx python3-numpy python3-websockets
  libmosquitto-dev mosquitto mosquitto-clients
  weston libgl1-mesa-dri libegl-mesa0
  chromium
  systemd clang-format ccache
  libsystemd-dev
  prometheus
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
  libgstrtspserver-1.0-dev libsoup-3.0-dev
  libglib2.0-dev libcrypt-dev libssl-dev apache2-utils openssl
  libonnx-dev libprotobuf-dev python3-opencv lintian
  libdlib-dev libsqlite3-dev libyaml-cpp-dev libjpeg-dev
  ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ "${VISICAM_CROSS:-0}" = 1 ] || exit 0

# --- Cross build for the board (arm64) and its emulated test run ---------------------------------
# The arm64 libraries come from Debian's multiarch packages, which must carry the same version as
# their host twins (apt upgrades a host package where the arm64 one is newer). OpenCV's image
# codecs and video input depend on GDAL, whose arm64 package cannot sit beside the host's (it is
# not Multi-Arch: same), libwebsockets-dev differs between architectures in one header and the
# ONNX library's and yaml-cpp's development packages ship files at the same paths for both; those
# few packages are unpacked into a folder of their own, which the toolchain file and
# scripts/test-arm64.sh search as well (its pkg-config files are moved there too).
arm64_extra=${VISICAM_ARM64_EXTRA:-/opt/visicam-arm64}
arm64_dev=(
  libopencv-core-dev libopencv-imgproc-dev libopencv-dnn-dev
  libspdlog-dev libfmt-dev libwayland-dev libegl-dev libgles-dev libpng-dev libmosquitto-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev
  libdlib-dev libblas-dev liblapack-dev libsqlite3-dev libopencv-video-dev
  libglib2.0-dev libssl-dev libcrypt-dev libjpeg62-turbo-dev
)
arm64_unpacked=(
  libopencv-imgcodecs406 libopencv-videoio406
  libgdal32 gdal-plugins libarmadillo11 libhdf4-0-alt libogdi4.1
  libwebsockets-dev libwebsockets17
  libonnx-dev libonnx1 libonnxifi libprotobuf-dev libprotobuf32 libprotobuf-lite32
  libyaml-cpp-dev libyaml-cpp0.7
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

cross_missing=()
installed g++-aarch64-linux-gnu || cross_missing+=(g++-aarch64-linux-gnu)
installed qemu-user-static || installed qemu-user || cross_missing+=(qemu-user-static)
for p in "${arm64_dev[@]}"; do installed "$p:arm64" || cross_missing+=("$p:arm64"); done
# The folder is complete when it holds exactly the packages listed now.
marker=$arm64_extra/.unpacked
[ "$(cat "$marker" 2>/dev/null)" = "${arm64_unpacked[*]}" ] || cross_missing+=("$arm64_extra")
((${#cross_missing[@]})) || exit 0

echo "Installing for the arm64 cross build: ${cross_missing[*]}"
dpkg --print-foreign-architectures | grep -qx arm64 || $sudo dpkg --add-architecture arm64
$sudo apt-get update -qq
host_tools=()
for p in "${cross_missing[@]}"; do [[ $p == *:arm64 || $p == /* ]] || host_tools+=("$p"); done
((${#host_tools[@]} == 0)) || $sudo apt-get install -y -qq "${host_tools[@]}" >/dev/null

# What apt would install for all of them together, less the unpacked ones: every package of that
# closure can live beside its host twin, and --no-remove makes sure nothing of the host goes.
arm64_request=()
for p in "${arm64_dev[@]}" "${arm64_unpacked[@]}"; do arm64_request+=("$p:arm64"); done
mapfile -t arm64_closure < <(
  apt-get install -s --no-install-recommends "${arm64_request[@]}" 2>/dev/null |
    awk '$1 == "Inst" && $2 ~ /:arm64$/ { print $2 }' |
    grep -vxF -f <(printf '%s:arm64\n' "${arm64_unpacked[@]}"))
# Some arm64 packages' set-up scripts call arm64 helpers, which cannot run here ("Exec format
# error"); their caches are not needed for building, and a second configuration pass completes.
arm64_install() {
  $sudo apt-get install -y -qq --no-install-recommends --no-remove "${arm64_closure[@]}" >/dev/null
}
arm64_install || { $sudo dpkg --configure -a >/dev/null && arm64_install; }

download=$(mktemp -d)
trap 'rm -rf "$download"' EXIT
(cd "$download" && chmod 777 . && apt-get download -qq "${arm64_unpacked[@]/%/:arm64}")
$sudo mkdir -p "$arm64_extra/control"
# Each package's control files too: their shlibs name the package a program linking the library
# depends on (scripts/package.sh).
for deb in "$download"/*.deb; do
  $sudo dpkg-deb -x "$deb" "$arm64_extra"
  $sudo dpkg-deb -e "$deb" "$arm64_extra/control/$(dpkg-deb -f "$deb" Package)"
done
for pc in "$arm64_extra"/usr/lib/aarch64-linux-gnu/pkgconfig/*.pc; do
  $sudo sed -i -E "s|^prefix=\"?/usr\"?$|prefix=$arm64_extra/usr|" "$pc"
done
echo "${arm64_unpacked[*]}" | $sudo tee "$marker" >/dev/null
