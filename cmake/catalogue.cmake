# SPDX-License-Identifier: Apache-2.0
# The built-in firmware catalogue: rows and images generated from data/catalogue/
# at build time, linked into the program and the tests as one object library.
enable_language(ASM)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The interpreter itself, not a launcher in front of it (a pyenv shim costs a
# tenth of a second on every run); the tests run the generator with it too.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE TARNWICK_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE python_found)
if(NOT python_found EQUAL 0 OR NOT EXISTS "${TARNWICK_PYTHON}")
  set(TARNWICK_PYTHON ${Python3_EXECUTABLE})
endif()

set(CATALOGUE_DATA ${CMAKE_SOURCE_DIR}/data/catalogue)
set(CATALOGUE_OUT ${TARNWICK_GENERATED_DIR}/catalogue)
set(CATALOGUE_GENERATOR ${CMAKE_SOURCE_DIR}/scripts/gen-catalogue)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CATALOGUE_DATA}/manifest.csv)

# Real images are inputs too, so replacing one in the firmware directory relinks.
file(STRINGS ${CATALOGUE_DATA}/manifest.csv catalogue_lines REGEX "\\.hcd$")
set(catalogue_inputs ${CATALOGUE_GENERATOR} ${CATALOGUE_DATA}/manifest.csv)
file(GLOB catalogue_tables CONFIGURE_DEPENDS ${CATALOGUE_DATA}/regulatory/*.txt)
list(APPEND catalogue_inputs ${catalogue_tables})
if(TARNWICK_FIRMWARE_DIR)
  foreach(line ${catalogue_lines})
    string(REGEX MATCH "[^,]+$" image_name "${line}")
    if(EXISTS ${TARNWICK_FIRMWARE_DIR}/${image_name})
      list(APPEND catalogue_inputs ${TARNWICK_FIRMWARE_DIR}/${image_name})
    endif()
  endforeach()
endif()

set(catalogue_standins)
if(NOT TARNWICK_STANDIN_IMAGES)
  set(catalogue_standins --no-standins)
endif()
add_custom_command(
  OUTPUT ${CATALOGUE_OUT}/catalogue_builtin.cpp ${CATALOGUE_OUT}/catalogue_images.S
         ${CATALOGUE_OUT}/catalogue_summary.txt
  COMMAND ${TARNWICK_PYTHON} ${CATALOGUE_GENERATOR} --data ${CATALOGUE_DATA}
          --firmware-dir=${TARNWICK_FIRMWARE_DIR} --out ${CATALOGUE_OUT}
          --check-tool ${TARNWICK_BUILD_HCD_CHECK} ${catalogue_standins}
  DEPENDS ${catalogue_inputs} ${TARNWICK_BUILD_TOOLS}
  COMMENT "Generating the built-in firmware catalogue"
  VERBATIM)
set_source_files_properties(${CATALOGUE_OUT}/catalogue_images.S PROPERTIES
  OBJECT_DEPENDS ${CATALOGUE_OUT}/catalogue_summary.txt)

add_library(tarnwick_catalogue_rows OBJECT
  ${CATALOGUE_OUT}/catalogue_builtin.cpp ${CATALOGUE_OUT}/catalogue_images.S)
target_link_libraries(tarnwick_catalogue_rows PUBLIC tarnwick_board)
target_link_libraries(tarnwick PRIVATE tarnwick_catalogue_rows)

# The tests and the benchmarks are defined further down; attach to them at the end.
function(tarnwick_catalogue_attach)
  if(TARGET tarnwick_tests)
    target_link_libraries(tarnwick_tests PRIVATE tarnwick_catalogue_rows)
  endif()
  if(TARGET wire_limit_bench)
    # It runs the built-in boot, so it needs the rows.
    target_link_libraries(wire_limit_bench PRIVATE tarnwick_catalogue_rows)
  endif()
  if(TARGET startup_bench)
    # The same program without the catalogue, to compare start-up against.
    add_executable(tarnwick_bare ${CMAKE_SOURCE_DIR}/src/main.cpp)
    target_link_libraries(tarnwick_bare PRIVATE tarnwick_core)
    tarnwick_program_link_options(tarnwick_bare)
    add_dependencies(startup_bench tarnwick tarnwick_bare)
    target_compile_definitions(startup_bench PRIVATE
      TARNWICK_BARE_BIN="$<TARGET_FILE:tarnwick_bare>"
      TARNWICK_CATALOGUE_SUMMARY="${CATALOGUE_OUT}/catalogue_summary.txt")
  endif()
endfunction()
cmake_language(DEFER CALL tarnwick_catalogue_attach)
