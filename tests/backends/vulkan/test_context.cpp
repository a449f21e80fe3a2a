// The context on the machine's device: identity, submissions, and what a
// failed or lost submission leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using ::testing::ThrowsMessage;

using ContextTest = testing::DeviceTest;

TEST_F(ContextTest, OpensTheFirstRankedCompatibleDevice) {
    // Index 0 counts along the same list that describe_vulkan_devices returns, so the context must
    // have opened its front entry. Calling front() needs a non-empty list, which holds once the
    // context on index 0 has a device to open.
    const std::vector<VulkanDeviceInfo> devices = describe_vulkan_devices();
    VulkanContext context(0, "");
    EXPECT_EQ(context.device_index, 0);
    EXPECT_EQ(context.device_info.name, devices.front().name);
    EXPECT_EQ(context.device_info.physical_index, devices.front().physical_index);
    EXPECT_EQ(context.device_info.device_local_bytes, devices.front().device_local_bytes);
    EXPECT_TRUE(context.pipeline_cache_location.empty());
    EXPECT_FALSE(context.persist_pipeline_cache());
}

TEST_F(ContextTest, RefusesDeviceIndicesOutsideTheCompatibleList) {
    size_t compatible = 0;
    // Adding the bool counts 1 for a compatible device and 0 for a refused one. The index a
    // context takes runs over compatible devices only, so this count is also the first index past
    // the end: with two compatible devices, index 2 is refused with "is outside [0, 2)".
    for (const VulkanDeviceInfo& d : describe_vulkan_devices()) compatible += d.compatible;
    EXPECT_THAT([] { VulkanContext(-1, ""); },
                ThrowsMessage<std::out_of_range>("Vulkan device index must be non-negative"));
    const int32_t past = static_cast<int32_t>(compatible);
    EXPECT_THAT([past] { VulkanContext(past, ""); },
                ThrowsMessage<std::out_of_range>("Vulkan compatible device index " + std::to_string(past) +
                                                 " is outside [0, " + std::to_string(compatible) + ")"));
}

TEST_F(ContextTest, SubmissionsRunOneAfterAnother) {
    VulkanContext context(0, "");
    int recorded = 0;
    VkCommandBuffer first = VK_NULL_HANDLE;
    // One thread's submissions reuse one command buffer.
    const auto record = [&](VkCommandBuffer cb) {
        // The first recording stores its handle and later ones compare against it. The check at
        // the end that there is one submit slot says the same from the context's side.
        if (first == VK_NULL_HANDLE) first = cb;
        EXPECT_EQ(cb, first);
        ++recorded;
    };
    context.immediate_submit(record);
    context.immediate_submit(record);
    EXPECT_EQ(recorded, 2);
    // An empty std::function throws std::bad_function_call when it is called. The submission after
    // it must still get the same command buffer and raise the count to 3, so the exception may
    // neither use up the slot nor leave it blocked.
    EXPECT_THROW(context.immediate_submit(std::function<void(VkCommandBuffer)>()), std::bad_function_call);
    context.immediate_submit(record);
    EXPECT_EQ(recorded, 3);
    EXPECT_EQ(context.submit_slot_count(), 1u);
}

// Threads submitting at once each record into a command buffer of their own
// and wait for their own work; the validation layer's thread checks see the
// queue taken by one thread at a time.
TEST_F(ContextTest, SubmissionsFromSeveralThreadsRunAtOnce) {
    VulkanContext context(0, "");
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    constexpr uint32_t kWords = 1024;
    std::vector<Buffer> buffers;
    // The vector is complete before the first thread starts, and thread t touches only buffers[t].
    // Growing it while threads run would move elements they are using.
    for (int t = 0; t < kThreads; ++t) {
        buffers.emplace_back(context, kWords * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostCoherentMemory);
    }
    // The command buffers being recorded at this moment: never one twice.
    std::mutex recording_mutex;
    // A handle is in the set from the start of its recording callback to the end. If insert
    // reports that it is already there, two threads hold the same command buffer.
    std::set<VkCommandBuffer> recording;
    size_t most_recording = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint32_t> back(kWords);
            for (int round = 0; round < kRounds; ++round) {
                // Rounds stay below 1000, so each thread and round has a value of its own: thread
                // 2 in round 5 fills with 2005. A fill that belongs to another thread, or one left
                // over from an earlier round, therefore shows up in the download.
                const uint32_t value = static_cast<uint32_t>(t * 1000 + round);
                context.immediate_submit([&](VkCommandBuffer cb) {
                    {
                        // The inner scope releases the lock before the fill is recorded. Holding
                        // it for the whole callback would force the recordings to run one at a
                        // time, and the test would no longer exercise overlap.
                        const std::lock_guard<std::mutex> lock(recording_mutex);
                        EXPECT_TRUE(recording.insert(cb).second);
                        most_recording = std::max(most_recording, recording.size());
                    }
                    vkCmdFillBuffer(cb, buffers[t].buffer, 0, kWords * 4, value);
                    std::this_thread::yield();
                    const std::lock_guard<std::mutex> lock(recording_mutex);
                    recording.erase(cb);
                });
                // Reading back straight after immediate_submit is valid only if that call waited
                // for this thread's own fill to finish.
                buffers[t].download(back.data(), kWords * 4, 0);
                // A failed ASSERT returns from the enclosing lambda only, so it ends this thread's
                // rounds while the other threads carry on and the joins below still complete.
                ASSERT_THAT(back, ::testing::Each(value));
            }
        });
    }
    // After the joins nothing else writes most_recording, so it can be read below without the
    // mutex.
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(context.submit_slot_count(), static_cast<size_t>(kThreads));
    // The lower bound is the overlap actually observed, because the scheduler may not let all four
    // threads record at once. With three recordings open together there must be at least three
    // slots, and the line above allows at most four.
    EXPECT_GE(context.submit_slot_count(), most_recording);
}

