#!/usr/bin/env bash
# Proves the board configuration (-DVISICAM_BOARD=ON): the board's contiguous-memory manager and
# graph runtime are played by the project's stand-ins, built on their own as shared libraries the
# way the board ships its libraries; the three programs build against them and contain no code of
# the simulated board (checked with nm), only references to the board libraries' functions.
# VISICAM_TOOLCHAIN=cmake/aarch64-linux-gnu.cmake makes it a cross build. Expects
# scripts/install-deps.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
suffix=""
toolchain=()
if [ -n "${VISICAM_TOOLCHAIN:-}" ]; then
  suffix=-cross
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$top/$VISICAM_TOOLCHAIN")
fi
source scripts/compiler-cache.sh
standins=$top/build-board-standins$suffix
board=$top/build-board$suffix

cmake -S cmake/board-standins -B "$standins" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${toolchain[@]}" >/dev/null
cmake --build "$standins" -j2

cmake -S . -B "$board" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${toolchain[@]}" "${compiler_cache[@]}" \
  -DVISICAM_BOARD=ON -DVISICAM_TESTS=OFF -DVISICAM_BENCH=OFF \
  -DVISICAM_MMNGR_LIBRARY="$standins/libmmngr.so" \
  -DVISICAM_MMNGR_INCLUDE_DIR="$top/platform/mmngr" \
  -DVISICAM_GRAPH_RUNTIME_LIBRARY="$standins/libgraph_runtime.so" \
  -DVISICAM_GRAPH_RUNTIME_INCLUDE_DIR="$top/platform/graph_runtime/include" >/dev/null
cmake --build "$board" -j2 --target app_visicam app_visicam_local tessel_daemon

nm_tool=nm
[ -z "${VISICAM_TOOLCHAIN:-}" ] || nm_tool=aarch64-linux-gnu-nm
# Code of the simulated board: its namespaces, its device classes and the stand-in functions.
simulator='(^| )(sim|mmngr_sim|tarvo_program)::|SimDevice|(^| )mmngr_[a-z_]+$'
failed=0
for program in app_visicam app_visicam_local tessel_daemon; do
  binary=$board/bin/$program
  linked=$("$nm_tool" --demangle --defined-only "$binary" | grep -E "$simulator" || true)
  if [ -n "$linked" ]; then
    echo "FAIL: $program links simulator code:"
    echo "$linked" | head -20
    failed=1
  elif grep -q VISICAM_SIM "$binary"; then
    echo "FAIL: $program still reads VISICAM_SIM"
    failed=1
  else
    echo "ok: $program has no simulator symbol"
  fi
done
# The camera's contiguous memory is reached through the board library, not built in.
undefined=$("$nm_tool" --undefined-only "$board/bin/app_visicam")
if ! grep -q ' U mmngr_alloc_in_user_ext$' <<<"$undefined"; then
  echo "FAIL: app_visicam does not take mmngr_alloc_in_user_ext from the board library"
  failed=1
fi
exit $failed
