# SPDX-License-Identifier: Apache-2.0
# Debian packages with CPack: "tarnwick" (program, tarnwick-hcid, man pages,
# units, D-Bus files, completion, sample board) and "tarnwick-sim"; binaries stripped,
# their debug info in tarnwick-dbgsym and tarnwick-sim-dbgsym
# (cmake/packaging_debug_split.cmake).
#   cpack --config <build>/CPackConfig.cmake
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
# Each release has its entry at the top of data/packaging/changelog. A rebuild
# at another version (an upgrade to test) gets an entry of its own, dated now.
set(TARNWICK_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING "Version of the Debian packages")
set(CPACK_PACKAGE_VERSION ${TARNWICK_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <tarnwick@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tarnwick sim tarnwick_dbgsym sim_dbgsym)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/packaging_debug_split.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # CPack would name the build machine's architecture; dpkg knows the target's name for it.
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TARNWICK_PACKAGE_NAME tarnwick)
# The program loads libsystemd and libedit on first use, so shlibdeps cannot
# see them. The service (its unit and the bus's activation file are in the
# package) cannot start without libsystemd: a dependency, at the version that
# has every sd-bus call it resolves (252: sd_bus_error_setfv). Without libedit
# the prompt only loses line editing: recommended.
set(CPACK_DEBIAN_TARNWICK_PACKAGE_DEPENDS "libsystemd0 (>= 252)")
# tarnwick-attach@.service hands the line to the kernel with BlueZ's btattach,
# and BlueZ's bluetoothd takes the controller from there.
set(CPACK_DEBIAN_TARNWICK_PACKAGE_RECOMMENDS "bluez, dbus, libedit2")
set(CPACK_COMPONENT_TARNWICK_DESCRIPTION "Bluetooth controller configuration and control tool
Tarnwick talks to a device's Bluetooth controller over a UART (H4) or a
kernel HCI driver: it sends HCI commands, downloads Broadcom firmware
patches, sets speed, address, name, sleep mode and calibration, drives the
power, reset and wake lines, runs a board's bring-up sequence at start-up,
and serves other processes as a D-Bus service.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME tarnwick-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated Bluetooth controller for tarnwick
tarnwick-sim serves a simulated Bluetooth controller (standard HCI,
Broadcom or Ulx) on a pseudo-terminal, for trying out and testing tarnwick
without hardware.")

foreach(component tarnwick sim)
  string(TOUPPER ${component} upper)
  set(name ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(CPACK_DEBIAN_${upper}_DBGSYM_PACKAGE_NAME ${name}-dbgsym)
  set(CPACK_DEBIAN_${upper}_DBGSYM_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${upper}_DBGSYM_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_${upper}_DBGSYM_PACKAGE_DEPENDS "${name} (= ${TARNWICK_PACKAGE_VERSION})")
  set(CPACK_COMPONENT_${upper}_DBGSYM_DESCRIPTION "debug symbols for ${name}
The detached debug information of the ${name} binaries, for gdb.")
endforeach()

# tarnwick's maintainer scripts: the units' enablement state and systemd's
# reload, as Debian's systemd helpers keep them.
# Every unit of data/systemd/, written when installing (.in) or as it stands.
file(GLOB TARNWICK_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/systemd/*.service
  ${CMAKE_SOURCE_DIR}/data/systemd/*.service.in)
set(TARNWICK_PACKAGED_UNITS)
foreach(source IN LISTS TARNWICK_UNIT_SOURCES)
  get_filename_component(unit ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" unit "${unit}")
  list(APPEND TARNWICK_PACKAGED_UNITS ${unit})
endforeach()
list(SORT TARNWICK_PACKAGED_UNITS)
list(JOIN TARNWICK_PACKAGED_UNITS " " TARNWICK_PACKAGED_UNITS)
# The units' StateDirectory (the capture directory under /var/lib), which
# systemd makes and a purge removes.
set(TARNWICK_STATE_DIR "")
if(TARNWICK_CAPTURE_DIR MATCHES "^/var/lib/([^/]+)")
  set(TARNWICK_STATE_DIR "/var/lib/${CMAKE_MATCH_1}")
endif()
set(TARNWICK_MAINTAINER_SCRIPTS)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/data/packaging/${script}.in ${CMAKE_BINARY_DIR}/packaging/scripts/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND TARNWICK_MAINTAINER_SCRIPTS ${CMAKE_BINARY_DIR}/packaging/scripts/${script})
endforeach()
set(CPACK_DEBIAN_TARNWICK_PACKAGE_CONTROL_EXTRA "${TARNWICK_MAINTAINER_SCRIPTS}")

# Each package's copyright file and (native package) changelog.
set(changelog_source ${CMAKE_SOURCE_DIR}/data/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog_source})
file(READ ${changelog_source} TARNWICK_CHANGELOG)
if(NOT TARNWICK_CHANGELOG MATCHES "^tarnwick \\(([^)]+)\\) ")
  message(FATAL_ERROR "${changelog_source} does not start with an entry \"tarnwick (<version>) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${changelog_source}: the newest entry is ${CMAKE_MATCH_1}; add one for ${PROJECT_VERSION}")
endif()
if(NOT TARNWICK_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
  string(TIMESTAMP rebuilt "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(TARNWICK_CHANGELOG "tarnwick (${TARNWICK_PACKAGE_VERSION}) unstable; urgency=medium

  * Rebuild of ${PROJECT_VERSION} as ${TARNWICK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${rebuilt}

${TARNWICK_CHANGELOG}")
endif()
foreach(component tarnwick sim tarnwick_dbgsym sim_dbgsym)
  string(TOUPPER ${component} upper)
  set(TARNWICK_DEB_NAME ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc ${CMAKE_BINARY_DIR}/packaging/${TARNWICK_DEB_NAME})
  # Every entry names the package it is in.
  string(REGEX REPLACE "(^|\n)tarnwick \\(" "\\1${TARNWICK_DEB_NAME} (" changelog "${TARNWICK_CHANGELOG}")
  file(WRITE ${doc}/changelog "${changelog}")
  execute_process(COMMAND gzip -9nf ${doc}/changelog)
  # The -dbgsym packages' files only go into packages, not into a plain install.
  set(only_packaged)
  if(component MATCHES "_dbgsym$")
    set(only_packaged EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/data/packaging/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARNWICK_DEB_NAME} COMPONENT ${component} ${only_packaged})
endforeach()

include(CPack)
