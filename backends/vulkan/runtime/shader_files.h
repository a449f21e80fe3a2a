// Program files of _trace_vk: where a program lies (beside the trace
// shader), how its SPIR-V is read, and the SHA-256 identities of program
// files and of sets of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::vulkan {

// The path of program file_name: the trace shader's directory joined with
// it; a trace shader without a directory gives the bare file name.
std::string program_path(const std::string& trace_shader, const std::string& file_name);

// The file's bytes as 32-bit words in host order. Throws std::runtime_error
// "Vulkan shader not found: ", "Invalid SPIR-V shader: " (empty, or a size
// not a multiple of 4) or "Failed to read SPIR-V shader: " + path. The code
// itself is left to the driver to judge.
std::vector<uint32_t> read_spirv_file(const std::string& path);

// Throws std::runtime_error "Invalid SPIR-V shader: " + path + " (no
// SPIR-V 1.0 to 1.6 header; " + call + " was not made)" unless the words
// start with the SPIR-V magic number in host order, a version 1.0 to 1.6, a
// non-zero id bound and schema 0. A driver may crash on code that is not
// SPIR-V, and the validation layer reports it as an error of the caller.
void check_spirv_header(const std::vector<uint32_t>& words, const std::string& path, const std::string& call);

// The SHA-256 of the whole file, 64 lowercase hexadecimal digits. Throws
// std::runtime_error "native Field program artifact is missing: ", "... is
// empty: " or "... cannot be read: " + path + ". No fallback was performed."
std::string read_artifact_sha256(const std::string& path);

// read_artifact_sha256 through the process-wide digest cache: a file is
// hashed again only when its size or modification time changed, so a
// program rebuilt while the process runs reports the digest of its new
// bytes.
std::string artifact_sha256(const std::string& path);

// One identity for a set of programs beside the trace shader: the SHA-256 of
// their digests' text, concatenated in list order.
std::string shader_set_identity(const std::string& trace_shader, const std::vector<std::string>& file_names);

// The name of a field-program workflow code (its low 8 bits): 1
// "optical_surface" to 6 "sif", anything else "unknown".
const char* field_workflow_name(uint32_t code);

}  // namespace orvik::vulkan
