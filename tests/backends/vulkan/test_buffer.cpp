// Device buffers on the machine's device: bounds, memory kinds, growth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using ::testing::ThrowsMessage;

// Exercises the Buffer type and the slot helpers that grow a cached buffer, on a real Vulkan
// device. The fixture opens one context per test, and each buffer is created from it with a size,
// usage and memory flags. Host transfers, moves and growth are then checked through the buffer's
// public fields and exact exception texts. Failures a driver would not produce on demand are armed
// on the context just before the call that should meet them. Only the growth arithmetic runs
// without the fixture.
constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

class BufferTest : public testing::DeviceTest {
protected:
    void SetUp() override {
        testing::DeviceTest::SetUp();
        // Skipping or failing in the base SetUp returns from that function only, so control still
        // arrives here. Without this check a context would be opened even when no usable device
        // was found.
        if (!IsSkipped() && !HasFatalFailure()) context = std::make_unique<VulkanContext>(0, "");
    }
    // A fixture member outlives the locals of a test body, so buffers declared there are destroyed
    // while their context still exists.
    std::unique_ptr<VulkanContext> context;
};

TEST_F(BufferTest, RefusesAnEmptyBuffer) {
    EXPECT_THAT([&] { Buffer(*context, 0, kStorage, kHostCoherentMemory); },
                ThrowsMessage<std::invalid_argument>("Vulkan buffer size must be non-zero"));
}

TEST_F(BufferTest, TransfersOnlyInsideTheAllocation) {
    Buffer buffer(*context, 64, kStorage, kHostCoherentMemory);
    std::vector<uint8_t> bytes(64);
    // Each byte equals its own offset, so the tail read from 48 must start with 48 and end with
    // 63.
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    buffer.upload(bytes.data(), 64, 0);
    uint8_t tail[16] = {};
    buffer.download(tail, 16, 48);
    EXPECT_EQ(tail[0], 48);
    EXPECT_EQ(tail[15], 63);

    const char* down = "Vulkan: buffer download is outside allocation";
    const char* up = "Vulkan: buffer upload is outside allocation";
    struct Case {
        void* host;
        VkDeviceSize bytes, offset;
    };
    // The cases are one byte past the end, an empty transfer, a start exactly at the end, and an
    // offset of 2^64 - 9. Adding 16 to the last one wraps to 7, so a plain offset + bytes <= size
    // test would accept it.
    const Case outside[] = {{tail, 16, 49}, {nullptr, 0, 0}, {tail, 1, 64}, {tail, 16, ~VkDeviceSize{0} - 8}};
    for (const Case& c : outside) {
        EXPECT_THAT([&] { buffer.download(c.host, c.bytes, c.offset); }, ThrowsMessage<std::out_of_range>(down));
        EXPECT_THAT([&] { buffer.upload(c.host, c.bytes, c.offset); }, ThrowsMessage<std::out_of_range>(up));
    }
    std::vector<uint8_t> again(64);
    buffer.download(again.data(), 64, 0);
    EXPECT_EQ(again, bytes) << "a refused transfer changed the buffer";
}

