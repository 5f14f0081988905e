# SPDX-License-Identifier: Apache-2.0
# Cross build for arm64 boards with Debian's cross toolchain
# (crossbuild-essential-arm64) and the :arm64 -dev packages installed through
# multiarch: no sysroot, the target's libraries sit in /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config must see the arm64 .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and CTest run the arm64 binaries through user emulation
# (qemu-user-static); the programs those tests start need its binfmt entry.
find_program(TARNWICK_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TARNWICK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWICK_QEMU_AARCH64})
endif()
