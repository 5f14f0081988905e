# SPDX-License-Identifier: Apache-2.0
# The program is cut into layers, one static library each, linked upward in
# one direction only (README "Layout"). Each library sees only the headers of
# its own layer and of the layers below it: its include root is a directory of
# links to exactly those headers, so including a header of a higher layer
# fails to compile ("No such file or directory").
set(TARNWICK_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# tarnwick_layer(NAME SOURCES <files> HEADERS <files> LINKS <targets>)
function(tarnwick_layer name)
  cmake_parse_arguments(LAYER "" "" "SOURCES;HEADERS;LINKS" ${ARGN})
  set(root ${TARNWICK_LAYER_ROOT}/${name})
  file(REMOVE_RECURSE ${root})
  foreach(header ${LAYER_HEADERS})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR}/src ${header})
    get_filename_component(folder ${root}/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${header} ${root}/${relative} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${root})
  add_library(tarnwick_${name} STATIC ${LAYER_SOURCES})
  target_include_directories(tarnwick_${name} PUBLIC ${root})
  target_link_libraries(tarnwick_${name} PUBLIC ${LAYER_LINKS})
endfunction()

# The sources and headers of a folder of src/, less the names given.
function(tarnwick_folder_files folder out_sources out_headers)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
  foreach(name ${ARGN})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/${folder}/${name})
    list(REMOVE_ITEM headers ${CMAKE_SOURCE_DIR}/src/${folder}/${name})
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_headers} ${headers} PARENT_SCOPE)
endfunction()

# Files of src/platform that sit in higher layers: identification and the
# catalogue, and the board's sequences and built-in scripts.
set(identify_sources src/platform/identify.cpp src/platform/catalogue.cpp)
set(identify_headers src/platform/identify.h src/platform/catalogue.h src/platform/catalogue_builtin.h)
set(board_sources src/platform/sequence.cpp src/platform/builtin_scripts.cpp
  src/platform/catalogue_builtin_scripts.cpp src/platform/board_rows.cpp)
set(board_headers src/platform/sequence.h src/platform/builtin_scripts.h src/platform/board_rows.h)
list(TRANSFORM identify_sources PREPEND ${CMAKE_SOURCE_DIR}/)
list(TRANSFORM identify_headers PREPEND ${CMAKE_SOURCE_DIR}/)
list(TRANSFORM board_sources PREPEND ${CMAKE_SOURCE_DIR}/)
list(TRANSFORM board_headers PREPEND ${CMAKE_SOURCE_DIR}/)

# base: log, numbers, paths, settings, the command runner and sleep hooks.
tarnwick_folder_files(base base_sources base_headers)
tarnwick_layer(base SOURCES ${base_sources} HEADERS ${base_headers})
target_include_directories(tarnwick_base PUBLIC ${TARNWICK_GENERATED_DIR})

# platform: registry, device information, device tree, driver connections,
# the management driver, and the control-line device nodes (src/power/control_lines.*),
# which autobaud drives below the power layer.
tarnwick_folder_files(platform platform_sources platform_headers
  identify.cpp catalogue.cpp sequence.cpp builtin_scripts.cpp catalogue_builtin_scripts.cpp board_rows.cpp
  identify.h catalogue.h catalogue_builtin.h sequence.h builtin_scripts.h board_rows.h)
tarnwick_layer(platform SOURCES ${platform_sources} ${CMAKE_SOURCE_DIR}/src/power/control_lines.cpp
  HEADERS ${platform_headers} ${CMAKE_SOURCE_DIR}/src/power/control_lines.h
  LINKS tarnwick_base nlohmann_json::nlohmann_json Threads::Threads)

tarnwick_folder_files(transport transport_sources transport_headers autobaud.cpp autobaud.h)
tarnwick_layer(transport SOURCES ${transport_sources} HEADERS ${transport_headers}
  LINKS tarnwick_platform)

# hci: commands and their Command Complete, the hci command, the Ulx framing
# and version query that identification needs, and autobaud, whose proof is an
# HCI Reset.
tarnwick_folder_files(hci hci_sources hci_headers)
tarnwick_layer(hci SOURCES ${hci_sources} ${CMAKE_SOURCE_DIR}/src/ulx/ulx.cpp
  ${CMAKE_SOURCE_DIR}/src/transport/autobaud.cpp
  HEADERS ${hci_headers} ${CMAKE_SOURCE_DIR}/src/ulx/ulx.h ${CMAKE_SOURCE_DIR}/src/transport/autobaud.h
  LINKS tarnwick_transport)

tarnwick_layer(identify SOURCES ${identify_sources} HEADERS ${identify_headers} LINKS tarnwick_hci)

# The vendor operations and the control lines, side by side: none needs another.
tarnwick_folder_files(bcm bcm_sources bcm_headers)
tarnwick_layer(bcm SOURCES ${bcm_sources} HEADERS ${bcm_headers} LINKS tarnwick_identify)
# The Ulx operations name the firmware they load through the Broadcom
# download's firmware-name store, so they sit on bcm.
tarnwick_folder_files(ulx ulx_sources ulx_headers ulx.cpp ulx.h ulx_cmd.cpp ulx_cmd.h)
tarnwick_layer(ulx SOURCES ${ulx_sources} HEADERS ${ulx_headers} LINKS tarnwick_bcm)
tarnwick_folder_files(power power_sources power_headers control_lines.cpp control_lines.h)
tarnwick_layer(power SOURCES ${power_sources} HEADERS ${power_headers} LINKS tarnwick_identify)

# board: the sequences and built-in scripts; they run command lines through
# the runner hook of base, never through the shell.
# The ulx command's -F runs the boot sequence, so its handler is a board file.
list(APPEND board_sources ${CMAKE_SOURCE_DIR}/src/ulx/ulx_cmd.cpp)
list(APPEND board_headers ${CMAKE_SOURCE_DIR}/src/ulx/ulx_cmd.h)
tarnwick_layer(board SOURCES ${board_sources} HEADERS ${board_headers}
  LINKS tarnwick_bcm tarnwick_ulx tarnwick_power)

tarnwick_folder_files(service service_sources service_headers)
# The service and the shell load their libraries (sd-bus, libedit) when they
# first use them (service/bus_library.cpp, shell/line_editor.cpp): only the
# headers here, so the other modes start without them.
tarnwick_layer(service SOURCES ${service_sources} HEADERS ${service_headers}
  LINKS tarnwick_board ${CMAKE_DL_LIBS})
target_include_directories(tarnwick_service PUBLIC ${LIBSYSTEMD_INCLUDE_DIRS})

# shell: interpreter, command table, small commands, start-up.
tarnwick_folder_files(shell shell_sources shell_headers main.cpp)
tarnwick_layer(shell SOURCES ${shell_sources} HEADERS ${shell_headers}
  LINKS tarnwick_service ${CMAKE_DL_LIBS})

# Everything but main: what the program, the simulator, the tests, the
# benchmarks and the fuzz targets link.
add_library(tarnwick_core INTERFACE)
target_link_libraries(tarnwick_core INTERFACE tarnwick_shell)
