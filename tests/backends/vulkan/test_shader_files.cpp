// Program files beside the trace shader, their digests and set identities,
// workflow names, dispatch grids and the storage-range check: host-side
// rules that need no device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "core/sha256.h"
#include "tests/support/expect_error.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The identity expected for an empty program list, where no digest text is fed to the hash.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Binary mode keeps the bytes as given, and trunc replaces any earlier contents. The stream is a
// temporary that closes at the end of the statement, so the file is complete before a caller reads
// it.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ProgramPath, ProgramsLieBesideTheTraceShader) {
    struct Case {
        const char* trace_shader;
        const char* expected;
    };
    // An absolute directory, a relative one and a bare file name. The bare name must come back
    // bare, with no "./" added in front.
    const Case cases[] = {
        {"/data/shaders/trace.spv", "/data/shaders/forward_flux.spv"},
        {"shaders/trace.spv", "shaders/forward_flux.spv"},
        {"trace.spv", "forward_flux.spv"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(program_path(c.trace_shader, "forward_flux.spv"), c.expected) << c.trace_shader;
    }
}

TEST(ReadSpirvFile, RefusesMissingEmptyAndMisalignedFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        bool exists;
        std::string bytes;
        const char* message;
    };
    // The six-byte file begins with a correct magic number, so its refusal is due to the length,
    // which is no multiple of four. Its string is built with an explicit size because the zero
    // bytes would otherwise end it early.
    const Case cases[] = {
        {"missing.spv", false, "", "Vulkan shader not found: "},
        {"empty.spv", true, "", "Invalid SPIR-V shader: "},
        {"six.spv", true, std::string("\x03\x02\x23\x07\x00\x00", 6), "Invalid SPIR-V shader: "},
    };
    for (const Case& c : cases) {
        const std::string path = (dir.path / c.name).string();
        if (c.exists) write_file(path, c.bytes);
        test::expect_error<std::runtime_error>([&] { read_spirv_file(path); }, c.message + path);
    }
}

TEST(ReadSpirvFile, ReadsWordsInFileOrder) {
    TempDir dir;
    const std::string path = (dir.path / "two.spv").string();
    // Not SPIR-V at all: the driver judges the contents, not the reader.
    write_file(path, std::string("\x03\x02\x23\x07\xff\x00\x00\x01", 8));
    // The low byte comes first in each word: 03 02 23 07 reads as 0x07230203 and ff 00 00 01 as
    // 0x010000ff.
    EXPECT_EQ(read_spirv_file(path), (std::vector<uint32_t>{0x07230203u, 0x010000ffu}));
}

TEST(CheckSpirvHeader, TakesSpirvOneAndRefusesTheRestBeforeTheDriver) {
    const uint32_t magic = 0x07230203u;
    struct Case {
        std::vector<uint32_t> words;
        bool accepted;
    };
    // The words are magic, version, generator, id bound and schema. The version holds the major
    // number in bits 16 to 23 and the minor in bits 8 to 15, so 0x00010600 is 1.6. A generator of
    // 7 and a word after the header are both accepted. Each refused row with five words breaks a
    // single field.
    const Case cases[] = {
        {{magic, 0x00010500u, 0, 12, 0}, true},        {{magic, 0x00010000u, 7, 1, 0, 0x00020011u}, true},
        {{magic, 0x00010600u, 0, 12, 0}, true},        {{magic, 0x00010500u, 0, 12}, false},  // shorter than a header
        {{0x03022307u, 0x00010500u, 0, 12, 0}, false},  // the other byte order
        {{0xdeadbeefu, 0x00010500u, 0, 12, 0}, false},  // random words
        {{magic, 0x00010700u, 0, 12, 0}, false},  // a SPIR-V this check does not know
        {{magic, 0x00020000u, 0, 12, 0}, false},  // major version 2
        {{magic, 0x01010500u, 0, 12, 0}, false},  // reserved version bytes set
        {{magic, 0x00010500u, 0, 0, 0}, false},  // no ids
        {{magic, 0x00010500u, 0, 12, 1}, false},  // unknown schema
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(check_spirv_header(c.words, "p.spv", "vkCreateShaderModule(x)"));
        } else {
            // Every refused header gives the same message. It quotes the file name and the call
            // text passed in, so the reader learns which driver call was skipped.
            test::expect_error<std::runtime_error>(
                [&] { check_spirv_header(c.words, "p.spv", "vkCreateShaderModule(x)"); },
                "Invalid SPIR-V shader: p.spv (no SPIR-V 1.0 to 1.6 header; vkCreateShaderModule(x) was not made)");
        }
    }
}

