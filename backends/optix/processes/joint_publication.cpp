// Publication of a joint thermo-physiology result into the OptiX scene, and
// the snapshots of the thermal arrays. The derived Turbid state and the
// joint generation go in together: the Turbid commit is staged up to its
// last checkpoint and the thermal arrays and StateField rows on copies, so
// that no failure leaves the scene with a Turbid state of a generation it
// never adopted.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backends/optix/processes/joint_result.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/scene/scene_manager.h"
#include "physiology/joint_thermal_inputs.h"

namespace orvik::optix {

namespace {

// Moves the six thermal arrays between device and host and swaps a finished run into the scene.
// The array helpers list host vectors, device copies and names in one shared order, so a single
// index k addresses the same quantity in all of them. Publication first does everything that can
// throw: it picks the generation number, checks counts, uploads the StateField tables and stages
// the Turbid commit. It then only applies and swaps, after which the result and the local upload
// hold the scene's former buffers and free them when they are destroyed.
constexpr const char* kSnapshotNames[kJointThermalArrays] = {
    "joint primitive temperature snapshot",       "joint primitive emissivity snapshot",
    "joint sunlit instance temperature snapshot", "joint shaded instance temperature snapshot",
    "joint instance sunlit-fraction snapshot",    "joint instance emissivity snapshot"};
constexpr char kStale[] = "staged joint thermal publication is incomplete or stale";

// Indices 0 and 1 hold one value per primitive and indices 2 to 5 one per instance. This has to
// follow the order of the array lists below.
bool is_primitive_array(std::size_t k) { return k < 2; }

// Returns pointers into the snapshot it is given, so the snapshot must outlive them. A const
// snapshot yields pointers to const vectors, which lets one function serve both reading and
// filling.
template <class Snapshot>
auto host_arrays(Snapshot& s) {
    using Array = std::conditional_t<std::is_const_v<Snapshot>, const std::vector<float>, std::vector<float>>;
    return std::array<Array*, kJointThermalArrays>{&s.primitive_temperature,       &s.primitive_emissivity,
                                                   &s.instance_temperature_sunlit, &s.instance_temperature_shaded,
                                                   &s.instance_sunlit_fraction,    &s.instance_emissivity};
}

// The scene's device copies of the six arrays, in the record's order.
template <class Inputs>
auto device_arrays(Inputs& d) {
    using Copy = std::conditional_t<std::is_const_v<Inputs>, const DeviceCopy, DeviceCopy>;
    // Indices 2 to 5 map to instance_turbid_thermal[0] to [3], which must stay in the order
    // sunlit, shaded, fraction, emissivity to match the host list.
    return std::array<Copy*, kJointThermalArrays>{&d.primitive_temperatures,     &d.primitive_emissivities,
                                                  &d.instance_turbid_thermal[0], &d.instance_turbid_thermal[1],
                                                  &d.instance_turbid_thermal[2], &d.instance_turbid_thermal[3]};
}

// Each array of its own count (0 for a null address).
JointThermalSnapshot read_snapshot(const std::array<CUdeviceptr, kJointThermalArrays>& arrays,
                                   const std::array<std::size_t, kJointThermalArrays>& counts) {
    JointThermalSnapshot out;
    const auto host = host_arrays(out);
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) {
        // A null address leaves its vector empty whatever the count says. Where the count is not
        // 0, check_joint_thermal_publication later refuses the size mismatch.
        if (arrays[k] == 0) continue;
        if (counts[k] == 0)
            throw std::runtime_error(std::string(kSnapshotNames[k]) + " exists for an empty scene cardinality");
        // The vector must have its full size before the copy, because cudaMemcpy writes straight
        // into its storage: 1000 values need 4000 bytes.
        host[k]->resize(counts[k]);
        cuda_check(cudaMemcpy(host[k]->data(), reinterpret_cast<const void*>(arrays[k]), sizeof(float) * counts[k],
                              cudaMemcpyDeviceToHost),
                   kSnapshotNames[k]);
    }
    return out;
}

// A new device copy of a non-empty host array; the owner of `copy` frees it.
template <class T>
void upload_staged(DeviceCopy& copy, const std::vector<T>& host, const char* tag) {
    // An empty array leaves the copy untouched, so a fresh one keeps its null address.
    if (host.empty()) return;
    upload_device(copy.address, host.data(), sizeof(T) * host.size(), tag);
    // Set only after the upload has returned, so the count never announces data that failed to
    // arrive.
    copy.count = host.size();
}

}  // namespace

