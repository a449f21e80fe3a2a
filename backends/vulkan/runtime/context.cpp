/*
 * Opens one Vulkan device for compute with ray query, runs short command recordings on its single
 * queue and tears everything down in dependency order. The constructor goes from instance to
 * ranked device, logical device, queue, pipeline cache and entry points, and calls destroy when a
 * step throws. immediate_submit borrows a slot, made of a command pool, its buffer and a fence, so
 * threads can record side by side while queue_mutex_ covers just the submit call. Idle slots and
 * the injected test failures have mutexes of their own. A lost device sets a flag that makes later
 * submissions throw at once.
 */
#include "backends/vulkan/runtime/context.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/vulkan/runtime/check_vk.h"
#include "backends/vulkan/runtime/pipeline_cache.h"
#include "core/runtime/blocking_wait.h"

namespace orvik::vulkan {

namespace {

// Fence timeouts are in nanoseconds, so all bits set means centuries: a wait ends when the fence
// signals or the device reports an error.
constexpr uint64_t kNoTimeout = ~uint64_t{0};

template <typename Fn>
void load_device_function(VkDevice device, const char* name, Fn& target) {
    // Vulkan returns null for a device extension command whose extension was not enabled, so this
    // can only succeed after create_device.
    target = reinterpret_cast<Fn>(vkGetDeviceProcAddr(device, name));
    if (target == nullptr) throw std::runtime_error(std::string("Vulkan: failed to load ") + name);
}

}  // namespace

VulkanContext::VulkanContext(int32_t device, const std::string& pipeline_cache_directory) : device_index(device) {
    // Refused before any Vulkan call; it also keeps the later cast to size_t from turning a
    // negative index into a huge one.
    if (device < 0) throw std::out_of_range("Vulkan device index must be non-negative");
    try {
        instance = create_vulkan_instance();
        std::vector<std::pair<VkPhysicalDevice, VulkanDeviceInfo>> compatible;
        const std::vector<VkPhysicalDevice> devices = enumerate_physical_devices(instance);
        for (uint32_t i = 0; i < devices.size(); ++i) {
            VulkanDeviceInfo info = describe_physical_device(devices[i], i);
            // The requested index counts compatible devices in ranked order, not the driver's
            // list. If the second of three devices is incompatible, index 1 means the lower ranked
            // of the other two, and index 2 is out of range.
            if (info.compatible) compatible.emplace_back(devices[i], std::move(info));
        }
        // A stable sort keeps devices of equal rank in the driver's order, so an index picks the
        // same device as long as that order holds.
        std::stable_sort(compatible.begin(), compatible.end(),
                         [](const auto& a, const auto& b) { return device_ranks_before(a.second, b.second); });
        if (compatible.empty()) {
            throw std::runtime_error("Vulkan: no device supports acceleration structures and ray query");
        }
        if (static_cast<size_t>(device) >= compatible.size()) {
            throw std::out_of_range("Vulkan compatible device index " + std::to_string(device) + " is outside [0, " +
                                    std::to_string(compatible.size()) + ")");
        }
        physical_device = compatible[device].first;
        device_info = compatible[device].second;
        queue_family_index = select_compute_queue_family(read_physical_device_report(physical_device).queue_families);
        create_device();
        vkGetDeviceQueue(device_, queue_family_index, 0, &queue);
        open_pipeline_cache(pipeline_cache_directory);
        load_entry_points();
        // The first submission's command buffer, made up front so that a
        // device that cannot make one is refused here.
        return_slot(take_slot());
    } catch (...) {
        // The destructor does not run when a constructor throws. destroy copes with any stage
        // reached, since handles not yet made are still null.
        destroy();
        throw;
    }
}

VulkanContext::~VulkanContext() {
    // A creation left running by an interrupted call adds its pipeline to the
    // cache before the cache is written.
    pipelines.finish_creations();
    if (device_ != VK_NULL_HANDLE) {
        // The cache contents are read through the device, so they are saved once it is idle and
        // before destroy removes both.
        wait_idle();
        persist_pipeline_cache();
    }
    destroy();
}

void VulkanContext::create_device() {
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = queue_family_index;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;

    // The acceleration structure extension requires deferred host operations to be enabled, even
    // though all builds here are recorded into command buffers.
    const char* extensions[] = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};
    VkPhysicalDeviceRayQueryFeaturesKHR ray_query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    ray_query.rayQuery = VK_TRUE;
    VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    accel.accelerationStructure = VK_TRUE;
    accel.pNext = &ray_query;
    VkPhysicalDeviceBufferDeviceAddressFeatures bda{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    bda.bufferDeviceAddress = VK_TRUE;
    // Enabling an extension does not switch on its features; this chain does, from buffer
    // addresses to acceleration structures to ray query. The structs are linked by address and
    // must stay alive until vkCreateDevice returns.
    bda.pNext = &accel;

    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = &bda;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = 3;
    info.ppEnabledExtensionNames = extensions;
    check_vk(vkCreateDevice(physical_device, &info, nullptr, &device_), "vkCreateDevice");
}

void VulkanContext::open_pipeline_cache(const std::string& directory) {
    std::vector<char> initial;
    if (!directory.empty()) {
        // Path errors are collected in ec and not thrown: a directory that cannot be made leaves
        // pipeline_cache_location empty, and the context then works with a cache that is not
        // written to disk.
        std::error_code ec;
        // The path is made absolute now because the file is written much later, when the process
        // may have changed its working directory.
        const std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
        if (!ec) std::filesystem::create_directories(absolute, ec);
        if (!ec) {
            pipeline_cache_location = (absolute / pipeline_cache_file_name(physical_device)).string();
            initial = read_pipeline_cache_file(pipeline_cache_location);
        }
    }
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = initial.size();
    info.pInitialData = initial.empty() ? nullptr : initial.data();
    VkResult result = vkCreatePipelineCache(device_, &info, nullptr, &pipeline_cache);
    // Without initial data there is nothing to drop, so a failure goes straight to the check
    // below.
    if (result != VK_SUCCESS && !initial.empty()) {
        // Data the driver refuses is no error: start with an empty cache.
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        result = vkCreatePipelineCache(device_, &info, nullptr, &pipeline_cache);
    }
    check_vk(result, "vkCreatePipelineCache");
}

void VulkanContext::load_entry_points() {
    load_device_function(device_, "vkCreateAccelerationStructureKHR", vkCreateAccelerationStructureKHR);
    load_device_function(device_, "vkDestroyAccelerationStructureKHR", vkDestroyAccelerationStructureKHR);
    load_device_function(device_, "vkGetAccelerationStructureBuildSizesKHR", vkGetAccelerationStructureBuildSizesKHR);
    load_device_function(device_, "vkCmdBuildAccelerationStructuresKHR", vkCmdBuildAccelerationStructuresKHR);
    load_device_function(device_, "vkGetAccelerationStructureDeviceAddressKHR",
                         vkGetAccelerationStructureDeviceAddressKHR);
}

VkFence VulkanContext::create_fence() {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Made signalled because immediate_submit waits on the fence before its first use; an
    // unsignalled one would block there with nothing pending.
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence made = VK_NULL_HANDLE;
    check_vk(vkCreateFence(device_, &info, nullptr, &made), "vkCreateFence(immediate)");
    return made;
}

std::unique_ptr<VulkanContext::SubmitSlot> VulkanContext::take_slot() {
    {
        // The lock covers only the look for an idle slot and is released before Vulkan objects are
        // made, so other threads can take and return slots meanwhile.
        const std::lock_guard<std::mutex> lock(slots_mutex_);
        if (!idle_slots_.empty()) {
            std::unique_ptr<SubmitSlot> slot = std::move(idle_slots_.back());
            idle_slots_.pop_back();
            return slot;
        }
    }
    // Command pools need external synchronisation: each slot has its own,
    // used by one thread at a time.
    auto slot = std::make_unique<SubmitSlot>();
    try {
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // The reset flag is what lets immediate_submit reset this one buffer and record it again.
        pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = queue_family_index;
        check_vk(vkCreateCommandPool(device_, &pool, nullptr, &slot->pool), "vkCreateCommandPool");
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = slot->pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        check_vk(vkAllocateCommandBuffers(device_, &alloc, &slot->command_buffer),
                 "vkAllocateCommandBuffers(immediate)");
        slot->fence = create_fence();
    } catch (...) {
        destroy_slot(*slot);
        throw;
    }
    const std::lock_guard<std::mutex> lock(slots_mutex_);
    // Counted only once complete, so a slot that failed halfway leaves the count alone. New slots
    // are made only when none is idle, so the total follows the largest number of submissions open
    // at once.
    ++slot_count_;
    return slot;
}

void VulkanContext::return_slot(std::unique_ptr<SubmitSlot> slot) noexcept {
    try {
        const std::lock_guard<std::mutex> lock(slots_mutex_);
        idle_slots_.push_back(std::move(slot));
    } catch (...) {
        // No room to keep it: it goes.
        if (slot) destroy_slot(*slot);
        // The lock in the try block was released when the exception left it, so taking the mutex
        // again does not deadlock. A failed push_back leaves slot unmoved, which is why it could
        // still be destroyed above.
        const std::lock_guard<std::mutex> lock(slots_mutex_);
        --slot_count_;
    }
}

void VulkanContext::destroy_slot(SubmitSlot& slot) noexcept {
    if (slot.fence != VK_NULL_HANDLE) vkDestroyFence(device_, slot.fence, nullptr);
    // The pool frees its command buffer.
    if (slot.pool != VK_NULL_HANDLE) vkDestroyCommandPool(device_, slot.pool, nullptr);
    // Clearing the handles makes a repeated call harmless.
    slot = SubmitSlot{};
}

size_t VulkanContext::submit_slot_count() const {
    const std::lock_guard<std::mutex> lock(slots_mutex_);
    // Includes slots lent out to running submissions, not just the idle ones.
    return slot_count_;
}

void VulkanContext::wait_idle() noexcept {
    if (device_ == VK_NULL_HANDLE) return;
    // Another thread's pass may be on the queue: wait without the
    // interpreter lock, then take the queue.
    const BlockingWait wait;
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    // Vulkan requires that no other thread uses the device's queues during this call, hence the
    // queue lock. The result is dropped because teardown goes on either way.
    vkDeviceWaitIdle(device_);
}

void VulkanContext::destroy() noexcept {
    if (device_ != VK_NULL_HANDLE) {
        // Only idle slots are reachable here, so all submissions must have ended before the
        // context is destroyed.
        for (std::unique_ptr<SubmitSlot>& slot : idle_slots_) destroy_slot(*slot);
        idle_slots_.clear();
        slot_count_ = 0;
        pipelines.destroy(device_);
        if (pipeline_cache != VK_NULL_HANDLE) vkDestroyPipelineCache(device_, pipeline_cache, nullptr);
        // Everything made from the device has to go before it, and the device before the instance.
        // The handles are nulled at the end so that a second call finds nothing to do.
        vkDestroyDevice(device_, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    pipeline_cache = VK_NULL_HANDLE;
    device_ = VK_NULL_HANDLE;
    instance = VK_NULL_HANDLE;
}

void VulkanContext::check_device_result(VkResult result, const std::string& name) {
    // The flag is set before check_vk throws, so the loss is remembered even if the caller
    // swallows the exception.
    if (result == VK_ERROR_DEVICE_LOST) device_lost_ = true;
    check_vk(result, name);
}

void VulkanContext::require_usable_device() const {
    if (device_lost_.load()) {
        throw std::runtime_error("Vulkan: the device was lost; no further work can run on this VulkanContext");
    }
}

// A slot taken for one submission, given back when the submission ends
// (its fence signalled, or null).
class VulkanContext::SlotLease {
public:
    explicit SlotLease(VulkanContext& context) : context_(context), slot_(context.take_slot()) {}
    // return_slot is noexcept, so the slot also gets back while an exception from a failed
    // submission unwinds.
    ~SlotLease() { context_.return_slot(std::move(slot_)); }
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    SubmitSlot& operator*() const { return *slot_; }

private:
    VulkanContext& context_;
    std::unique_ptr<SubmitSlot> slot_;
};

void VulkanContext::immediate_submit(const std::function<void(VkCommandBuffer)>& record) {
    require_usable_device();
    const SlotLease lease(*this);
    SubmitSlot& slot = *lease;
    // The fence is null here after an earlier submission from this slot was refused.
    if (slot.fence == VK_NULL_HANDLE) slot.fence = create_fence();
    check_device_result(vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, kNoTimeout), "vkWaitForFences(immediate)");
    check_vk(vkResetCommandBuffer(slot.command_buffer, 0), "vkResetCommandBuffer(immediate)");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check_vk(vkBeginCommandBuffer(slot.command_buffer, &begin), "vkBeginCommandBuffer");
    // If record throws, the fence is still signalled and the half-recorded buffer is reset on the
    // slot's next use, so the slot stays usable.
    record(slot.command_buffer);
    check_vk(vkEndCommandBuffer(slot.command_buffer), "vkEndCommandBuffer");

    // The fence is reset only once nothing can fail before the submission:
    // an unsignalled fence with nothing pending would block the next call
    // for ever.
    check_device_result(vkResetFences(device_, 1, &slot.fence), "vkResetFences(immediate)");
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.command_buffer;
    const std::optional<VkResult> injected = take_injected_failure("vkQueueSubmit");
    VkResult submitted = VK_SUCCESS;
    if (injected) {
        submitted = *injected;
    } else {
        // A queue must not be used by two threads at once; the lock spans the submit call alone,
        // not the recording or the wait.
        const std::lock_guard<std::mutex> lock(queue_mutex_);
        submitted = vkQueueSubmit(queue, 1, &submit, slot.fence);
    }
    // A lost device is left out because the check below marks the context unusable, so no later
    // submission waits on this fence.
    if (submitted != VK_SUCCESS && submitted != VK_ERROR_DEVICE_LOST) {
        // A refused submission leaves the fence unsignalled; the slot's next
        // submission makes a fresh, signalled one instead of waiting on it.
        vkDestroyFence(device_, slot.fence, nullptr);
        slot.fence = VK_NULL_HANDLE;
    }
    check_device_result(submitted, "vkQueueSubmit");
    // The wait needs no lock: another thread's submission goes in meanwhile.
    check_device_result(vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, kNoTimeout),
                        "vkWaitForFences(immediate completion)");
}

std::optional<VkResult> VulkanContext::take_injected_failure(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(seam_mutex_);
    if (!injected_failure_ || injected_failure_->name != name) return std::nullopt;
    // Only calls with the matching name count down. With passing at 2, two calls go ahead, the
    // third gets the failure and clears it, and the fourth goes ahead again.
    if (injected_failure_->passing > 0) {
        --injected_failure_->passing;
        return std::nullopt;
    }
    const VkResult result = injected_failure_->result;
    injected_failure_.reset();
    return result;
}

bool VulkanContext::take_poisoned_download() const {
    const std::lock_guard<std::mutex> lock(seam_mutex_);
    if (!poisoned_download_) return false;
    // Counts down like the injected failure: a value of 1 lets one download pass, and the next one
    // returns true and disarms it.
    if (*poisoned_download_ > 0) {
        --*poisoned_download_;
        return false;
    }
    poisoned_download_.reset();
    return true;
}

uint32_t VulkanContext::find_memory_type(uint32_t allowed_types, VkMemoryPropertyFlags required) const {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // Bit i of allowed_types stands for memory type i, so a mask of binary 1010 admits types 1
        // and 3. The first type with all required flags wins; extra flags do no harm, and required
        // 0 accepts the first allowed type.
        if ((allowed_types & (1u << i)) && (memory.memoryTypes[i].propertyFlags & required) == required) return i;
    }
    throw std::runtime_error("Vulkan: no compatible memory type");
}

bool VulkanContext::persist_pipeline_cache() noexcept {
    try {
        if (device_ == VK_NULL_HANDLE || pipeline_cache == VK_NULL_HANDLE || pipeline_cache_location.empty()) {
            return false;
        }
        size_t size = 0;
        if (vkGetPipelineCacheData(device_, pipeline_cache, &size, nullptr) != VK_SUCCESS) return false;
        // An empty or oversized cache is not written, which leaves an existing file as it was.
        if (size == 0 || size > kMaxPipelineCacheBytes) return false;
        std::vector<char> data(size);
        // If the cache grew since the size query, Vulkan answers VK_INCOMPLETE, which counts as a
        // failure here, so truncated data does not reach the file.
        if (vkGetPipelineCacheData(device_, pipeline_cache, &size, data.data()) != VK_SUCCESS) return false;
        // The second call may deliver fewer bytes than first announced; the unused tail is cut
        // off.
        data.resize(size);
        return write_pipeline_cache_file(pipeline_cache_location, data);
    } catch (...) {
        return false;
    }
}

}  // namespace orvik::vulkan
