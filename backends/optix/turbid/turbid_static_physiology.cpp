// The Turbid static physiology on _trace_nv: checks, the staged state and
// its two buffers, the kernel, the convergence check and the publication.
#include "backends/optix/turbid/turbid_static_physiology.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_radiation.h"
#include "core/checked_size.h"
#include "physiology/turbid_produced_state.h"

namespace orvik::optix {

namespace {

// The fields of the groups: an, gs, ci, phi_f.
constexpr std::uint8_t kPhysiologyFields[] = {static_cast<std::uint8_t>(turbid::TurbidStateField::an),
                                              static_cast<std::uint8_t>(turbid::TurbidStateField::gs),
                                              static_cast<std::uint8_t>(turbid::TurbidStateField::ci),
                                              static_cast<std::uint8_t>(turbid::TurbidStateField::phi_f)};

}  // namespace

void require_turbid_static_physiology_scene(const SceneManager& scene) {
    if (!scene.is_built() || scene.num_optical_turbid_media() <= 0) {
        throw std::runtime_error(
            "OptiX Turbid static physiology requires a built optical scene. No fallback was performed.");
    }
    if (scene.instance_tables().instance_count != scene.num_instances()) {
        throw std::runtime_error(
            "OptiX Turbid static physiology requires resident instance lookup tables prepared by the process scene "
            "build. No fallback was performed.");
    }
}

OptixStagedTurbidState run_turbid_static_physiology(SceneManager& scene, const turbid::TurbidDomain& domain,
                                                    const turbid::StaticPhysiologyRequest& request,
                                                    const turbid::TurbidStateToken& radiation_token) {
    require_turbid_static_physiology_scene(scene);
    request.validate(domain.request.view().view);
    if (!turbid::is_turbid_stage(radiation_token.stage, turbid::TurbidWorkflowStage::radiation)) {
        throw std::invalid_argument("OptiX StaticPhysiology requires a compatible radiation token");
    }
    const turbid::TurbidSceneTables& live = scene.turbid_tables();
    turbid::resolve_process_source(live.states, radiation_token, domain, live.domains);
    const auto entry = scene.turbid_state_buffers().find(radiation_token.state_id);
    if (entry == scene.turbid_state_buffers().end() || entry->second.values == 0 || entry->second.convergence == 0) {
        throw std::runtime_error(
            "OptiX StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    }
    const CUdeviceptr radiation_values = entry->second.values;
    const ResidentTurbidDomainView view = scene.resident_turbid_domain_view(domain.domain_id);
    const std::uint64_t n = view.sample_count;
    check_native_device_indexing(n, "OptiX Turbid static physiology sample");

    OptixStagedTurbidState staged;
    staged.store = live.states;
    const std::uint64_t planes_bytes = n * turbid::kTurbidStatePlaneCount * sizeof(float);
    staged.state_planes = allocate_resident_turbid_buffer(planes_bytes, "state allocation");
    staged.convergence = allocate_resident_turbid_buffer(n * sizeof(std::uint32_t), "convergence allocation");
    const cudaError_t cleared =
        cudaMemset(reinterpret_cast<void*>(staged.state_planes.get()), 0, static_cast<size_t>(planes_bytes));
    if (cleared != cudaSuccess) throw_resident_radiation_error("state clear", cleared);

    backend::TurbidStaticPhysiologyLaunch launch;
    launch.source_values = radiation_values;
    launch.owner_offsets = view.owner_offsets;
    launch.sample_count = view.sample_count;
    launch.owner_count = view.owner_count;
    launch.owners = {request.owner_view.data, request.owner_view.count};
    launch.co2 = {request.co2_view.data, request.co2_view.count};
    launch.relative_humidity = {request.relative_humidity_view.data, request.relative_humidity_view.count};
    launch.pressure = {request.pressure_view.data, request.pressure_view.count};
    launch.oxygen = {request.oxygen_view.data, request.oxygen_view.count};
    launch.vapor_pressure = {request.vapor_pressure_view.data, request.vapor_pressure_view.count};
    launch.max_iterations = request.max_iterations;
    launch.tolerance = request.tolerance;
    launch.values = staged.state_planes.get();
    launch.convergence = staged.convergence.get();
    launch.field_codes = kPhysiologyFields;
    backend::TurbidStaticPhysiologyLaunchResult solved = backend::launch_assemble_turbid_static_physiology(launch);

    // Every sample of every owner, as the CPU stage requires of each one:
    // one converged sample must not hide the others of its owner.
    const turbid::TurbidSamplePool& pool = domain.pool;
    for (std::uint64_t k = 0; k < solved.groups.size(); ++k) {
        turbid::TurbidStateGroup& g = solved.groups[k];
        if (g.converged != g.support) {
            throw std::runtime_error("OptiX Turbid static physiology did not converge. No fallback was performed.");
        }
        if (k < pool.owners.size()) {
            g.instance_id = pool.owners[k].instance_id;
            g.model_id = pool.owners[k].model_id;
        }
    }
    staged.token = staged.store.publish_device_static_physiology_state(domain, request.workflow_revision,
                                                                       radiation_token, std::move(solved.formulation),
                                                                       request.environment_fingerprint);
    staged.groups = std::move(solved.groups);
    return staged;
}

}  // namespace orvik::optix
