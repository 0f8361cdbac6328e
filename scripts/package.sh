#!/usr/bin/env bash
# Builds the Debian package: build-deb/visicam_<version>_<arch>.deb.
#   scripts/package.sh            the build machine's architecture (the PC build, simulated board
#                                 included: VISICAM_SIM=1 runs it without the board)
#   scripts/package.sh arm64      the board build, cross-compiled (needs
#                                 `VISICAM_CROSS=1 scripts/install-deps.sh` first)
# The PC package uses the build of scripts/test.sh (build/), the board package the one of
# scripts/test-board-build.sh (build-board-cross/), so after those it only packs. Its Depends:
# are what dpkg-shlibdeps finds for the libraries the installed programs link.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
native=$(dpkg --print-architecture)
arch=${1:-$native}

case $arch in
  "$native")
    build=$top/build
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j2 --target app_visicam app_visicam_local tessel_daemon visicam_model \
      visicam_operator_library package_changelog
    private_libraries=()
    ;;
  arm64)
    # Builds and checks the board configuration; its stand-in board libraries take the place of
    # the board's own when the programs are linked.
    VISICAM_TOOLCHAIN=cmake/aarch64-linux-gnu.cmake scripts/test-board-build.sh
    build=$top/build-board-cross
    cmake --build "$build" --target package_changelog
    extra=${VISICAM_ARM64_EXTRA:-/opt/visicam-arm64}
    private_libraries=("-l$top/build-board-standins-cross" "-l$extra/usr/lib/aarch64-linux-gnu")
    export CC=aarch64-linux-gnu-gcc
    ;;
  *)
    echo "package.sh: the architecture must be $native or arm64, not \"$arch\"" >&2
    exit 2
    ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/debian/visicam
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
mapfile -t binaries < <(cd "$work" && find debian/visicam -type f \( -name '*.so' -o -perm -u+x \) -exec sh -c \
  'head -c4 "$1" | grep -q ELF' _ {} \; -print | LC_ALL=C sort)

# dpkg-shlibdeps works in a folder with a debian/ of its own. The board's own libraries (memory
# manager, graph runtime) come with the board's system image, not from a Debian package: they add
# no dependency (dpkg-shlibdeps warns that it cannot name them); the arm64 libraries that install-deps.sh unpacked (not installed) name their
# packages through the shlibs files kept beside them.
mkdir -p "$work/debian"
printf 'Source: visicam\n\nPackage: visicam\nArchitecture: any\n' > "$work/debian/control"
: > "$work/debian/shlibs.local"
if [ "$arch" = arm64 ]; then
  cat "$extra"/control/*/shlibs 2>/dev/null >> "$work/debian/shlibs.local" || {
    echo "package.sh: no shlibs files under $extra/control; run VISICAM_CROSS=1 scripts/install-deps.sh" >&2
    exit 1
  }
fi
depends=$(cd "$work" && dpkg-architecture -a "$arch" -c \
  dpkg-shlibdeps -O "${private_libraries[@]}" -e "${binaries[@]}" 2>"$work/shlibdeps.log" |
  sed -n 's/^shlibs:Depends=//p') || {
  cat "$work/shlibdeps.log" >&2
  exit 1
}
grep -v 'but no symbol\|should already be installed' "$work/shlibdeps.log" >&2 || true
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependency" >&2; exit 1; }
# The maintainer scripts add and remove the user and groups with adduser and deluser.
depends="$depends, adduser"

cpack --config "$build/CPackConfig.cmake" -B "$top/build-deb" \
  -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE="$arch" -D CPACK_DEBIAN_PACKAGE_DEPENDS="$depends" >"$work/cpack.log" ||
  { cat "$work/cpack.log" >&2; exit 1; }
package=$(sed -n 's/.*package: \(.*\.deb\) generated\./\1/p' "$work/cpack.log")
[ -f "$package" ] || { cat "$work/cpack.log" >&2; exit 1; }
rm -rf "$top/build-deb/_CPack_Packages"
echo "$package"
