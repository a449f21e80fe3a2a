// Device records from synthetic driver reports: capabilities, the reason a
// device is refused, and the order in which devices are offered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/device_info.h"

namespace orvik::vulkan {
namespace {

// The 1 is a 64-bit VkDeviceSize, so products such as 64 * kGiB do not overflow 32-bit arithmetic.
constexpr VkDeviceSize kGiB = VkDeviceSize{1} << 30;

// A report of a device that runs the backend; cases switch parts off.
PhysicalDeviceReport capable_report(VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                                    VkDeviceSize local_bytes = 4 * kGiB) {
    PhysicalDeviceReport r;
    std::strcpy(r.properties.deviceName, "board");
    r.properties.deviceType = type;
    r.properties.apiVersion = VK_API_VERSION_1_3;
    r.memory.memoryHeapCount = 1;
    r.memory.memoryHeaps[0] = {local_bytes, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    r.queue_families = {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1}};
    r.extensions = {"VK_KHR_acceleration_structure", "VK_KHR_ray_query", "VK_KHR_deferred_host_operations"};
    // The feature flags are separate from the extension names above. A case can remove either one
    // alone and check that the other is not enough.
    r.buffer_device_address = r.acceleration_structure = r.ray_query = true;
    return r;
}

// Two cases break more than one thing to fix the order of the checks: the Vulkan version is
// reported ahead of ray query, and acceleration structures ahead of ray query. The other failing
// cases switch off a single part.
TEST(DeviceRecord, ReasonIsTheFirstMissingCapability) {
    struct Case {
        const char* what;
        void (*change)(PhysicalDeviceReport&);
        const char* reason;
    };
    const Case cases[] = {
        {"capable", [](PhysicalDeviceReport&) {}, ""},
        {"Vulkan 1.1 without ray query",
         [](PhysicalDeviceReport& r) {
             r.properties.apiVersion = VK_API_VERSION_1_1;
             r.ray_query = false;
             r.extensions.erase("VK_KHR_ray_query");
         },
         "requires Vulkan 1.2"},
        {"no compute family", [](PhysicalDeviceReport& r) { r.queue_families = {{VK_QUEUE_GRAPHICS_BIT, 1}}; },
         "no compute queue"},
        {"compute family without queues",
         [](PhysicalDeviceReport& r) { r.queue_families = {{VK_QUEUE_COMPUTE_BIT, 0}}; }, "no compute queue"},
        {"no deferred host operations",
         [](PhysicalDeviceReport& r) { r.extensions.erase("VK_KHR_deferred_host_operations"); },
         "acceleration structures unavailable"},
        {"acceleration structure feature off", [](PhysicalDeviceReport& r) { r.acceleration_structure = false; },
         "acceleration structures unavailable"},
        {"ray query extension without the feature", [](PhysicalDeviceReport& r) { r.ray_query = false; },
         "ray query unavailable"},
        {"ray query and acceleration structures missing",
         [](PhysicalDeviceReport& r) {
             // Clearing the set drops all three extensions, so both the acceleration structure and
             // the ray query checks would fail. The expected reason names the acceleration
             // structures.
             r.extensions.clear();
             r.ray_query = false;
         },
         "acceleration structures unavailable"},
        {"buffer device address off", [](PhysicalDeviceReport& r) { r.buffer_device_address = false; },
         "buffer device address unavailable"},
    };
    for (const Case& c : cases) {
        // Each case changes a new report, so one case's changes do not carry into the next.
        PhysicalDeviceReport report = capable_report();
        c.change(report);
        const VulkanDeviceInfo info = describe_device_report(report, 0);
        EXPECT_EQ(info.unavailable_reason, c.reason) << c.what;
        // The flag and the reason must agree: a device is compatible exactly when no reason is
        // given.
        EXPECT_EQ(info.compatible, std::string(c.reason).empty()) << c.what;
    }
}

TEST(DeviceRecord, CountsOnlyDeviceLocalHeaps) {
    PhysicalDeviceReport report = capable_report();
    report.memory.memoryHeapCount = 3;
    report.memory.memoryHeaps[0] = {kGiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    // This heap has no device-local flag and must not count, although it is the largest. The other
    // two add up to 1 GiB + 0.5 GiB, and shifting the byte count right by 20 gives 1536 MiB.
    report.memory.memoryHeaps[1] = {16 * kGiB, 0};
    report.memory.memoryHeaps[2] = {kGiB / 2, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    EXPECT_EQ(describe_device_report(report, 0).device_local_bytes >> 20, 1536u);
}

TEST(DeviceRecord, CopiesIdentityAndCapabilities) {
    PhysicalDeviceReport report = capable_report(VK_PHYSICAL_DEVICE_TYPE_CPU);
    // This id needs more than 16 bits, so a record that narrowed the vendor id would fail the
    // comparison below.
    report.properties.vendorID = 0x10005;
    report.properties.deviceID = 7;
    // The report holds no position of its own; physical_index is the second argument, passed
    // through unchanged.
    const VulkanDeviceInfo info = describe_device_report(report, 3);
    EXPECT_EQ(info.physical_index, 3u);
    EXPECT_EQ(info.name, "board");
    EXPECT_EQ(info.vendor_id, 0x10005u);
    EXPECT_EQ(info.device_id, 7u);
    // The type is stored as the plain VkPhysicalDeviceType number, and the CPU type is 4.
    EXPECT_EQ(info.device_type, 4);
    EXPECT_TRUE(info.has_compute_queue && info.has_acceleration_structure && info.has_ray_query &&
                info.has_buffer_device_address);
}

// The defaults make two records equal in all but the arguments given, so a ranking case spells out
// only the key it tests and those before it. The type is the raw Vulkan number: 0 other, 1
// integrated, 2 discrete, 3 virtual, 4 CPU.
VulkanDeviceInfo record(uint32_t index, int32_t type, bool compatible, VkDeviceSize bytes = kGiB, uint32_t vendor = 1,
                        uint32_t device = 1, const char* name = "board") {
    VulkanDeviceInfo d;
    d.physical_index = index;
    d.device_type = type;
    d.compatible = compatible;
    d.device_local_bytes = bytes;
    d.vendor_id = vendor;
    d.device_id = device;
    d.name = name;
    return d;
}

// Sorts its own copy and returns the physical indices in ranked order. The sort is stable, so
// records that the comparison treats as equal would keep their input order.
std::vector<uint32_t> ranked_indices(std::vector<VulkanDeviceInfo> devices) {
    std::stable_sort(devices.begin(), devices.end(), device_ranks_before);
    std::vector<uint32_t> order;
    for (const auto& d : devices) order.push_back(d.physical_index);
    return order;
}

TEST(DeviceRanking, OrdersByEveryKeyInTurn) {
    struct Case {
        const char* what;
        std::vector<VulkanDeviceInfo> devices;
        std::vector<uint32_t> expected;
    };
    // Compatibility outranks type and memory: a refused discrete GPU with 64 GiB comes after a CPU
    // device with 1 GiB. The type order 2, 1, 3, 4, 0 is not the numeric order, so comparing raw
    // values would fail. Memory that differs by one byte still decides, which rounding to MiB
    // would lose. The identical boards are listed with index 1 first, so a stable sort alone would
    // give {1, 0}; the comparison has to use the index to reach {0, 1}.
    const Case cases[] = {
        {"discrete before integrated, either enumeration order", {record(0, 1, true), record(1, 2, true)}, {1, 0}},
        {"discrete before integrated, other order", {record(0, 2, true), record(1, 1, true)}, {0, 1}},
        {"type ranks: discrete, integrated, virtual, CPU, other",
         {record(0, 0, true), record(1, 4, true), record(2, 3, true), record(3, 1, true), record(4, 2, true)},
         {4, 3, 2, 1, 0}},
        {"an incompatible discrete GPU after a compatible CPU device",
         {record(0, 2, false, 64 * kGiB), record(1, 4, true)},
         {1, 0}},
        {"more device-local memory first, compared in bytes",
         {record(0, 2, true, kGiB), record(1, 2, true, kGiB + 1)},
         {1, 0}},
        {"then the smaller vendor id", {record(0, 2, true, kGiB, 0x10de), record(1, 2, true, kGiB, 0x1002)}, {1, 0}},
        {"then the smaller device id", {record(0, 2, true, kGiB, 1, 9), record(1, 2, true, kGiB, 1, 2)}, {1, 0}},
        {"then the name, a prefix first",
         {record(0, 2, true, kGiB, 1, 1, "GPU B"), record(1, 2, true, kGiB, 1, 1, "GPU"),
          record(2, 2, true, kGiB, 1, 1, "GPU A")},
         {1, 2, 0}},
        {"identical boards by enumeration position", {record(1, 2, true), record(0, 2, true)}, {0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(ranked_indices(c.devices), c.expected) << c.what;
}

TEST(DeviceRanking, NeverPutsADeviceBeforeItself) {
    const VulkanDeviceInfo d = record(0, 2, true);
    // The standard sorts require a strict ordering. A comparison that is true for a record and
    // itself makes their behaviour undefined.
    EXPECT_FALSE(device_ranks_before(d, d));
}

TEST(QueueFamilyChoice, PrefersTheFirstComputeOnlyFamily) {
    const VkQueueFlags gc = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    // Compute-only here means compute without graphics; the transfer bit does not count against a
    // family.
    const VkQueueFlags c = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    struct Case {
        const char* what;
        std::vector<VkQueueFamilyProperties> families;
        uint32_t expected;
    };
    // The expected numbers are positions in the family list. In the second case the transfer
    // family at 0 is passed over and position 1 wins as the first match, not because it has two
    // queues. In the last case the compute-only family has no queues, so the choice falls back to
    // graphics+compute at 0.
    const Case cases[] = {
        {"compute-only after graphics+compute", {{gc, 1}, {c, 1}}, 1},
        {"first of two compute-only families", {{VK_QUEUE_TRANSFER_BIT, 1}, {c, 2}, {c, 1}}, 1},
        {"first graphics+compute when none is compute-only", {{VK_QUEUE_GRAPHICS_BIT, 1}, {gc, 1}, {gc, 1}}, 1},
        {"a compute-only family without queues is skipped", {{gc, 1}, {c, 0}}, 0},
    };
    for (const Case& k : cases) EXPECT_EQ(select_compute_queue_family(k.families), k.expected) << k.what;
    // One family has queues but no compute, the other has compute but no queues. Neither is
    // usable, so the choice throws instead of returning an index.
    EXPECT_THAT([&] { select_compute_queue_family({{VK_QUEUE_GRAPHICS_BIT, 1}, {c, 0}}); },
                ::testing::ThrowsMessage<std::runtime_error>("Vulkan: selected device has no compute queue"));
}

}  // namespace
}  // namespace orvik::vulkan
