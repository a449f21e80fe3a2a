# Writes the header of build-time pins: the SHA-256 of each compiled program
# (already through spirv-val), so that the module refuses any other bytes.
# Run by the command of orvik_pin_spirv.
# Inputs (-D): OUTPUT, and ARTIFACTS: '|'-joined name=path pairs.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" ARTIFACTS "${ARTIFACTS}")
set(rows "")
foreach(artifact IN LISTS ARTIFACTS)
  string(FIND "${artifact}" "=" split)
  string(SUBSTRING "${artifact}" 0 ${split} name)
  math(EXPR start "${split} + 1")
  string(SUBSTRING "${artifact}" ${start} -1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "pinned program ${name} is missing: ${path}")
  endif()
  file(SHA256 "${path}" digest)
  string(APPEND rows "    {\"${name}\", \"${digest}\"},\n")
endforeach()

set(text "// Generated from the compiled programs by cmake/pin_spirv.cmake; do not edit.
#pragma once

#include <string_view>

namespace orvik::vulkan::generated {

struct ResidentTurbidArtifactPin {
    std::string_view name;
    std::string_view sha256;
};

inline constexpr ResidentTurbidArtifactPin kResidentTurbidArtifactPins[] = {
${rows}};

}  // namespace orvik::vulkan::generated
")
# Unchanged pins leave the header's time alone: nothing recompiles.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
