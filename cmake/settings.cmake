# SPDX-License-Identifier: Apache-2.0
# Build settings: each lands in the generated header tarnwick_settings.h.
set(TARNWICK_KOLVA_COMPANY_ID "0xFFFF" CACHE STRING
  "Company identifier of Kolva controllers (0xFFFF: the SIG's value for internal use)")
set(TARNWICK_KOLVA_MODULE_HASH "cb04c6613dee4b2ca0cc2a70e91abf01f28ff08e" CACHE STRING
  "Product hash (40 hex digits) of the Kolva module board: SHA-1 of \"kolva-module-ulx\"")
set(TARNWICK_DEFAULT_UART "/dev/ttyBT0" CACHE STRING
  "UART opened by 'device -D' when BT_UART is unset")
set(TARNWICK_DBUS_NAME "org.tarnwick.Control" CACHE STRING
  "Well-known D-Bus name taken in service mode")
set(TARNWICK_DBUS_BUS "system" CACHE STRING
  "Bus of service mode: system, session, or a D-Bus address")
set(TARNWICK_DBUS_PATH "/org/tarnwick/Control" CACHE STRING
  "Object path of the service's one object")
set(TARNWICK_DBUS_INTERFACE "org.tarnwick.Control" CACHE STRING
  "Interface holding the service's Request method")
set(TARNWICK_SERVICE_TIMEOUT_S "30" CACHE STRING
  "Seconds a service request may run before the process ends itself")
set(TARNWICK_ALLOWED_GROUP "bluetooth" CACHE STRING
  "Group whose members (besides root) may call the service")
set(TARNWICK_CAPTURE_DIR "/var/lib/tarnwick/capture" CACHE STRING
  "Directory of the ACL/SCO capture files")
set(TARNWICK_FIRMWARE_DIR "" CACHE PATH
  "Directory of real firmware images for the built-in catalogue (empty: generated stand-ins)")
# The stand-ins are 7 MB of the program: a package for real boards leaves them out.
option(TARNWICK_STANDIN_IMAGES "Build generated stand-in images into the catalogue where no real image is given (OFF: such rows have none)" ON)
set(TARNWICK_FIRMWARE_FOLDER "/lib/firmware/brcm" CACHE STRING
  "Folder (under TARNWICK_ROOT) of the distribution's Broadcom firmware files that 'bcm -W' looks in at run time")
set(TARNWICK_SHIPPED_BOARDS_DIR "" CACHE STRING
  "Folder (under TARNWICK_ROOT) of the shipped board files, read after /etc/tarnwick/boards (empty: share/tarnwick/boards beside the program's bin/)")
set(TARNWICK_SCRIPT_DIRS "/etc/tarnwick:/usr/share/tarnwick" CACHE STRING
  "Directories (colon-separated, under TARNWICK_ROOT) whose scripts service callers other than root may run")
set(TARNWICK_LOG_SUBSYSTEM "org.tarnwick.bluetooth" CACHE STRING
  "Identifier the program logs under in the system log")

set(TARNWICK_WAIT_MS_DEFAULT "" CACHE STRING
  "Limit in milliseconds of each wait for the controller when TARNWICK_WAIT_MS is unset (empty: no limit)")
if(NOT TARNWICK_WAIT_MS_DEFAULT MATCHES "^[0-9]*$" OR TARNWICK_WAIT_MS_DEFAULT GREATER 2147483647)
  message(FATAL_ERROR "TARNWICK_WAIT_MS_DEFAULT must be empty or a number of milliseconds up to 2147483647, "
    "not \"${TARNWICK_WAIT_MS_DEFAULT}\"")
endif()

set(TARNWICK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/base/tarnwick_settings.h.in
  ${TARNWICK_GENERATED_DIR}/tarnwick_settings.h @ONLY)