// Expands the two cardinalities into one count per array: 1000 primitives and 20 instances give
// 1000, 1000, 20, 20, 20, 20.
JointThermalSnapshot make_joint_thermal_snapshot(const std::array<CUdeviceptr, kJointThermalArrays>& arrays,
                                                 std::uint32_t primitive_count, std::uint32_t instance_count) {
    std::array<std::size_t, kJointThermalArrays> counts{};
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) {
        counts[k] = is_primitive_array(k) ? primitive_count : instance_count;
    }
    return read_snapshot(arrays, counts);
}

JointThermalSnapshot SceneManager::staged_joint_thermal_snapshot(const JointStagedThermalPublication& staged) const {
    // Compared as 64-bit values, so a large scene count cannot be truncated into matching the
    // 32-bit staged one.
    if (staged.primitive_count != static_cast<std::uint64_t>(n_primitives()) ||
        staged.instance_count != static_cast<std::uint64_t>(num_instances())) {
        throw std::invalid_argument("staged joint thermal publication cardinality is stale");
    }
    return make_joint_thermal_snapshot(staged.addresses(), staged.primitive_count, staged.instance_count);
}

// Unlike the staged variant this makes no comparison with the scene's current primitive and
// instance counts. A live address with a recorded count of 0 still throws in read_snapshot.
JointThermalSnapshot SceneManager::joint_thermal_snapshot() const {
    // The live copies were sized by their setters: each is read at its own size.
    std::array<CUdeviceptr, kJointThermalArrays> addresses{};
    std::array<std::size_t, kJointThermalArrays> counts{};
    const auto copies = device_arrays(process_device_);
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) {
        addresses[k] = copies[k]->address;
        counts[k] = copies[k]->count;
    }
    return read_snapshot(addresses, counts);
}

// The addresses remain owned by the scene. They go stale with the next publication, which swaps
// the live copies into the result to be freed with it.
std::array<CUdeviceptr, 6> SceneManager::joint_thermal_addresses() const {
    std::array<CUdeviceptr, kJointThermalArrays> addresses{};
    const auto copies = device_arrays(process_device_);
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) addresses[k] = copies[k]->address;
    return addresses;
}

// Only computes the number and leaves the counter alone, so a publication that fails later
// consumes no generation. The counter moves in adopt_joint_generation.
std::uint64_t SceneManager::next_joint_generation(CUdeviceptr generation_buffer) {
    if (generation_buffer == 0) throw std::invalid_argument("OptiX joint thermo-physiology values are missing");
    // The exchange clears the flag before throwing, so an injected failure strikes once and a
    // retry goes through.
    if (std::exchange(joint_.faults.fail_next_generation, 0) != 0) {
        throw std::overflow_error("Injected OptiX joint generation allocation failure. No fallback was performed.");
    }
    // Tested before the addition, which would otherwise wrap around to 0.
    if (joint_.counters.joint_generation == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("OptiX joint thermo-physiology generation exhausted. No fallback was performed.");
    }
    return joint_.counters.joint_generation + 1;
}

// Requires the scene, the host snapshot and the device arrays to agree on every count. For 20
// instances a vector of 19 values, a null address or a device count of 19 is refused. For 0
// instances the vector must be empty and the address null.
void SceneManager::check_joint_thermal_publication(const JointStagedThermalPublication& staged,
                                                   const JointThermalSnapshot& snapshot) const {
    const auto p = static_cast<std::uint64_t>(n_primitives());
    const auto n = static_cast<std::uint64_t>(num_instances());
    if (staged.primitive_count != p || staged.instance_count != n) throw std::invalid_argument(kStale);
    const auto arrays = host_arrays(snapshot);
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) {
        const std::uint64_t count = is_primitive_array(k) ? p : n;
        const DeviceCopy& device = staged.arrays[k];
        // A device array of every non-empty cardinality, each of its count.
        if (arrays[k]->size() != count || (device.address == 0) != (count == 0) ||
            (device.address != 0 && device.count != count)) {
            throw std::invalid_argument(kStale);
        }
    }
}

