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
  weston libgl1-mesa-dri libegl-mesa0
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
