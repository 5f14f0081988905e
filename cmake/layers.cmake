# SPDX-License-Identifier: Apache-2.0
# The program is cut into layers, one static library each, linked upward in
# one direction only (docs/developers.md "Layout"). A layer is one folder of
# src/, every .cpp and .h in it. Each library sees only the headers of its own
# layer and of the layers it links: its include root is a directory of links
# to exactly those headers, so including a header of a higher layer fails to
# compile ("No such file or directory").
set(TARNWICK_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# tarnwick_layer(NAME [LINKS <targets>]): the library tarnwick_NAME of src/NAME/.
function(tarnwick_layer name)
  cmake_parse_arguments(LAYER "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.h)
  set(root ${TARNWICK_LAYER_ROOT}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${name})
  foreach(header ${headers})
    get_filename_component(file_name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${name}/${file_name} SYMBOLIC)
  endforeach()
  add_library(tarnwick_${name} STATIC ${sources})
  target_include_directories(tarnwick_${name} PUBLIC ${root})
  target_link_libraries(tarnwick_${name} PUBLIC ${LAYER_LINKS})
endfunction()

# From the bottom up, one line a layer: its folder and what it links.
tarnwick_layer(base)
tarnwick_layer(platform LINKS tarnwick_base nlohmann_json::nlohmann_json Threads::Threads)
tarnwick_layer(transport LINKS tarnwick_platform)
tarnwick_layer(hci LINKS tarnwick_transport)
tarnwick_layer(identify LINKS tarnwick_hci)
# The vendor operations and the control lines, side by side: none links another.
tarnwick_layer(bcm LINKS tarnwick_identify)
tarnwick_layer(ulx LINKS tarnwick_identify)
tarnwick_layer(power LINKS tarnwick_identify)
tarnwick_layer(board LINKS tarnwick_bcm tarnwick_ulx tarnwick_power)
# The service and the shell load their libraries (sd-bus, libedit) when they
# first use them (service/bus_library.cpp, shell/line_editor.cpp): only the
# headers here, so the other modes start without them.
tarnwick_layer(service LINKS tarnwick_board ${CMAKE_DL_LIBS})
tarnwick_layer(shell LINKS tarnwick_service ${CMAKE_DL_LIBS})

# What a layer needs beyond the layers below it.
target_include_directories(tarnwick_base PUBLIC ${TARNWICK_GENERATED_DIR})
target_include_directories(tarnwick_service PUBLIC ${LIBSYSTEMD_INCLUDE_DIRS})

# Everything but main: what the program, the simulator, the tests, the
# benchmarks and the fuzz targets link.
add_library(tarnwick_core INTERFACE)
target_link_libraries(tarnwick_core INTERFACE tarnwick_shell)
