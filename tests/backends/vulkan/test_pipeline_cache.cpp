// The pipeline cache file: its name, the size limits of reading, the
// replacing write, and contexts opened over damaged files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/pipeline_cache.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Reads the whole file in binary. A file that cannot be opened gives an empty vector, because the
// stream iterator then equals the end iterator at once.
std::vector<char> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller opens it again. Old content is truncated, not appended to.
void write_all(const fs::path& p, const std::vector<char>& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(PipelineCacheFile, NameKeepsLeadingZeros) {
    const uint8_t uuid[VK_UUID_SIZE] = {0x00, 0x01, 0xab, 0xff, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xf0};
    // The two numbers are padded to eight hex digits each, 0x10005 to 00010005 and 0xabc to
    // 00000abc, and each UUID byte to two, so 4 becomes 04.
    const std::string name = format_pipeline_cache_file_name(0x10005, 0xabc, uuid);
    EXPECT_EQ(name, "pipeline-00010005-00000abc-0001abff0405060708090a0b0c0d0ef0.bin");
    // 9 characters of prefix, 8 + 1 + 8 + 1 for the numbers and dashes, 32 for the UUID and 4 for
    // the extension.
    EXPECT_EQ(name.size(), 63u);
}

TEST(PipelineCacheFile, ReadsOnlySizesFromOneByteTo256MiB) {
    TempDir dir;
    struct Case {
        uint64_t size;
        bool read;
    };
    // Sparse files: the large cases cost no disk.
    const Case cases[] = {{0, false}, {1, true}, {kMaxPipelineCacheBytes, true}, {kMaxPipelineCacheBytes + 1, false}};
    for (const Case& c : cases) {
        const fs::path file = dir.path / ("cache-" + std::to_string(c.size));
        std::ofstream(file, std::ios::binary).close();
        // Growing the empty file sets its length without writing data; the test compares lengths
        // only, not content.
        fs::resize_file(file, c.size);
        // A refused size comes back as an empty vector, so one byte above the maximum expects 0,
        // the same as an empty file.
        EXPECT_EQ(read_pipeline_cache_file(file.string()).size(), c.read ? c.size : 0) << c.size;
    }
    EXPECT_TRUE(read_pipeline_cache_file((dir.path / "missing").string()).empty());
    EXPECT_TRUE(read_pipeline_cache_file(dir.path.string()).empty()) << "a directory is no cache file";
}

TEST(PipelineCacheFile, WriteReplacesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path location = dir.path / "pipeline.bin";
    write_all(location, {'o', 'l', 'd'});
    ASSERT_TRUE(write_pipeline_cache_file(location.string(), {'n', 'e', 'w', '!'}));
    EXPECT_EQ(read_all(location), (std::vector<char>{'n', 'e', 'w', '!'}));
    // The one entry left is the target itself; a leftover temporary beside it would make the count
    // 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A write that cannot replace the target keeps whatever was there and
// cleans up after itself.
TEST(PipelineCacheFile, FailedReplacementKeepsTheOldFile) {
    TempDir dir;
    const fs::path location = dir.path / "pipeline.bin";
    // A directory with a file in it stands where the cache file should go. A regular file can
    // neither be renamed over it nor opened in its place, whatever the user's permissions.
    fs::create_directory(location);
    write_all(location / "inside", {'x'});
    EXPECT_FALSE(write_pipeline_cache_file(location.string(), {'n', 'e', 'w'}));
    EXPECT_TRUE(fs::exists(location / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
        << "the temporary file was left behind";
}

using PipelineCacheContextTest = testing::DeviceTest;

TEST_F(PipelineCacheContextTest, CreatesTheDirectoryAndPersistsIntoIt) {
    TempDir dir;
    const fs::path nested = dir.path / "a" / "b";
    std::string location;
    {
        // Neither "a" nor "b" exists yet, so the constructor has to create both levels.
        VulkanContext context(0, nested.string());
        location = context.pipeline_cache_location;
        EXPECT_EQ(fs::path(location).parent_path(), nested);
        EXPECT_EQ(fs::path(location).filename().string(), pipeline_cache_file_name(context.physical_device));
        EXPECT_TRUE(context.persist_pipeline_cache());
    }
    EXPECT_GT(fs::file_size(location), 0u);
    // The second context opens over the file the first one left and must settle on the same path,
    // since the device is the same.
    VulkanContext again(0, nested.string());
    EXPECT_EQ(again.pipeline_cache_location, location);
}

TEST_F(PipelineCacheContextTest, DamagedFilesGiveAWorkingContext) {
    TempDir dir;
    std::string location;
    std::vector<char> valid;
    {
        VulkanContext context(0, dir.path.string());
        location = context.pipeline_cache_location;
        ASSERT_TRUE(context.persist_pipeline_cache());
        valid = read_all(location);
    }
    // The seed is fixed and the output of mt19937 is set by the C++ standard, so each run writes
    // the same noise.
    std::mt19937 random(7);
    std::vector<char> noise(4096);
    for (char& c : noise) c = static_cast<char>(random());
    // Only bytes from 32 on are inverted, every third one. The header still matches this device,
    // so a check of the header alone accepts the file.
    std::vector<char> flipped = valid;
    // The header is 32 bytes; everything after it is the driver's body.
    for (size_t i = 32; i < flipped.size(); i += 3) flipped[i] = static_cast<char>(~flipped[i]);
    struct Case {
        const char* what;
        std::vector<char> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"random bytes", noise},
        {"cut in half", std::vector<char>(valid.begin(), valid.begin() + valid.size() / 2)},
        {"flipped body bytes", flipped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites what the persist of the round before wrote, so every case starts
        // from its own damage.
        write_all(location, c.bytes);
        VulkanContext context(0, dir.path.string());
        // An empty command buffer goes through the queue, which shows that the context works
        // beyond its construction.
        context.immediate_submit([](VkCommandBuffer) {});
        EXPECT_TRUE(context.persist_pipeline_cache());
    }
}

TEST_F(PipelineCacheContextTest, UnusableDirectoriesMeanNoPersistence) {
    TempDir dir;
    const fs::path blocker = dir.path / "file";
    write_all(blocker, {'x'});
    // The parent of the requested directory is a regular file, so the directory cannot be created.
    // The context still comes up, and its empty location is how it says that nothing will be
    // persisted.
    VulkanContext under_a_file(0, (blocker / "cache").string());
    EXPECT_TRUE(under_a_file.pipeline_cache_location.empty());
    EXPECT_FALSE(under_a_file.persist_pipeline_cache());

    const fs::path removed = dir.path / "gone";
    VulkanContext context(0, removed.string());
    // Here the directory could be made, so the location is set. It is deleted only afterwards, and
    // the failure shows up as the return value of the persist, with the location no guide to it.
    EXPECT_FALSE(context.pipeline_cache_location.empty());
    fs::remove_all(removed);
    EXPECT_FALSE(context.persist_pipeline_cache());
}

}  // namespace
}  // namespace orvik::vulkan