TEST_F(BufferTest, MemoryFlagsAreTheSetThatWasSatisfied) {
    struct Case {
        VkMemoryPropertyFlags required, preferred, expected;
    };
    // lavapipe's only memory type is device local, host visible, coherent
    // and cached; it has nothing lazily allocated.
    const Case cases[] = {
        {6, 7, 7},
        {6, 0, 6},
        {6, 6 | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, 6},
        {1, 0, 1},
    };
    // Flags are the Vulkan bits 1 device local, 2 host visible and 4 coherent. The buffer reports
    // what was asked for and met, not all the type offers: required 6 with preferred 7 gives 7,
    // and required 6 alone gives 6.
    for (const Case& c : cases) {
        Buffer buffer(*context, 32, kStorage, c.required, c.preferred);
        EXPECT_EQ(buffer.memory_flags, c.expected) << c.required << " / " << c.preferred;
        // Mapping follows the reported flags. The buffer that asked only for device local memory
        // stays unmapped, even where its memory type is host visible.
        EXPECT_EQ(buffer.mapped != nullptr, (c.expected & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0);
    }
    Buffer device_only(*context, 32, kStorage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    const uint32_t word = 1;
    EXPECT_THAT([&] { device_only.upload(&word, 4, 0); },
                ThrowsMessage<std::runtime_error>("Vulkan: buffer memory is not host visible"));
    EXPECT_THAT([&] { Buffer(*context, 32, kStorage, VK_MEMORY_PROPERTY_PROTECTED_BIT); },
                ThrowsMessage<std::runtime_error>("Vulkan: no compatible memory type"));
}

TEST_F(BufferTest, MovingReleasesTheTargetAndEmptiesTheSource) {
    Buffer a(*context, 64, kStorage, kHostCoherentMemory);
    Buffer b(*context, 128, kStorage, kHostCoherentMemory);
    const VkBuffer handle = a.buffer;
    // The target owned a 128-byte buffer that this assignment has to release. Afterwards the
    // source is empty, so the release calls below also cover an emptied buffer and a second
    // release.
    b = std::move(a);
    EXPECT_EQ(b.buffer, handle);
    EXPECT_EQ(b.size, 64u);
    EXPECT_EQ(a.context, nullptr);
    EXPECT_EQ(a.buffer, VK_NULL_HANDLE);
    a.release();
    b.release();
    b.release();
}

TEST_F(BufferTest, DeviceAddressIsNonZero) {
    // Vulkan gives out an address only for buffers created with the device address usage bit.
    Buffer buffer(*context, 64, kStorage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, kHostCoherentMemory);
    EXPECT_NE(buffer.device_address(), 0u);
}

TEST(BufferGrowth, DoublesFromTheCurrentSize) {
    struct Case {
        VkDeviceSize current, request, expected;
    };
    // Growth starts at the current size, or at 256 when there is none, and doubles until the
    // request fits: 1000 takes 256, 512, 1024, and 2000 from 300 takes 600, 1200, 2400.
    const Case cases[] = {{0, 0, 256},        {0, 256, 256},   {0, 257, 512},    {0, 1000, 1024},
                          {1024, 1025, 2048}, {300, 301, 600}, {300, 2000, 2400}};
    for (const Case& c : cases) {
        EXPECT_EQ(grown_buffer_size(c.current, c.request), c.expected) << c.current << " -> " << c.request;
    }
    // Doubling from 256 reaches 2^63 at most in 64 bits, still below this request, and the next
    // step would wrap to 0; it must throw rather than loop.
    EXPECT_THROW(grown_buffer_size(0, ~VkDeviceSize{0}), std::overflow_error);
}

TEST_F(BufferTest, CachedSlotGrowsOnlyWhenARequestDoesNotFit) {
    std::unique_ptr<Buffer> slot;
    Buffer& first = ensure_buffer_capacity(slot, *context, 1000);
    EXPECT_EQ(first.size, 1024u);
    EXPECT_EQ(first.memory_flags, kDeviceLocalHostCoherentMemory);
    // The handle is copied because the growth further down may replace the object that first
    // refers to.
    const VkBuffer kept = first.buffer;
    EXPECT_EQ(ensure_buffer_capacity(slot, *context, 1024).buffer, kept);
    EXPECT_EQ(ensure_buffer_capacity(slot, *context, 1025).size, 2048u);

    std::unique_ptr<Buffer> small = std::make_unique<Buffer>(*context, 300, kStorage, kHostCoherentMemory);
    EXPECT_EQ(reserve_cached_buffer(small, *context, 301, kStorage).size, 600u);
}

// lavapipe never refuses memory (it grows a sparse file and ignores the
// outcome), so the device's answer to an allocation it cannot serve is
// injected.
TEST_F(BufferTest, AnUnallocatableBufferLeavesNothingBehind) {
    context->fail_next_call("vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // The constructor throws here, so the destructor never runs; whatever was created before the
    // failed allocation must be freed by the constructor itself. -2 is
    // VK_ERROR_OUT_OF_DEVICE_MEMORY.
    EXPECT_THAT([&] { Buffer(*context, 1 << 20, kStorage, kHostCoherentMemory); },
                ThrowsMessage<std::runtime_error>("Vulkan: vkAllocateMemory failed (-2)"));

    std::unique_ptr<Buffer> slot = std::make_unique<Buffer>(*context, 300, kStorage, kHostCoherentMemory);
    const VkBuffer kept = slot->buffer;
    context->fail_next_call("vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_THROW(reserve_cached_buffer(slot, *context, 301, kStorage), std::runtime_error);
    // The larger buffer has to exist before the old one is given up, or a failed growth would
    // leave the slot empty.
    EXPECT_EQ(slot->buffer, kept) << "a failed growth dropped the slot's buffer";
    EXPECT_EQ(slot->size, 300u);
    // A buffer object left behind is a validation error when the context goes.
}

// The tests' stand-in for a device that hands back garbage: the chosen
// download reads all-ones bytes, once, and the buffer keeps its contents.
TEST_F(BufferTest, APoisonedDownloadReadsAllOnesOnceAndLeavesTheBuffer) {
    Buffer buffer(*context, 8, kStorage, kHostCoherentMemory);
    const uint32_t words[2] = {7, 9};
    buffer.upload(words, sizeof words, 0);
    // The argument is the number of downloads to let through first: with 1, the first read gives
    // 9, the second all ones and the third 9 again.
    context->poison_next_download(1);
    std::vector<uint32_t> reads;
    for (int k = 0; k < 3; ++k) {
        uint32_t word = 0;
        buffer.download(&word, 4, 4);
        reads.push_back(word);
    }
    EXPECT_EQ(reads, (std::vector<uint32_t>{9, 0xFFFFFFFFu, 9}));
}

TEST_F(BufferTest, ABufferAboveTheAllocationLimitIsRefusedBeforeTheDriverSeesIt) {
    VkPhysicalDeviceMaintenance3Properties limits{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    // Chaining the structure makes the query below fill in the limit, so the expected text uses
    // this device's own number.
    properties.pNext = &limits;
    vkGetPhysicalDeviceProperties2(context->physical_device, &properties);
    const VkDeviceSize limit = limits.maxMemoryAllocationSize;
    EXPECT_THAT([&] { Buffer(*context, limit + 1, kStorage, kHostCoherentMemory); },
                ThrowsMessage<std::runtime_error>("Vulkan: a buffer of " + std::to_string(limit + 1) +
                                                  " bytes exceeds the device's maxMemoryAllocationSize of " +
                                                  std::to_string(limit) + " bytes"));
}

}  // namespace
}  // namespace orvik::vulkan
