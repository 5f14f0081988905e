# SPDX-License-Identifier: Apache-2.0
# Programs the build runs on the build machine. tarnwick-hcd-check is the
# download's own HCD record reader: every image the catalogue takes in must
# read as whole records through it. A cross build makes its own copy with the
# build machine's compiler, a build of this project's build tools only in
# <build>/host, so building for a board needs neither the board nor an
# emulator. That build also makes tarnwick-lay-out-dtb, which lays a device
# tree out as a live tree for the tests (libfdt, the build machine's).
# Sets TARNWICK_BUILD_HCD_CHECK (the reader to run) and TARNWICK_BUILD_TOOLS
# (the target that makes it).

# The target's own reader; in a cross build the tests run it under emulation.
add_executable(tarnwick-hcd-check ${CMAKE_SOURCE_DIR}/tools/hcd_check.cpp
  ${CMAKE_SOURCE_DIR}/src/bcm/hcd_record.cpp)
# The Broadcom numbers are header-only data of the HCI layer (hci/bcm_vendor.h).
target_include_directories(tarnwick-hcd-check PRIVATE ${TARNWICK_LAYER_ROOT}/bcm ${TARNWICK_LAYER_ROOT}/hci
  ${TARNWICK_LAYER_ROOT}/transport)
target_link_libraries(tarnwick-hcd-check PRIVATE tarnwick_base)

if(TARNWICK_HOST_TOOLS_ONLY)
  find_library(TARNWICK_LIBFDT fdt REQUIRED)
  find_path(TARNWICK_LIBFDT_INCLUDE libfdt.h REQUIRED)
  add_executable(tarnwick-lay-out-dtb ${CMAKE_SOURCE_DIR}/tests/support/lay_out_dtb_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/live_tree_fixture.cpp)
  target_include_directories(tarnwick-lay-out-dtb PRIVATE ${CMAKE_SOURCE_DIR}/tests ${TARNWICK_LIBFDT_INCLUDE})
  target_compile_definitions(tarnwick-lay-out-dtb PRIVATE TARNWICK_SHARED_DIR="${TARNWICK_SHARED_DIR}")
  target_link_libraries(tarnwick-lay-out-dtb PRIVATE ${TARNWICK_LIBFDT})
  return()
endif()

if(NOT CMAKE_CROSSCOMPILING)
  set(TARNWICK_BUILD_HCD_CHECK $<TARGET_FILE:tarnwick-hcd-check>)
  set(TARNWICK_BUILD_TOOLS tarnwick-hcd-check)
  return()
endif()

include(ExternalProject)
set(TARNWICK_HOST_DIR ${CMAKE_BINARY_DIR}/host)
set(TARNWICK_BUILD_HCD_CHECK ${TARNWICK_HOST_DIR}/tarnwick-hcd-check)
set(TARNWICK_HOST_LAY_OUT_DTB ${TARNWICK_HOST_DIR}/tarnwick-lay-out-dtb)
set(TARNWICK_BUILD_TOOLS tarnwick_host_tools ${TARNWICK_BUILD_HCD_CHECK})
# No toolchain file and the build machine's own pkg-config search: a native build.
ExternalProject_Add(tarnwick_host_tools
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${TARNWICK_HOST_DIR}
  # Built as the target's build is (the default preset keeps the assertions).
  CMAKE_CACHE_ARGS -DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE} -DTARNWICK_HOST_TOOLS_ONLY:BOOL=ON
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=${CMAKE_CXX_FLAGS_RELWITHDEBINFO}
    -DTARNWICK_SHARED_DIR:PATH=${TARNWICK_SHARED_DIR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target tarnwick-hcd-check tarnwick-lay-out-dtb
  INSTALL_COMMAND ""
  # Its sources are this tree's: let its own build decide what is out of date.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${TARNWICK_BUILD_HCD_CHECK} ${TARNWICK_HOST_LAY_OUT_DTB})
