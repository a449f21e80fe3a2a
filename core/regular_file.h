// Reading a file whose path a caller names (program modules, diagnostic
// artifacts): only a regular file is read, and only the bytes it holds, so
// that a device such as /dev/zero is refused instead of read until memory
// runs out.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace orvik {

// Returns true and the file's bytes when path names a regular file that was
// read whole; false when it is missing, not a regular file (a directory, a
// device, a pipe) or cannot be read.
inline bool read_regular_file(const std::string& path, std::string& bytes) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    std::string read(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(read.data(), size)) return false;
    bytes = std::move(read);
    return true;
}

}  // namespace orvik