// Each failure strikes between the start of a submission and the queue; the
// next submission must neither hang on the fence nor fail.
TEST_F(ContextTest, RecoversFromAFailureBeforeTheQueue) {
    struct Case {
        const char* what;
        std::function<void(VulkanContext&)> fail;
    };
    const Case cases[] = {
        {"throwing recording",
         [](VulkanContext& c) {
             EXPECT_THROW(c.immediate_submit([](VkCommandBuffer) { throw std::runtime_error("recording failed"); }),
                          std::runtime_error);
         }},
        {"refused submission",
         [](VulkanContext& c) {
             // The injected result replaces the outcome of the next vkQueueSubmit. The expected
             // message carries the numeric VkResult, and VK_ERROR_OUT_OF_HOST_MEMORY is -1.
             c.fail_next_call("vkQueueSubmit", VK_ERROR_OUT_OF_HOST_MEMORY);
             EXPECT_THAT([&] { c.immediate_submit([](VkCommandBuffer) {}); },
                         ThrowsMessage<std::runtime_error>("Vulkan: vkQueueSubmit failed (-1)"));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets a new context, so a failure in one cannot affect the next.
        VulkanContext context(0, "");
        k.fail(context);
        Buffer buffer(context, 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostCoherentMemory);
        // The words start as ones, so zeros in the download can only come from the fill submitted
        // after the failure. The fill clears 4 x 4 = 16 words, which is the whole 64-byte buffer.
        const uint32_t ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        buffer.upload(ones, sizeof ones, 0);
        context.immediate_submit(record_zero_fill_command(buffer, 4, 4));
        uint32_t back[16];
        buffer.download(back, sizeof back, 0);
        EXPECT_THAT(back, ::testing::Each(0u));
    }
}

TEST_F(ContextTest, ALostDeviceRefusesLaterWork) {
    VulkanContext context(0, "");
    // VK_ERROR_DEVICE_LOST is -4. The submission that meets the loss reports the failing call,
    // while later ones get the refusal text below, so the context has to remember the loss.
    // Creating a buffer is refused with the same text as submitting.
    context.fail_next_call("vkQueueSubmit", VK_ERROR_DEVICE_LOST);
    EXPECT_THAT([&] { context.immediate_submit([](VkCommandBuffer) {}); },
                ThrowsMessage<std::runtime_error>("Vulkan: vkQueueSubmit failed (-4)"));
    const char* refusal = "Vulkan: the device was lost; no further work can run on this VulkanContext";
    EXPECT_THAT([&] { context.immediate_submit([](VkCommandBuffer) {}); }, ThrowsMessage<std::runtime_error>(refusal));
    EXPECT_THAT([&] { Buffer(context, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory); },
                ThrowsMessage<std::runtime_error>(refusal));
    // Leaving the scope destroys the context: it must return.
}

TEST_F(ContextTest, ZeroFillClearsWordsPerItemTimesItems) {
    VulkanContext context(0, "");
    constexpr size_t kBytes = 400;
    Buffer buffer(context, kBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostCoherentMemory);
    const std::vector<uint8_t> filled(kBytes, 0xAB);
    buffer.upload(filled.data(), kBytes, 0);
    // 26 words times 3 items is 78 words, or 312 bytes. The remaining 88 of the 400 bytes must
    // keep 0xAB, which catches a fill that runs too far.
    context.immediate_submit(record_zero_fill_command(buffer, 26, 3));
    std::vector<uint8_t> back(kBytes);
    buffer.download(back.data(), kBytes, 0);
    EXPECT_EQ(std::count(back.begin(), back.begin() + 312, 0), 312);
    EXPECT_EQ(std::count(back.begin() + 312, back.end(), 0xAB), static_cast<long>(kBytes - 312));
    // Four items need 104 words, 416 bytes, which is more than the buffer has. The exception comes
    // from building the command, before anything is submitted.
    EXPECT_THROW(record_zero_fill_command(buffer, 26, 4), std::out_of_range);
    // Zero items must go through without an exception. Vulkan does not accept a fill of size 0,
    // which makes the empty range a case of its own.
    context.immediate_submit(record_zero_fill_command(buffer, 26, 0));
}

TEST_F(ContextTest, FindsTheLowestMatchingMemoryType) {
    VulkanContext context(0, "");
    // With all type bits allowed and no properties required, every memory type qualifies, so the
    // lowest index, 0, is the answer. A mask of 0 admits no type at all and must throw.
    EXPECT_EQ(context.find_memory_type(~0u, 0), 0u);
    EXPECT_THAT([&] { context.find_memory_type(0, 0); },
                ThrowsMessage<std::runtime_error>("Vulkan: no compatible memory type"));
}

}  // namespace
}  // namespace orvik::vulkan