TEST(ArtifactSha256, RefusesMissingAndEmptyArtifacts) {
    TempDir dir;
    const std::string missing = (dir.path / "missing.spv").string();
    const std::string empty = (dir.path / "empty.spv").string();
    write_file(empty, "");
    // Both functions share a signature, so one loop can hold them to the same refusals and the
    // same wording.
    for (auto digest : {read_artifact_sha256, artifact_sha256}) {
        test::expect_error<std::runtime_error>([&] { digest(missing); }, "native Field program artifact is missing: " +
                                                                             missing + ". No fallback was performed.");
        // An empty file is refused instead of being given the digest of zero bytes, which would
        // look like a valid identity.
        test::expect_error<std::runtime_error>([&] { digest(empty); }, "native Field program artifact is empty: " +
                                                                           empty + ". No fallback was performed.");
    }
}

TEST(ArtifactSha256, HashesAFileOnceAndAgainWhenItChanges) {
    TempDir dir;
    const fs::path path = dir.path / "forward_flux.spv";
    write_file(path, "abcd");
    // Saved before the rewrite below, so that the first time can be put back.
    const fs::file_time_type written = fs::last_write_time(path);
    // The first call reads the file and fills the cache that the next check relies on.
    EXPECT_EQ(artifact_sha256(path.string()), sha256_hex("abcd"));

    // Same size and time, other bytes: the cached digest proves the file
    // was not read again.
    write_file(path, "wxyz");
    // The rewrite moved the time, so it is set back. With path, size and time all as before, the
    // cache has nothing to tell the two contents apart.
    fs::last_write_time(path, written);
    EXPECT_EQ(artifact_sha256(path.string()), sha256_hex("abcd"));

    // A rebuilt program (new time) is hashed again, so identities follow
    // the bytes a pipeline is built from.
    fs::last_write_time(path, written + std::chrono::seconds(1));
    // The size is still four bytes, so the new time alone triggers the second read. Setting it a
    // full second ahead avoids depending on how finely the file system records time.
    EXPECT_EQ(artifact_sha256(path.string()), sha256_hex("wxyz"));
    EXPECT_EQ(read_artifact_sha256(path.string()), sha256_hex("wxyz"));
}

TEST(ShaderSetIdentity, HashesTheDigestTextInListOrder) {
    TempDir dir;
    // The contents of trace.spv appear in no expected value: its path only locates the directory
    // of the listed programs.
    write_file(dir.path / "trace.spv", "trace");
    write_file(dir.path / "a.spv", "first");
    write_file(dir.path / "b.spv", "second");
    const std::string trace = (dir.path / "trace.spv").string();
    const std::string a = sha256_hex("first");
    const std::string b = sha256_hex("second");
    // The hash runs over the two hexadecimal digests joined as text, 128 characters, and not over
    // the bytes of the files. Swapping the list changes that text and therefore the identity.
    EXPECT_EQ(shader_set_identity(trace, {"a.spv", "b.spv"}), sha256_hex(a + b));
    EXPECT_EQ(shader_set_identity(trace, {"b.spv", "a.spv"}), sha256_hex(b + a));
    EXPECT_EQ(shader_set_identity(trace, {}), kEmptySha256);
    // One missing program refuses the whole set, although a.spv is present and could be hashed.
    test::expect_error<std::runtime_error>([&] { shader_set_identity(trace, {"a.spv", "gone.spv"}); },
                                           "native Field program artifact is missing: " +
                                               (dir.path / "gone.spv").string() + ". No fallback was performed.");
}

