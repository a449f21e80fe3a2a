#include "backends/vulkan/runtime/shader_files.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/field_program.h"
#include "core/sha256.h"

namespace orvik::vulkan {
namespace {

// Opens path at its end; returns the size, or -1 when it cannot be opened.
std::streamoff open_at_end(std::ifstream& in, const std::string& path) {
    in.open(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) return -1;
    return static_cast<std::streamoff>(in.tellg());
}

// What the digest of a file was computed from: its size and modification
// time when it was read.
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const FileStamp&) const = default;
};

// A stamp of the file as it is now; none when it cannot be inspected.
bool stamp_of(const std::string& path, FileStamp& stamp) {
    std::error_code error;
    stamp.size = std::filesystem::file_size(path, error);
    if (error) return false;
    stamp.modified = std::filesystem::last_write_time(path, error);
    return !error;
}

struct CachedDigest {
    FileStamp stamp;
    std::string digest;
};

class ArtifactDigestCache {
public:
    std::string digest(const std::string& path) {
        FileStamp before;
        const bool stamped = stamp_of(path, before);
        if (stamped) {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto found = digests_.find(path);
            if (found != digests_.end() && found->second.stamp == before) return found->second.digest;
        }
        // Hashed without the lock; a file that cannot be stamped is read
        // anyway so that its own error is the one raised.
        std::string digest = read_artifact_sha256(path);
        FileStamp after;
        // A file that changed while it was read is not cached.
        if (stamped && stamp_of(path, after) && after == before) {
            const std::lock_guard<std::mutex> lock(mutex_);
            digests_[path] = CachedDigest{before, digest};
        }
        return digest;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, CachedDigest> digests_;
};

ArtifactDigestCache& artifact_digest_cache() {
    static ArtifactDigestCache cache;
    return cache;
}

}  // namespace

std::string program_path(const std::string& trace_shader, const std::string& file_name) {
    return (std::filesystem::path(trace_shader).parent_path() / file_name).string();
}

std::vector<uint32_t> read_spirv_file(const std::string& path) {
    std::ifstream in;
    const std::streamoff size = open_at_end(in, path);
    if (size < 0) throw std::runtime_error("Vulkan shader not found: " + path);
    if (size <= 0 || size % 4 != 0) throw std::runtime_error("Invalid SPIR-V shader: " + path);
    std::vector<uint32_t> words(static_cast<size_t>(size) / 4);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(words.data()), size)) {
        throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    }
    return words;
}

void check_spirv_header(const std::vector<uint32_t>& words, const std::string& path, const std::string& call) {
    constexpr uint32_t kMagic = 0x07230203u;
    constexpr size_t kHeaderWords = 5;
    const auto version_ok = [](uint32_t v) {
        return (v & 0xFF0000FFu) == 0 && (v >> 16) == 1 && ((v >> 8) & 0xFFu) <= 6;
    };
    if (words.size() < kHeaderWords || words[0] != kMagic || !version_ok(words[1]) || words[3] == 0 || words[4] != 0) {
        throw std::runtime_error("Invalid SPIR-V shader: " + path + " (no SPIR-V 1.0 to 1.6 header; " + call +
                                 " was not made)");
    }
}

std::string read_artifact_sha256(const std::string& path) {
    const std::string tail = ". No fallback was performed.";
    std::ifstream in;
    const std::streamoff size = open_at_end(in, path);
    if (size < 0) throw std::runtime_error("native Field program artifact is missing: " + path + tail);
    if (size <= 0) throw std::runtime_error("native Field program artifact is empty: " + path + tail);
    std::vector<std::uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw std::runtime_error("native Field program artifact cannot be read: " + path + tail);
    }
    return sha256_hex_bytes(bytes);
}

std::string artifact_sha256(const std::string& path) { return artifact_digest_cache().digest(path); }

std::string shader_set_identity(const std::string& trace_shader, const std::vector<std::string>& file_names) {
    std::string digests;
    for (const std::string& name : file_names) digests += artifact_sha256(program_path(trace_shader, name));
    return sha256_hex(digests);
}

const char* field_workflow_name(uint32_t code) {
    // Only the low byte names the workflow.
    return backend::field_workflow_name(static_cast<std::uint8_t>(code & 0xFFu));
}

}  // namespace orvik::vulkan
