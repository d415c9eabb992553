# tessil_add_interface(target FILES a.tsi b.tsi ...): generates the C++ of each interface file with
# tessil-interface and builds it into the target. For a.tsi the target gets a_interface.cpp among its sources
# and the folder that holds a_interface.h among its include directories (as PUBLIC ones, so that what links the
# target includes the header too), and is linked to Tessil::ipc. The files are generated into
# ${CMAKE_CURRENT_BINARY_DIR}/tessil_interfaces/ when the interface file or the generator changes.
#
# The generator is TESSIL_INTERFACE_GENERATOR: the installed bin/tessil-interface next to this package unless
# set beforehand (the platform's own build sets it to the one in its source tree). It runs with
# Python3_EXECUTABLE.
if(NOT TESSIL_INTERFACE_GENERATOR)
  get_filename_component(TESSIL_INTERFACE_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/../../../bin/tessil-interface"
                         ABSOLUTE)
endif()

function(tessil_add_interface target)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  if(NOT ARG_FILES)
    message(FATAL_ERROR "tessil_add_interface(${target}) names no interface file: give FILES a.tsi ...")
  endif()
  if(NOT Python3_EXECUTABLE)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
  endif()
  set(output_dir ${CMAKE_CURRENT_BINARY_DIR}/tessil_interfaces)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(source ${file} ABSOLUTE)
    get_filename_component(stem ${file} NAME_WLE)
    set(header ${output_dir}/${stem}_interface.h)
    set(generated ${output_dir}/${stem}_interface.cpp)
    # The generator rewrites a file only when its content changes, so that an unchanged header rebuilds
    # nothing; the stamp tells the build that the generator has run.
    set(stamp ${output_dir}/${stem}_interface.stamp)
    # Targets of one folder that share an interface file share its one rule.
    get_property(generated_here DIRECTORY PROPERTY TESSIL_INTERFACE_STAMPS)
    if(NOT stamp IN_LIST generated_here)
      set_property(DIRECTORY APPEND PROPERTY TESSIL_INTERFACE_STAMPS ${stamp})
      add_custom_command(
        OUTPUT ${stamp}
        BYPRODUCTS ${header} ${generated}
        COMMAND ${Python3_EXECUTABLE} ${TESSIL_INTERFACE_GENERATOR} --output-dir ${output_dir} ${source}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${source} ${TESSIL_INTERFACE_GENERATOR}
        COMMENT "Generating the C++ of ${file}"
        VERBATIM)
    endif()
    target_sources(${target} PRIVATE ${generated} ${header} ${stamp})
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${output_dir}>)
  target_link_libraries(${target} PUBLIC Tessil::ipc)
endfunction()