TEST(FieldWorkflowName, NamesTheLowByte) {
    struct Case {
        uint32_t code;
        const char* name;
    };
    // Only code & 0xFF selects the name: 0x105 gives 5, 0x100 gives 0 and 0xFFFFFF03 gives 3. Low
    // bytes without a name, such as 0 and 7, give "unknown" rather than an error.
    const Case cases[] = {{0, "unknown"},     {1, "optical_surface"}, {2, "optical_flux"},
                          {3, "lidar"},       {4, "thermal_surface"}, {5, "energy_balance"},
                          {6, "sif"},         {7, "unknown"},         {0x105, "energy_balance"},
                          {0x100, "unknown"}, {0xFFFFFF03u, "lidar"}};
    for (const Case& c : cases) EXPECT_STREQ(field_workflow_name(c.code), c.name) << c.code;
}

TEST(DispatchGrid, SpillsPast65535GroupsIntoY) {
    struct Case {
        uint32_t groups;
        uint32_t x, y;
    };
    // Up to 65535 groups fit in one row; beyond that x stays at 65535 and y is the row count
    // rounded up. 70000 groups need 2 rows, and UINT32_MAX is exactly 65535 * 65537. Zero groups
    // give an empty grid, with z still 1.
    const Case cases[] = {{0, 0, 0},         {1, 1, 1},          {65535, 65535, 1},  {65536, 65535, 2},
                          {70000, 65535, 2}, {131070, 65535, 2}, {131071, 65535, 3}, {UINT32_MAX, 65535, 65537}};
    for (const Case& c : cases) {
        const DispatchGrid grid = dispatch_grid(c.groups);
        EXPECT_EQ(grid.x, c.x) << c.groups;
        EXPECT_EQ(grid.y, c.y) << c.groups;
        EXPECT_EQ(grid.z, 1u) << c.groups;
        // Every group is dispatched, and less than one row is left idle.
        EXPECT_GE(uint64_t{grid.x} * grid.y, c.groups);
        // For 70000 groups, 131070 - 70000 = 61070 are idle, less than a row of 65535. The
        // subtraction is unsigned and relies on the check before it. The maximum with 1 lets the
        // empty grid pass, since 0 < 1.
        EXPECT_LT(uint64_t{grid.x} * grid.y - c.groups, std::max<uint64_t>(grid.x, 1)) << c.groups;
    }
}

TEST(DispatchGrid, CountsWorkgroupsRoundingUp) {
    struct Case {
        uint64_t items;
        uint32_t size, groups;
    };
    // A partly filled group still counts as one: 65 items in groups of 64 take 2.
    const Case cases[] = {{0, 64, 0}, {1, 64, 1}, {64, 64, 1}, {65, 64, 2}, {128, 128, 1}, {129, 128, 2}};
    for (const Case& c : cases) EXPECT_EQ(workgroup_count(c.items, c.size), c.groups) << c.items;
    // 2^40 / 64 = 2^34 groups, which no 32-bit count can hold. The call must throw rather than
    // return a truncated number.
    test::expect_error<std::overflow_error>([] { workgroup_count(uint64_t{1} << 40, 64); },
                                            "Vulkan dispatch workgroup count exceeds native device indexing");
}

TEST(StorageRange, RefusesARangeAboveTheDeviceLimit) {
    // The limit is inclusive: 1024 bytes pass at a limit of 1024, and 1025 do not. An empty range
    // passes as well.
    EXPECT_NO_THROW(check_storage_range(3, 1024, 1024));
    EXPECT_NO_THROW(check_storage_range(0, 0, 1024));
    test::expect_error<std::runtime_error>(
        [] { check_storage_range(3, 1025, 1024); },
        "Vulkan: storage buffer binding 3 spans 1025 bytes, above the device's maxStorageBufferRange of 1024 bytes");
    // One byte above the largest 32-bit limit. Narrowed to 32 bits the span would become 0 and
    // pass, so the comparison has to stay in 64 bits.
    test::expect_error<std::runtime_error>([] { check_storage_range(1, uint64_t{1} << 32, UINT32_MAX); },
                                           "Vulkan: storage buffer binding 1 spans 4294967296 bytes, above the "
                                           "device's maxStorageBufferRange of 4294967295 bytes");
}

}  // namespace
}  // namespace orvik::vulkan