StagedProcessFieldUpload SceneManager::stage_process_field_upload(const JointThermalSnapshot& snapshot) const {
    // The limit is the signed 32-bit maximum: 2147483647 values pass and one more is refused.
    if (snapshot.primitive_temperature.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error("OptiX process temperature StateField is not device-indexable");
    }
    if (primitive_inputs().process_field_revision() == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("OptiX process StateField revision exhausted");
    }
    // A copy: a refused publication leaves the result whole.
    JointThermalSnapshot arrays = snapshot;
    // From here on the local object owns the device copies, so if one of the uploads below throws,
    // its destructor frees those already made.
    StagedProcessFieldUpload upload(
        physiology::stage_joint_thermal_inputs(*this, arrays, "OptiX process StateField descriptor base is invalid"));
    // Refers into the staged inputs held by upload, so the tables uploaded below come from the
    // same staging as the descriptor rows.
    const turbid::StateFieldRegistry& registry = upload.staged.inputs.process_table().registry();
    upload_staged(upload.descriptors, upload.staged.rows, "staged process field descriptor upload");
    upload_staged(upload.resources, registry.resources(), "staged process state resource upload");
    upload_staged(upload.values, registry.values(), "staged process state value upload");
    return upload;
}

// The order matters: every step that may throw comes before the first change to the scene, so a
// refused publication leaves the scene as it was and the result still owning its buffers.
void SceneManager::publish_joint_thermal_state(JointThermoPhysiologyResult& result) {
    require_unpinned();
    const std::uint64_t generation = next_joint_generation(result.generation.get());
    check_joint_thermal_publication(result.staged_thermal, result.thermal);
    StagedProcessFieldUpload upload = stage_process_field_upload(result.thermal);
    // State id 0 means that the run derived no Turbid state, and the scene's store is then neither
    // staged nor replaced.
    const bool has_turbid_state = result.first_token.state_id != 0;
    TurbidStateCommit turbid;
    if (has_turbid_state) {
        // Gets plain addresses, so both buffers still belong to the result if staging fails. The
        // apply step below receives pointers to the owners instead.
        turbid = stage_turbid_static_physiology_state(
            result.staged_store, result.first_token, result.turbid_state_values.get(), result.turbid_convergence.get());
    }
    check_turbid_commit_failure("joint_before_publish");

    // Nothing below can fail.
    if (has_turbid_state) {
        apply_device_turbid_state(result.staged_store, turbid,
                                  {&result.turbid_state_values, &result.turbid_convergence});
    }
    adopt_joint_generation(result, generation);
    // Afterwards staged_thermal holds the scene's previous arrays, while result.thermal still
    // describes the published ones.
    swap_joint_thermal_arrays(result.staged_thermal);
    swap_process_field_tables(upload);
}

void SceneManager::adopt_joint_generation(JointThermoPhysiologyResult& result, std::uint64_t generation) noexcept {
    // The previous values go with the result.
    std::swap(joint_.generation, result.generation);
    std::swap(joint_.publication, result.publication);
    // Uses the number obtained before staging instead of computing it again, since that check can
    // throw and this function is noexcept.
    joint_.counters.advance(generation, result.iteration_dispatches, result.scalar_downloads);
    // A running total over all publications: 500 traces and a run of 120 give 620.
    joint_.transport_traces += result.transport_traces;
}

void SceneManager::swap_joint_thermal_arrays(JointStagedThermalPublication& staged) noexcept {
    const auto live = device_arrays(process_device_);
    // Dereferences the pointers so that the scene's own members change hands. Swapping the
    // pointers would alter only the local list.
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) std::swap(*live[k], staged.arrays[k]);
}

// The host inputs with their rows and the three device tables come from one staging and must
// change together, or the descriptors would refer to resources and values of another revision. The
// previous tables end up in staged and are freed by its destructor.
void SceneManager::swap_process_field_tables(StagedProcessFieldUpload& staged) noexcept {
    swap_staged_primitive_inputs(staged.staged.inputs, staged.staged.rows);
    std::swap(material_device_.property_fields, staged.descriptors);
    std::swap(material_device_.state_resources, staged.resources);
    std::swap(material_device_.state_values, staged.values);
}

}  // namespace orvik::optix
