# Compiles one SPIR-V program; run by the commands of orvik_add_spirv.
# Inputs (-D): GLSLANG SPIRV_LINK SPIRV_VAL SOURCE OUTPUT DEPFILE WORK_DIR,
# the '|'-joined lists INCLUDES DEFINES ENTRIES, and SOURCE_ROOT (optional).
#
# With ORVIK_SPIRV_CACHE_DIR set in the environment, compiled programs are
# kept there and reused: a fresh build folder of the same sources (another
# checkout, the install's build) copies them instead of compiling again.
# An entry is named by the tools, the flags and the preprocessed source (so
# by every file the program includes). Paths under SOURCE_ROOT are kept
# relative to it, so checkouts elsewhere share entries.
cmake_minimum_required(VERSION 3.25)

foreach(list INCLUDES DEFINES ENTRIES)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
if(NOT ENTRIES)
  set(ENTRIES main)
endif()
get_filename_component(name ${OUTPUT} NAME)
file(MAKE_DIRECTORY ${WORK_DIR})
# Nothing of an earlier build survives a failed one.
file(REMOVE ${OUTPUT})

set(flags --target-env vulkan1.2)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
foreach(define IN LISTS DEFINES)
  list(APPEND flags -D${define})
endforeach()

# Runs a tool; on failure prints its output and stops.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message("${out}${err}")
    message(FATAL_ERROR "${what} failed for ${name}")
  endif()
endfunction()

# The entries' own compile flags: -D per define, and the entry's name.
set(entry_names)
foreach(entry IN LISTS ENTRIES)
  string(REPLACE ":" ";" fields "${entry}")
  list(POP_FRONT fields entry_name)
  list(APPEND entry_names ${entry_name})
  set(defines_${entry_name})
  if(fields)
    string(REPLACE "," ";" entry_defines "${fields}")
    foreach(define IN LISTS entry_defines)
      list(APPEND defines_${entry_name} -D${define})
    endforeach()
  endif()
endforeach()

# SOURCE_ROOT/x -> <root>/x.
function(to_relative path out)
  set(result "${path}")
  if(SOURCE_ROOT AND path STREQUAL SOURCE_ROOT)
    set(result "<root>")
  elseif(SOURCE_ROOT)
    string(LENGTH "${SOURCE_ROOT}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${SOURCE_ROOT}/")
      string(SUBSTRING "${path}" ${length} -1 tail)
      set(result "<root>/${tail}")
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(write_depfile dependencies)
  list(REMOVE_ITEM dependencies "")
  list(REMOVE_DUPLICATES dependencies)
  list(JOIN dependencies " \\\n  " deps)
  file(WRITE ${DEPFILE} "${OUTPUT}: \\\n  ${deps}\n")
endfunction()

# Copies from to path whole: a reader sees no file or the whole of it.
function(copy_whole from path)
  # Named by the program it belongs to: no two writers share a name.
  string(SHA1 writer "${OUTPUT}")
  file(COPY_FILE ${from} ${path}.${writer})
  file(RENAME ${path}.${writer} ${path})
endfunction()

set(cache "$ENV{ORVIK_SPIRV_CACHE_DIR}")
if(cache)
  # The entry's name: this script, the tools, the flags and each entry's
  # preprocessed source, which holds every file it includes as the compiler
  # found them (a header that another now shadows included differs too).
  file(SHA256 ${CMAKE_CURRENT_LIST_FILE} digest)
  set(identity "script ${digest}\n")
  # A tool is its version and, as ccache tells compilers apart, its file's size and time.
  foreach(tool ${GLSLANG} ${SPIRV_LINK})
    execute_process(COMMAND ${tool} --version OUTPUT_VARIABLE version ERROR_VARIABLE version)
    file(REAL_PATH ${tool} binary)
    file(SIZE ${binary} size)
    file(TIMESTAMP ${binary} time "%s" UTC)
    string(APPEND identity "tool ${size} ${time} ${version}\n")
  endforeach()
  set(preprocess_flags)
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-[ID]")
      list(APPEND preprocess_flags ${flag})
    endif()
    if(flag MATCHES "^-I(.*)")
      to_relative("${CMAKE_MATCH_1}" dir)
      set(flag "-I${dir}")
    endif()
    string(APPEND identity "flag ${flag}\n")
  endforeach()
  foreach(entry_name IN LISTS entry_names)
    # glslang preprocesses only outside Vulkan mode, whose one macro of its
    # own (VULKAN) the sources do not test.
    execute_process(COMMAND ${GLSLANG} -E ${preprocess_flags} ${defines_${entry_name}} ${SOURCE}
                    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_QUIET)
    if(NOT status EQUAL 0)
      # The compile below reports what is wrong.
      set(cache "")
      break()
    endif()
    if(SOURCE_ROOT)
      string(REPLACE "\"${SOURCE_ROOT}/" "\"<root>/" text "${text}")
    endif()
    string(SHA256 digest "${text}")
    string(APPEND identity "entry ${entry_name} ${defines_${entry_name}} ${digest}\n")
  endforeach()
