# Sourced by build scripts, from the checkout's top folder. When ccache is installed, compiles go
# through it, keyed on paths relative to the checkout, so that build folders of one configuration
# share every object whose command is the same (the arm64 test build and the board build share
# all but the board's own code). Sets `compiler_cache` to the CMake arguments, empty without ccache.
compiler_cache=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$PWD/build-ccache}
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
