// What a joint thermo-physiology run on CUDA hands the scene: the shared
// publication record, the device element values of the run, the staged
// Turbid state and the six thermal arrays on the device with their host
// snapshot. The run changes nothing in the scene;
// SceneManager::publish_joint_thermal_state takes the buffers over, and
// whatever the result still owns when it goes is freed with it.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/turbid/staged_device_state.h"
#include "physiology/joint_result.h"
#include "physiology/joint_thermal_inputs.h"
#include "turbid/state_store.h"
#include "turbid/state_token.h"

namespace orvik::optix {

// Primitive temperature, primitive emissivity, instance sunlit and shaded
// temperature, instance sunlit fraction, instance emissivity: the order of
// every six-array record below.
inline constexpr std::size_t kJointThermalArrays = 6;

// The host copies of the six arrays (primitive arrays of P values, instance
// arrays of N).
using JointThermalSnapshot = physiology::JointStagedThermalArrays;

// The six arrays of a run on the device and the cardinalities they were
// made for. Owns its arrays; move-only.
struct JointStagedThermalPublication {
    std::array<DeviceCopy, kJointThermalArrays> arrays{};
    std::uint32_t primitive_count = 0;
    std::uint32_t instance_count = 0;

    JointStagedThermalPublication() = default;
    JointStagedThermalPublication(JointStagedThermalPublication&& other) noexcept
        : arrays(std::exchange(other.arrays, {})), primitive_count(other.primitive_count),
          instance_count(other.instance_count) {}
    JointStagedThermalPublication& operator=(JointStagedThermalPublication&&) = delete;
    JointStagedThermalPublication(const JointStagedThermalPublication&) = delete;
    ~JointStagedThermalPublication() {
        for (DeviceCopy& copy : arrays) release_device(copy);
    }
    std::array<CUdeviceptr, kJointThermalArrays> addresses() const {
        std::array<CUdeviceptr, kJointThermalArrays> out{};
        for (std::size_t k = 0; k < kJointThermalArrays; ++k) out[k] = arrays[k].address;
        return out;
    }
};

struct JointThermoPhysiologyResult {
    physiology::JointThermalPublication publication;
    // The element values of the run (26 f32 per element), which become the
    // scene's generation buffer on publication.
    OwnedDeviceBuffer generation;
    // A copy of the scene's store with the derived static-physiology state,
    // its token (state id 0 when none was derived) and its device values
    // (32 planes of S f32) and convergence words (S u32).
    turbid::TurbidStateStore staged_store;
    turbid::TurbidStateToken first_token;
    OwnedDeviceBuffer turbid_state_values;
    OwnedDeviceBuffer turbid_convergence;
    // Added to the scene's counters on publication.
    std::uint64_t transport_traces = 0;
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
    JointStagedThermalPublication staged_thermal;
    // The host snapshot of staged_thermal.
    JointThermalSnapshot thermal;
};

// What a publication stages of the process StateFields: the scene's
// primitive inputs with the snapshot's arrays in them, the PropertyField
// rows registered for their slots, and device copies of those rows and of
// the StateField resources and values. Owns its device copies; after the
// swap they are the scene's previous ones.
struct StagedProcessFieldUpload {
    physiology::StagedJointThermalInputs staged;
    DeviceCopy descriptors;
    DeviceCopy resources;
    DeviceCopy values;

    explicit StagedProcessFieldUpload(physiology::StagedJointThermalInputs inputs) : staged(std::move(inputs)) {}
    StagedProcessFieldUpload(StagedProcessFieldUpload&& other) noexcept
        : staged(std::move(other.staged)), descriptors(std::exchange(other.descriptors, {})),
          resources(std::exchange(other.resources, {})), values(std::exchange(other.values, {})) {}
    StagedProcessFieldUpload(const StagedProcessFieldUpload&) = delete;
    StagedProcessFieldUpload& operator=(const StagedProcessFieldUpload&) = delete;
    ~StagedProcessFieldUpload() {
        release_device(descriptors);
        release_device(resources);
        release_device(values);
    }
};

// The six arrays read from the device (one copy each, tagged with the
// array's name); a null address gives an empty array. std::runtime_error
// "<name> exists for an empty scene cardinality" for an address whose count
// (P for the primitive arrays, N for the instance arrays) is 0.
JointThermalSnapshot make_joint_thermal_snapshot(const std::array<CUdeviceptr, kJointThermalArrays>& arrays,
                                                 std::uint32_t primitive_count, std::uint32_t instance_count);

}  // namespace orvik::optix