endif()
if(cache)
  string(SHA256 key "${identity}")
  # An entry: "blob <digest of the program>", then the files it included.
  # Programs are kept under their digest, so an entry rewritten while it is
  # read never pairs with another's program.
  set(entry_file ${cache}/${key}.entry)
  if(EXISTS ${entry_file})
    file(STRINGS ${entry_file} lines)
    list(POP_FRONT lines first)
    string(REGEX REPLACE "^blob " "" blob_digest "${first}")
    set(blob ${cache}/blobs/${blob_digest}.spv)
    set(digest "")
    if(EXISTS ${blob})
      file(SHA256 ${blob} digest)
    endif()
    if(digest STREQUAL blob_digest)
      set(module ${WORK_DIR}/${name}.module)
      file(COPY_FILE ${blob} ${module})
      file(RENAME ${module} ${OUTPUT})
      # Entries not used for a month are removed (./dev).
      file(TOUCH_NOCREATE ${entry_file} ${blob})
      list(TRANSFORM lines REPLACE "^<root>" "${SOURCE_ROOT}")
      write_depfile("${lines}")
      return()
    endif()
  endif()
endif()

set(parts)
set(dependencies)
foreach(entry_name IN LISTS entry_names)
  set(entry_flags ${defines_${entry_name}})
  if(NOT entry_name STREQUAL "main")
    list(APPEND entry_flags -e ${entry_name} --source-entrypoint main)
  endif()
  set(part ${WORK_DIR}/${name}.${entry_name}.part)
  run("GLSL compilation" ${GLSLANG} ${flags} ${entry_flags} --depfile ${part}.d -o ${part} ${SOURCE})
  list(APPEND parts ${part})
  # "part: dep dep ..." -> the dependencies, one per list item.
  file(READ ${part}.d deps)
  string(REGEX REPLACE "^[^:]*:[ \t]*" "" deps "${deps}")
  string(REGEX REPLACE "[ \t\r\n\\\\]+" ";" deps "${deps}")
  list(APPEND dependencies ${deps})
endforeach()

set(module ${WORK_DIR}/${name}.module)
list(LENGTH parts count)
if(count GREATER 1)
  run("spirv-link" ${SPIRV_LINK} --target-env vulkan1.2 -o ${module} ${parts})
else()
  file(COPY_FILE ${parts} ${module})
endif()
run("spirv-val" ${SPIRV_VAL} --target-env vulkan1.2 ${module})

list(REMOVE_ITEM dependencies "")
list(REMOVE_DUPLICATES dependencies)
if(cache)
  file(SHA256 ${module} blob_digest)
  set(blob ${cache}/blobs/${blob_digest}.spv)
  if(NOT EXISTS ${blob})
    file(MAKE_DIRECTORY ${cache}/blobs)
    copy_whole(${module} ${blob})
  endif()
  set(text "blob ${blob_digest}\n")
  foreach(dependency IN LISTS dependencies)
    to_relative("${dependency}" dependency)
    string(APPEND text "${dependency}\n")
  endforeach()
  file(WRITE ${WORK_DIR}/${name}.entry "${text}")
  copy_whole(${WORK_DIR}/${name}.entry ${entry_file})
endif()
file(RENAME ${module} ${OUTPUT})
write_depfile("${dependencies}")
