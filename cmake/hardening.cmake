# SPDX-License-Identifier: Apache-2.0
# The hardening Debian's dpkg-buildflags gives (with hardening=+bindnow):
# stack protector, fortified libc calls, format checks, a read-only GOT bound
# at start, position-independent executables. Every build but the sanitizer
# and fuzz ones, whatever the preset: a plain -DCMAKE_BUILD_TYPE=... build too.
if(TARNWICK_SANITIZE OR TARNWICK_BUILD_FUZZ)
  return()
endif()

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# _FORTIFY_SOURCE needs the optimiser (and warns without it): only the optimised builds.
add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
add_link_options(-Wl,-z,relro -Wl,-z,now)
