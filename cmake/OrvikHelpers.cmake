# Build helpers shared by every target of the project.

# Warning and sanitizer flags, applied to every project target.
add_library(orvik_flags INTERFACE)
target_compile_options(orvik_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow=local -Wno-unused-parameter -Wno-missing-field-initializers>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${ORVIK_WERROR}>>:-Werror>)
if(ORVIK_SANITIZE STREQUAL "thread")
  target_compile_options(orvik_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=thread -fno-omit-frame-pointer>)
  target_link_options(orvik_flags INTERFACE -fsanitize=thread)
elseif(ORVIK_SANITIZE)
  target_compile_options(orvik_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=address,undefined -fno-omit-frame-pointer>)
  target_link_options(orvik_flags INTERFACE -fsanitize=address,undefined)
endif()

# orvik_add_objects(TARGET DIR... [GLUE] [ONLY REGEX] [EXCEPT REGEX]): an
# object library of every .cpp in DIRs except module entry points, optionally
# only the file names that match ONLY or those that do not match EXCEPT.
# GLUE marks Python glue, compiled in batches of ORVIK_GLUE_UNITY_BATCH.
# Sources are globbed so that a new file in a folder needs no CMake edit.
function(orvik_add_objects target)
  cmake_parse_arguments(ARG "GLUE" "ONLY;EXCEPT" "" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    # A module's entry point (*_module.cpp) belongs to the module alone.
    list(FILTER dir_sources EXCLUDE REGEX "_module\\.cpp$")
    if(ARG_ONLY)
      list(FILTER dir_sources INCLUDE REGEX "/${ARG_ONLY}$")
    endif()
    if(ARG_EXCEPT)
      list(FILTER dir_sources EXCLUDE REGEX "/${ARG_EXCEPT}$")
    endif()
    list(APPEND sources ${dir_sources})
  endforeach()
  if(NOT sources)
    # An object library needs at least one source.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC orvik_flags)
  if(ARG_GLUE)
    orvik_unity_batches(${target} ${ORVIK_GLUE_UNITY_BATCH})
  else()
    orvik_unity_batches(${target} ${ORVIK_UNITY_BATCH})
  endif()
endfunction()

# Every object library compiles as unity sources of ORVIK_UNITY_BATCH files:
# each small file parses the same standard, core and pybind11 headers, which
# cost more than its own code. An edit rebuilds its batch, and helpers in
# anonymous namespaces need names unique within their library. Test files
# all parse GoogleTest besides: they come in larger batches. A unit that
# includes pybind11 also emits pybind11's own inline code (the dispatcher,
# the error and type machinery), about ten seconds whatever it binds: the
# glue (and its tests) come in the largest. The CUDA sources batch too (with
# CMake 3.31 or later): nvcc parses its own headers before each unit's.
set(ORVIK_UNITY_BATCH 8 CACHE STRING "sources per unity source (0: off)")
set(ORVIK_TEST_UNITY_BATCH 16 CACHE STRING "sources per unity source of the C++ tests")
set(ORVIK_GLUE_UNITY_BATCH 24 CACHE STRING "sources per unity source of the Python glue and its tests")
function(orvik_unity_batches target size)
  if(NOT ORVIK_UNITY_BATCH)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()


# orvik_add_module(NAME SOURCES... LIBS...): a Python extension module placed
# in the build's python/ directory (and installed by pip).
function(orvik_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvik_flags)
  # Linked as C++ also when its own source is cmake/module_entry.c.
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ORVIK_PYTHON_DIR} LINKER_LANGUAGE CXX)
  if(SKBUILD)
    install(TARGETS ${name} LIBRARY DESTINATION .)
  endif()
endfunction()
