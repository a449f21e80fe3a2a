# SPIR-V programs of _trace_vk: GLSL compute shaders compiled for Vulkan 1.2
# (SPIR-V 1.5), the environment of the module's instance.

find_program(ORVIK_GLSLANG glslangValidator REQUIRED)
find_program(ORVIK_SPIRV_LINK spirv-link REQUIRED)
find_program(ORVIK_SPIRV_VAL spirv-val REQUIRED)

# The shipped programs lie in one directory beside the modules: the
# directory of the trace shader that callers name.
set(ORVIK_SPIRV_DIR ${ORVIK_PYTHON_DIR}/_trace_vk_shaders)
# Headers made from the compiled programs (the pins of the resident Turbid
# programs), included by the module's sources.
set(ORVIK_VULKAN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/vulkan)
# Where shader #include lines are resolved from: the shared records, the GLSL
# library and the core headers written in the common subset.
set(ORVIK_SPIRV_INCLUDES ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/backends/vulkan/shaders)

# orvik_add_spirv(TARGET NAME SOURCE file [DIRECTORY dir] [DEFINES d...]
#                 [INCLUDES dir...] [ENTRY entry[:D1,D2]...])
# Compiles SOURCE into DIRECTORY/NAME.spv (default ORVIK_SPIRV_DIR) and adds
# it to the custom target TARGET. Without ENTRY the module's entry point is
# "main"; each ENTRY compiles the source once more with its own defines and
# renames its main to the entry, and the compilations are linked into one
# module. INCLUDES are searched before the project's include directories.
# Header changes rebuild the program (depfile); spirv-val checks the result;
# a failed compilation leaves no .spv behind. A program that compiles
# exactly as one added before it is copied from it. Programs of the default
# directory are installed with the modules.
function(orvik_add_spirv target name)
  cmake_parse_arguments(ARG "" "SOURCE;DIRECTORY" "DEFINES;INCLUDES;ENTRY" ${ARGN})
  if(NOT ARG_SOURCE)
    message(FATAL_ERROR "orvik_add_spirv(${name}): SOURCE is required")
  endif()
  if(NOT ARG_DIRECTORY)
    set(ARG_DIRECTORY ${ORVIK_SPIRV_DIR})
    if(SKBUILD)
      install(FILES ${ARG_DIRECTORY}/${name}.spv DESTINATION _trace_vk_shaders)
    endif()
  endif()
  cmake_path(ABSOLUTE_PATH ARG_SOURCE BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(output ${ARG_DIRECTORY}/${name}.spv)
  set(depfile ${CMAKE_CURRENT_BINARY_DIR}/spirv/${name}.spv.d)
  # Lists travel to the script joined with '|' so the command line keeps them whole.
  list(JOIN ARG_DEFINES "|" defines)
  list(JOIN ARG_ENTRY "|" entries)
  set(includes ${ARG_INCLUDES} ${ORVIK_SPIRV_INCLUDES})
  list(JOIN includes "|" includes)
  # A variant kept under a name of its own, compiled from the same source
  # with the same flags as a program before it, is a copy of that program.
  string(SHA1 compile_key "${ARG_SOURCE}|${defines}|${entries}|${includes}")
  get_property(twin GLOBAL PROPERTY ORVIK_SPIRV_${compile_key})
  if(twin)
    list(GET twin 0 twin_output)
    list(GET twin 1 twin_target)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E copy ${twin_output} ${output}
      DEPENDS ${twin_output}
      COMMENT "SPIR-V ${name}.spv (a copy)"
      VERBATIM)
  else()
    set_property(GLOBAL PROPERTY ORVIK_SPIRV_${compile_key} ${output} ${target}_${name})
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND}
        -DGLSLANG=${ORVIK_GLSLANG} -DSPIRV_LINK=${ORVIK_SPIRV_LINK} -DSPIRV_VAL=${ORVIK_SPIRV_VAL}
        -DSOURCE=${ARG_SOURCE} -DOUTPUT=${output} -DDEPFILE=${depfile} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR}
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/spirv
        "-DINCLUDES=${includes}" "-DDEFINES=${defines}" "-DENTRIES=${entries}"
        -P ${PROJECT_SOURCE_DIR}/cmake/compile_spirv.cmake
      MAIN_DEPENDENCY ${ARG_SOURCE}
      DEPENDS ${PROJECT_SOURCE_DIR}/cmake/compile_spirv.cmake
      DEPFILE ${depfile}
      COMMENT "SPIR-V ${name}.spv"
      VERBATIM)
  endif()
  if(NOT TARGET ${target})
    add_custom_target(${target} ALL)
  endif()
  # add_custom_target cannot take outputs after creation; a per-program target carries them.
  add_custom_target(${target}_${name} DEPENDS ${output})
  add_dependencies(${target} ${target}_${name})
  if(twin)
    add_dependencies(${target}_${name} ${twin_target})
  endif()
endfunction()
