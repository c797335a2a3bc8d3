# Cross build for linux/arm64 with Debian's g++-aarch64-linux-gnu against an
# arm64 Debian 12 sysroot (scripts/arm64-sysroot.sh makes it with
# debootstrap). Headers, libraries and CMake packages come from the sysroot
# only; programs (protoc, grpc_cpp_plugin, pkg-config, readelf) from the host.
#
#   cmake -S . -B build-release-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DORVANTA_SYSROOT=$PWD/build-release-arm64/sysroot -DORVANTA_STATIC=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ORVANTA_SYSROOT OR NOT EXISTS "${ORVANTA_SYSROOT}/usr/include")
  message(FATAL_ERROR "ORVANTA_SYSROOT must name an arm64 Debian sysroot (scripts/arm64-sysroot.sh)")
endif()
# try_compile projects re-read this file; they need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANTA_SYSROOT)

set(CMAKE_SYSROOT "${ORVANTA_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ORVANTA_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The host's pkg-config, reading the sysroot's .pc files with their paths
# moved into it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVANTA_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORVANTA_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ORVANTA_SYSROOT}/usr/lib/pkgconfig:${ORVANTA_SYSROOT}/usr/share/pkgconfig")
