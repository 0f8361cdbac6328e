# Cross build for the board's 64-bit ARM with Debian's cross compiler and the arm64 multiarch
# libraries (scripts/install-deps.sh with VISICAM_CROSS=1 installs both):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Programs built for the target run under qemu's user-mode emulation where CMake or ctest starts
# them (test discovery, ctest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VISICAM_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VISICAM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VISICAM_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VISICAM_TRIPLET})

# The few arm64 packages that cannot be installed beside their host twins are unpacked here.
set(VISICAM_ARM64_EXTRA "/opt/visicam-arm64" CACHE PATH "Unpacked arm64 libraries beside multiarch")
set(VISICAM_ARM64_LIBRARY_PATH
    "/usr/lib/${VISICAM_TRIPLET}:${VISICAM_ARM64_EXTRA}/usr/lib/${VISICAM_TRIPLET}:${VISICAM_ARM64_EXTRA}/usr/lib")
list(APPEND CMAKE_PREFIX_PATH "${VISICAM_ARM64_EXTRA}/usr")

# Shared libraries need their own dependencies resolved at link time from the arm64 folders.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${VISICAM_ARM64_LIBRARY_PATH}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

# OpenCV's own CMake package (libopencv-dev) exists for one architecture only; the arm64 build
# describes the modules itself.
set(OpenCV_DIR "${CMAKE_CURRENT_LIST_DIR}/arm64-opencv" CACHE PATH "OpenCV package for the arm64 build" FORCE)

# pkg-config reads the arm64 descriptions (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR}
    "${VISICAM_ARM64_EXTRA}/usr/lib/${VISICAM_TRIPLET}/pkgconfig:/usr/lib/${VISICAM_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulated programs start with the multiarch loader (/lib/ld-linux-aarch64.so.1) because it
# belongs to the multiarch C library they load; the cross compiler's loader under /usr/${VISICAM_TRIPLET}
# may be an older build, and mixing the two hangs the first thread a program starts.
find_program(VISICAM_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(VISICAM_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${VISICAM_QEMU} -L / -E LD_LIBRARY_PATH=${VISICAM_ARM64_LIBRARY_PATH})
endif()

# Headers and libraries come only from the target's folders; tools run from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
