/*
 * Keeps the launch buffers that calls reuse and tears down what the Simulator holds on the device.
 * The ensure functions remember the (paths, bands) pair their buffers were made for: the same pair
 * reuses them, another one reallocates. clear_transport_status zeroes a device word before a
 * launch, and transport_failures reads it back afterwards. Teardown starts in the destructor with
 * the context's device current, frees the buffers first and then destroys the OptiX objects family
 * by family, dependents before what they were built from.
 */
#include "backends/optix/runtime/simulator.h"

#include <limits>
#include <stdexcept>
#include <type_traits>

#include "backends/optix/programs/path_records.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/device_buffers.h"
#include "core/runtime/blocking_wait.h"
#include "core/transport_failure.h"

namespace orvik::optix {

// Keeps a pointer to the context, which must outlive this object: the destructor still asks it for
// the device id.
Simulator::Simulator(OptiXContext& context, std::string program_dir)
    : context_(&context), program_dir_(std::move(program_dir)) {}

void Simulator::make_device_current() const { context_->make_current(); }

// Only checks, without taking the gate. A call made from inside a running one, say from a progress
// callback, could never get its turn, because the outer call cannot return before it does. A gate
// held by another thread does not throw here.
void Simulator::refuse_nested_call() const {
    if (call_gate_.held_here()) {
        throw std::runtime_error(
            "OptiX: the Simulator is in use by a running call; it cannot take another call until that call "
            "returns");
    }
}

Simulator::~Simulator() {
    // As the context's: without the interpreter lock, on the context's device.
    const BlockingWait wait;
    // The result is dropped because a destructor must not throw.
    cudaSetDevice(context_->device_id());
    // Freed here because release_device_resources does not cover this word.
    release_device(transport_status_);
    release_device_resources();
}

namespace {

template <size_t N>
void release_all(std::array<CUdeviceptr, N>& buffers) noexcept {
    for (CUdeviceptr& b : buffers) release_device(b);
}

void release_records(SbtRecordBuffers& records) noexcept {
    release_device(records.raygen);
    release_device(records.miss);
    release_device(records.hit);
}

// The OptiX handles are pointers to distinct opaque types, so the handle's type picks the destroy
// call at compile time; whatever is neither pipeline nor group is taken as a module. Nulling the
// handle makes a second call a no-op.
template <typename Handle>
void destroy(Handle& handle) noexcept {
    if (handle == nullptr) return;
    if constexpr (std::is_same_v<Handle, OptixPipeline>) {
        optix_table().optixPipelineDestroy(handle);
    } else if constexpr (std::is_same_v<Handle, OptixProgramGroup>) {
        optix_table().optixProgramGroupDestroy(handle);
    } else {
        optix_table().optixModuleDestroy(handle);
    }
    handle = nullptr;
}

template <typename Handle, size_t N>
void destroy(std::array<Handle, N>& handles) noexcept {
    for (Handle& h : handles) destroy(h);
}

}  // namespace

void Simulator::release_device_resources() noexcept {
    // Buffers.
    release_all(backward_raygen_records_);
    release_device(optical_miss_records_);
    release_device(optical_hit_records_);
    release_device(forward_raygen_record_);
    release_all(flux_raygen_records_);
    release_all(lidar_raygen_records_);
    for (GrowingBuffer& b : lidar_buffers_) release_device(b.address);
    release_device(four_component_raygen_record_);
    for (GrowingBuffer& b : four_component_buffers_) release_device(b.address);
    release_records(eb_records_);
    release_device(eb_top_);
    release_device(eb_bottom_);
    release_device(eb_sw_albedos_);
    for (SbtRecordBuffers& r : eb_mb_mesh_records_) release_records(r);
    release_device(eb_mb_raygen_record_);
    release_all(eb_mb_buffers_);
    release_device(tvl_raygen_record_);
    release_all(tvl_buffers_);
    release_records(mw_records_);
    release_all(mw_buffers_);
    // These lists vary in length, so they are emptied as well as freed, leaving no stale addresses
    // behind.
    for (std::vector<CUdeviceptr>& list : mw_buffer_lists_) {
        for (CUdeviceptr& b : list) release_device(b);
        list.clear();
    }
    release_device(mw_active_raygen_record_);
    release_device(film_);
    // The list holds pointers to the members, so release_device acts on the members themselves and
    // not on copies.
    for (CUdeviceptr* b : {&hits_, &rngs_, &tp_, &rad_, &dynamic_throughput_, &dynamic_radiance_, &params_}) {
        release_device(*b);
    }
    launch_size_ = {};
    film_size_ = {};
    dynamic_size_ = {};

    // Optical: pipelines, then groups, then modules.
    destroy(backward_pipelines_);
    destroy(forward_pipelines_);
    destroy(flux_pipelines_);
    destroy(lidar_pipelines_);
    destroy(four_component_pipeline_);
    destroy(backward_raygen_groups_);
    destroy(forward_raygen_groups_);
    destroy(forward_turbid_raygen_group_);
    destroy(flux_raygen_groups_);
    destroy(lidar_raygen_groups_);
    destroy(four_component_raygen_group_);
    destroy(miss_radiance_group_);
    destroy(miss_shadow_group_);
    destroy(hit_radiance_group_);
    destroy(hit_shadow_group_);
    destroy(backward_modules_);
    destroy(forward_modules_);
    destroy(flux_modules_);
    destroy(lidar_modules_);
    destroy(four_component_module_);
    destroy(hit_module_);
    destroy(miss_module_);
    // Energy balance and leaf reverse transfer: their pipelines share the
    // EB groups and module.
    destroy(eb_pipeline_);
    destroy(eb_mb_pipeline_);
    destroy(tvl_pipeline_);
    destroy(eb_mb_mesh_pipelines_);
    destroy(eb_raygen_group_);
    destroy(eb_miss_group_);
    destroy(eb_hit_group_);
    destroy(eb_mb_raygen_group_);
    destroy(tvl_raygen_group_);
    destroy(eb_mb_mesh_raygen_groups_);
    destroy(eb_mb_mesh_miss_groups_);
    destroy(eb_mb_mesh_hit_groups_);
    destroy(eb_module_);
    destroy(eb_mb_mesh_modules_);
    // Microwave: the active pipeline shares the passive miss and hit groups.
    destroy(mw_active_pipeline_);
    destroy(mw_pipeline_);
    destroy(mw_active_raygen_group_);
    destroy(mw_raygen_group_);
    destroy(mw_miss_group_);
    destroy(mw_hit_group_);
    destroy(mw_active_module_);
    destroy(mw_module_);
    destroy(mw_hit_module_);
    destroy(mw_miss_module_);
    initialized_ = false;
    // The pipeline getters of these modes test the flags, so they must fall together with the
    // handles.
    eb_ready_ = eb_mb_ready_ = tvl_ready_ = mw_ready_ = mw_active_ready_ = false;
    eb_mb_mesh_ready_ = {};
}

void Simulator::ensure_launch_buffers(std::int32_t paths, std::int32_t bands) {
    if (paths < 0 || bands < 0) throw std::invalid_argument("launch path and band counts must not be negative");
    const LaunchSize wanted{paths, bands};
    // A new Simulator has size 0 x 0, so a first request for 0 x 0 would match; the params_ test
    // still sends it on to allocate.
    if (wanted == launch_size_ && params_ != 0) return;
    // The programs index paths x bands with 32-bit integers.
    const std::int64_t entries = std::int64_t{paths} * bands;
    // The product is formed in 64 bits so that it cannot wrap before the test: 50000 paths x 50000
    // bands gives 2500000000, above 2147483647, and is refused with the old buffers intact.
    if (entries > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("launch paths x bands exceeds native device indexing");
    }
    const auto path_count = static_cast<size_t>(paths);
    const auto entry_bytes = static_cast<size_t>(entries) * sizeof(float);
    // Until all four are made, no pair matches: a failed call is redone.
    launch_size_ = {-1, -1};
    // The old buffers go before the new ones are requested, so the two sets never occupy device
    // memory together. params_ stays, since its size does not depend on the pair.
    for (CUdeviceptr* b : {&hits_, &rngs_, &tp_, &rad_}) release_device(*b);
    allocate_device(hits_, kPathHitBytes * path_count, "hits");
    allocate_device(rngs_, kPathRngBytes * path_count, "rngs");
    allocate_device(tp_, entry_bytes, "tp");
    allocate_device(rad_, entry_bytes, "rad");
    if (params_ == 0) allocate_device(params_, kLaunchParamsBytes, "params");
    launch_size_ = wanted;
}

// Throughput takes 4 bytes per path and band, radiance 8: 1000 paths x 200 bands need 800000 and
// 1600000 bytes. With an unchanged pair the throughput buffer is kept, and radiance is added or
// freed as with_radiance asks.
void Simulator::ensure_dynamic_spectrum_buffers(std::int32_t paths, std::int32_t bands, bool with_radiance) {
    if (paths < 0 || bands < 0) throw std::invalid_argument("launch path and band counts must not be negative");
    const LaunchSize wanted{paths, bands};
    if (wanted != dynamic_size_) {
        release_device(dynamic_throughput_);
        release_device(dynamic_radiance_);
    } else if (!with_radiance) {
        release_device(dynamic_radiance_);
    }
    const auto entries = static_cast<std::uint64_t>(paths) * static_cast<std::uint64_t>(bands);
    // Counts below zero were refused above, so no request equals this pair. If an allocation
    // throws, the next call releases both buffers and starts over.
    dynamic_size_ = {-1, -1};
    // Relies on release_device leaving 0 in a freed slot.
    if (dynamic_throughput_ == 0) allocate_device(dynamic_throughput_, 4 * entries, "dynamic spectrum throughput");
    if (with_radiance && dynamic_radiance_ == 0) {
        allocate_device(dynamic_radiance_, 8 * entries, "dynamic spectrum radiance");
    }
    dynamic_size_ = wanted;
}

// Call before each launch whose failures are to be read, or bits of an earlier launch would still
// be in the word.
CUdeviceptr Simulator::clear_transport_status() {
    if (transport_status_ == 0) allocate_device(transport_status_, sizeof(std::uint32_t), "transport status alloc");
    cuda_check(cudaMemset(reinterpret_cast<void*>(transport_status_), 0, sizeof(std::uint32_t)),
               "transport status reset");
    return transport_status_;
}

// Needs an earlier clear_transport_status, which allocates the word. Reading does not reset it, so
// a second call sees the same bits.
std::uint32_t Simulator::transport_failures() {
    std::uint32_t status = 0;
    cuda_check(
        cudaMemcpy(&status, reinterpret_cast<const void*>(transport_status_), sizeof status, cudaMemcpyDeviceToHost),
        "transport status download");
    return transport_failure_flags(status);
}

}  // namespace orvik::optix
