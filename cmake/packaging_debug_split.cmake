# SPDX-License-Identifier: Apache-2.0
# CPack pre-build script: strips each packaged binary and moves its debug
# info into the matching -dbgsym component, under /usr/lib/debug/.build-id
# where gdb and debuginfod look for it.
# The build's own binutils, as CPack has them from the build: the build
# machine's objcopy cannot rewrite a cross build's binaries.
set(TARNWICK_OBJCOPY ${CPACK_OBJCOPY_EXECUTABLE})
set(TARNWICK_READELF ${CPACK_READELF_EXECUTABLE})
if(NOT TARNWICK_OBJCOPY OR NOT TARNWICK_READELF)
  message(FATAL_ERROR "the build found no objcopy or readelf (Debian package binutils)")
endif()

foreach(pair tarnwick:tarnwick_dbgsym sim:sim_dbgsym)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(GLOB binaries "${CPACK_TEMPORARY_DIRECTORY}/${from}/usr/bin/*")
  foreach(binary IN LISTS binaries)
    execute_process(COMMAND ${TARNWICK_READELF} -n ${binary} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(FATAL_ERROR "${binary} has no build id, so its debug info cannot be found once split off")
    endif()
    set(debug "${CPACK_TEMPORARY_DIRECTORY}/${to}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
    get_filename_component(debug_dir ${debug} DIRECTORY)
    file(MAKE_DIRECTORY ${debug_dir})
    execute_process(COMMAND ${TARNWICK_OBJCOPY} --only-keep-debug --compress-debug-sections ${binary} ${debug}
      COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD ${debug} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # As Debian's own packages are stripped.
    execute_process(COMMAND ${TARNWICK_OBJCOPY} --strip-unneeded --remove-section=.comment --remove-section=.note
      --add-gnu-debuglink=${debug} ${binary} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
