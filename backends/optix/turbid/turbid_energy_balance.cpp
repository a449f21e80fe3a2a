// The Turbid energy balance on _trace_nv: checks, the host tables, the
// staged state and the working buffers, the loop of thermal transports and
// device solves, the group reduction.
#include "backends/optix/turbid/turbid_energy_balance.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/transport/turbid_leaf_rrt.h"
#include "backends/optix/turbid/turbid_energy_balance_kernels.h"
#include "backends/optix/turbid/turbid_radiation.h"
#include "backends/optix/turbid/turbid_state_kernels.h"
#include "core/checked_size.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "physiology/turbid_radiation_medium_optics.h"
#include "turbid/contract_checks.h"
#include "turbid/workflow_words.h"

namespace orvik::optix {

namespace {

using turbid::TurbidEnergyBalanceOwnerParameters;

using turbid::kWeightPlane;
// Fields are stored once per leaf side, so the temperature has two planes: the side's base plane
// plus the same field index. The seeds below read both from the source state.
constexpr auto kTemperatureField = static_cast<std::uint32_t>(turbid::TurbidStateField::temperature);
constexpr std::uint32_t kTemperatureSunlitPlane = turbid::kSunlitPlane + kTemperatureField;
constexpr std::uint32_t kTemperatureShadedPlane = turbid::kShadedPlane + kTemperatureField;

// The order here is the order in which the group reduction at the end of the solve is asked for
// its fields, so a reader of the groups depends on it.
constexpr std::uint8_t kGroupFields[] = {static_cast<std::uint8_t>(turbid::TurbidStateField::temperature),
                                         static_cast<std::uint8_t>(turbid::TurbidStateField::absorbed_lw_top),
                                         static_cast<std::uint8_t>(turbid::TurbidStateField::sensible_heat),
                                         static_cast<std::uint8_t>(turbid::TurbidStateField::latent_heat),
                                         static_cast<std::uint8_t>(turbid::TurbidStateField::emitted_longwave)};

// True when the id can index a table of count entries. The sign is tested before the cast, since a
// negative id would turn into a huge unsigned number. With a count of 4, ids 0 to 3 pass while -1
// and 4 fail; with a count of 0 nothing passes.
bool names(std::int32_t id, std::uint64_t count) { return id >= 0 && static_cast<std::uint64_t>(id) < count; }

// Planes lie one after another, n floats each, and the result is a byte address. With n = 1000,
// plane 2 starts 2 x 1000 x 4 = 8000 bytes in. The product is taken in 64 bits, so large domains
// do not wrap.
CUdeviceptr plane_of(CUdeviceptr values, std::uint64_t plane, std::uint64_t n) {
    return values + plane * n * sizeof(float);
}

// A device-to-device or host-to-device copy in the stage's error form.
void copy_bytes(CUdeviceptr to, const void* from, std::uint64_t bytes, cudaMemcpyKind kind, const char* tag) {
    // The destination is a device address, but from may be host or device memory. Only kind tells
    // them apart, so it has to match the pointer the caller passes.
    const cudaError_t status = cudaMemcpy(reinterpret_cast<void*>(to), from, static_cast<std::size_t>(bytes), kind);
    if (status != cudaSuccess) throw_resident_radiation_error(tag, status);
}

// Lets a device address stand as the source argument of copy_bytes; the host must not dereference
// the result.
const void* address(CUdeviceptr p) { return reinterpret_cast<const void*>(p); }

}  // namespace

// Runs on the host alone. Owner k is read both as request record k and as component k of the
// domain view, so the two arrays must list the owners in the same order, with at least as many
// components as records.
TurbidEnergyBalanceHostTables make_turbid_energy_balance_host_tables(const turbid::TurbidDomain& domain,
                                                                     const turbid::TurbidEnergyBalanceRequest& request,
                                                                     std::uint64_t n_media, std::uint64_t n_instances) {
    const turbid::TurbidDomainView& view = domain.request.view().view;
    const turbid::TurbidSamplePool& pool = domain.pool;
    const std::uint64_t owners = request.owner_view.count;
    const TurbidEnergyBalanceOwnerParameters* o = request.owner_view.data;
    std::vector<std::uint64_t> owner_media;
    for (std::uint64_t k = 0; k < owners; ++k) owner_media.push_back(view.components.data[k].medium_id);
    // Each inner list holds owner indices, not medium ids, which is why the loop below can use its
    // entries to index the per-owner transport tables.
    const std::vector<std::vector<std::uint64_t>> lists = turbid::turbid_active_owner_lists(
        view, owner_media, "OptiX energy-balance overlap references an unknown owner");
    TurbidEnergyBalanceHostTables t;
    turbid::TurbidRadiationMediumOptics& optics = t.optics;
    for (std::uint64_t k = 0; k < owners; ++k) {
        // The source reduction writes at this index of the instance table.
        if (o[k].transport_instance_id >= 0 && !names(o[k].transport_instance_id, n_instances)) {
            throw std::invalid_argument("OptiX Turbid energy balance owner instance is not resident");
        }
        // A medium id outside the scene is no error: it becomes -1, and the owner then drops out
        // of every active list. An instance id past the table has already thrown, so the -1 on the
        // instance side comes from negative ids only.
        optics.owner_transport_media.push_back(names(o[k].transport_medium_id, n_media) ? o[k].transport_medium_id
                                                                                        : -1);
        optics.owner_transport_instances.push_back(
            names(o[k].transport_instance_id, n_instances) ? o[k].transport_instance_id : -1);
    }
    // The offsets start at 0 and gain one entry per owner, so owner i's list runs from
    // active_offsets[i] up to active_offsets[i + 1]. Kept lengths of 2, 0 and 3 give 0, 2, 2, 5.
    optics.active_offsets.push_back(0);
    for (std::uint64_t i = 0; i < owners; ++i) {
        std::uint64_t length = 0;
        for (const std::uint64_t k : lists[i]) {
            // The transport follows only media and instances of the scene.
            if (optics.owner_transport_media[k] < 0 || optics.owner_transport_instances[k] < 0) continue;
            // Media and instances are appended in pairs so that one offset table serves both
            // arrays. The owner itself can be skipped by the test above, so a list may end up
            // empty.
            optics.active_transport_media.push_back(optics.owner_transport_media[k]);
            optics.active_transport_instances.push_back(optics.owner_transport_instances[k]);
            ++length;
        }
        // An owner past the end of the pool counts as having no samples and adds nothing to the
        // expanded count, though its list is still stored.
        const std::uint64_t samples = i < pool.owners.size() ? pool.owner_offsets[i + 1] - pool.owner_offsets[i] : 0;
        // Counts one entry per sample and active medium. Owners with 100 and 50 samples and lists
        // of 2 and 3 give 200 + 150 = 350. The running sum is checked after each owner, because it
        // is later narrowed to a signed 32-bit count.
        optics.expanded_count += checked_shape_size({samples, length}, "Turbid energy-balance expanded active media");
        check_native_device_indexing(optics.expanded_count, "Turbid energy-balance expanded active media");
        optics.active_offsets.push_back(static_cast<std::int32_t>(optics.active_transport_media.size()));
    }
    turbid::TurbidEnergyBalanceLongwaveTables shared =
        turbid::make_turbid_energy_balance_longwave_tables(request, n_media, n_instances);
    optics.reflectance = std::move(shared.medium_reflectance);
    // Copied from optics.reflectance because the shared vector has just been moved from and can no
    // longer be relied on for its contents.
    optics.back_reflectance = optics.reflectance;
    optics.transmittance.assign(optics.reflectance.size(), 0.0f);
    t.instance_source = std::move(shared.instance_lw_radiance);
    t.instance_emissivity = std::move(shared.instance_emissivity);
    return t;
}

// With max_iterations 3 and a test that passes at k = 2, the loop solves twice and the function
// returns 3. If no test passes it returns 4, and running out of iterations is not an error. With
// max_iterations 0 only the closing pass runs and the result is 1.
std::uint32_t iterate_turbid_energy_balance(const TurbidEnergyBalanceLoop& loop, std::int64_t max_iterations,
                                            float tolerance) {
    std::uint32_t solves = 0;
    for (std::int64_t k = 1; k <= max_iterations; ++k) {
        loop.refresh();
        loop.solve();
        ++solves;
        const TurbidEnergyBalanceTest test = loop.test();
        if (std::isnan(test.max_change)) throw std::runtime_error(kTurbidEnergyBalanceNonFiniteOptix);
        // Both conditions are needed to stop early, and a change equal to the tolerance is enough
        // for the second one.
        if (test.all_converged && tolerance >= test.max_change) break;
    }
    // The last solve in the loop used longwave traced from the temperatures before it. This pass
    // traces again from the updated ones, so the stored fluxes belong to a fresher radiation
    // field. No test follows it, so the caller has to check its result for NaN.
    loop.refresh();
    loop.solve();
    return solves + 1;
}

void require_turbid_energy_balance_scene(const SceneManager& scene) {
    require_resident_turbid_process_scene(scene, "energy balance");
}

// The temperatures being iterated live in two working buffers, sunlit and shaded: each refresh
// reads them and each solve overwrites them. The request structures and the loop's closures point
// at locals of this function, so the whole iteration must finish before it returns.
OptixStagedTurbidState solve_resident_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                            const turbid::TurbidDomain& domain,
                                                            const turbid::TurbidEnergyBalanceRequest& request,
                                                            const turbid::TurbidStateToken& source_token) {
    // 1.-4. Checks, views and host tables, before any device work.
    request.validate(domain.request.view().view);
    require_turbid_energy_balance_scene(scene);
    const turbid::TurbidSamplePool& pool = domain.pool;
    // The counts are checked at their full host width, before the 32-bit counts of the resident
    // view are used.
    check_native_device_indexing(pool.samples.size(), "Turbid energy-balance sample");
    check_native_device_indexing(pool.owners.size(), "Turbid energy-balance owner");
    const ResidentTurbidDomainView view = scene.resident_turbid_domain_view(domain.domain_id);
    const ResidentTurbidStateView source = scene.resident_turbid_state_view(source_token);
    // The host tables are sized from the pool while the kernels index the resident buffers, so
    // both must agree on samples and owners as well as the buffers being present.
    if (source.values == 0 || source.convergence == 0 || view.sample_count != pool.samples.size() ||
        view.owner_count != pool.owners.size()) {
        throw std::runtime_error(
            "OptiX Turbid energy balance requires resident source device buffers. No fallback was performed.");
    }
    const std::uint32_t n = view.sample_count;
    const std::uint32_t owners = view.owner_count;
    // A negative count is raised to 0 before the cast. Cast directly, -1 would become the largest
    // 64-bit value and names() would accept any non-negative id.
    const auto n_media = static_cast<std::uint64_t>(std::max(scene.num_optical_turbid_media(), 0));
    const auto n_instances = static_cast<std::uint64_t>(std::max(scene.num_instances(), 0));
    // Must outlive the loop, since the transport request keeps raw pointers into these vectors.
    const TurbidEnergyBalanceHostTables tables =
        make_turbid_energy_balance_host_tables(domain, request, n_media, n_instances);
    const TurbidEnergyBalanceOwnerParameters* records = request.owner_view.data;

    // 5. The staged record.
    OptixStagedTurbidState staged;
    // Publishing goes into this record's store, which must be set first because the token comes
    // from it. A failure in the device work below then leaves the scene's own store without the
    // new state.
    staged.store = scene.turbid_tables().states;
    staged.token = staged.store.publish_device_energy_balance_state(domain, request.workflow_revision, source_token);

    // 6.-7. The state, cleared, and the working buffers of the call.
    const std::uint64_t state_bytes = std::uint64_t{n} * turbid::kTurbidStatePlaneCount * sizeof(float);
    const std::uint64_t sample_bytes = std::uint64_t{n} * sizeof(float);
    // Room for at least one float, so that a scene without instances still gets real buffers and
    // non-null addresses to hand to the transport and the reduction.
    const std::uint64_t instance_bytes = std::max<std::uint64_t>(n_instances, 1) * sizeof(float);
    staged.state_planes = allocate_resident_turbid_buffer(state_bytes, "energy-balance state alloc");
    staged.convergence =
        allocate_resident_turbid_buffer(std::uint64_t{n} * sizeof(std::uint32_t), "energy-balance convergence alloc");
    // All-zero bytes are 0.0f, so any plane that the solve does not write reads as zero and not as
    // leftover memory. The convergence words are not cleared here.
    const cudaError_t cleared =
        cudaMemset(reinterpret_cast<void*>(staged.state_planes.get()), 0, static_cast<std::size_t>(state_bytes));
    if (cleared != cudaSuccess) throw_resident_radiation_error("energy-balance state clear", cleared);
    const OwnedDeviceBuffer sunlit = allocate_resident_turbid_buffer(sample_bytes, "EB T sunlit");
    const OwnedDeviceBuffer shaded = allocate_resident_turbid_buffer(sample_bytes, "EB T shaded");
    const OwnedDeviceBuffer longwave = allocate_resident_turbid_buffer(sample_bytes, "EB longwave");
    const OwnedDeviceBuffer change = allocate_resident_turbid_buffer(sample_bytes, "EB sample change");
    const OwnedDeviceBuffer instance_source = allocate_resident_turbid_buffer(instance_bytes, "EB instance source");
    const OwnedDeviceBuffer instance_emissivity =
        allocate_resident_turbid_buffer(instance_bytes, "EB instance emissivity");
    const OwnedDeviceBuffer rrt_top = allocate_resident_turbid_buffer(sample_bytes, "EB RRT top");
    const OwnedDeviceBuffer rrt_bottom = allocate_resident_turbid_buffer(sample_bytes, "EB RRT bottom");

    // 8. The seeds. A radiation state holds no temperatures (all 0 K): its
    // leaves start at the air's, as on the CPU.
    if (turbid::is_turbid_stage(source_token.stage, turbid::TurbidWorkflowStage::radiation)) {
        const std::vector<float> air(n, request.air_temperature);
        copy_bytes(sunlit.get(), air.data(), sample_bytes, cudaMemcpyHostToDevice, "EB temperature-sunlit seed");
        copy_bytes(shaded.get(), air.data(), sample_bytes, cudaMemcpyHostToDevice, "EB temperature-shaded seed");
    } else {
        // A source that already has temperatures gives a warm start. They are copied, not iterated
        // in place, because the solve writes to these buffers and the source state must stay as it
        // was.
        copy_bytes(sunlit.get(), address(plane_of(source.values, kTemperatureSunlitPlane, n)), sample_bytes,
                   cudaMemcpyDeviceToDevice, "EB temperature-sunlit seed");
        copy_bytes(shaded.get(), address(plane_of(source.values, kTemperatureShadedPlane, n)), sample_bytes,
                   cudaMemcpyDeviceToDevice, "EB temperature-shaded seed");
    }
    // Without instances there is nothing to upload, and the one-float buffers keep undefined
    // contents.
    if (n_instances > 0) {
        copy_bytes(instance_emissivity.get(), tables.instance_emissivity.data(), n_instances * sizeof(float),
                   cudaMemcpyHostToDevice, "EB instance emissivity upload");
        // This value lasts for instances that no owner with leaf area stands for; the others are
        // overwritten in each refresh. At an air temperature of 300 K the grey body is 0.98 x
        // 459.3 / pi, about 143.3 W m-2 sr-1.
        copy_bytes(instance_source.get(), tables.instance_source.data(), n_instances * sizeof(float),
                   cudaMemcpyHostToDevice, "EB instance source seed");
    }

    // 9. The loop. The leaves radiate at their current temperatures through
    // their instances' sources, which the transport reads in place.
    const float no_sun = 0.0f;
    TurbidLeafRrtRequest leaf;
    leaf.n = static_cast<std::int32_t>(n);
    leaf.n_active = static_cast<std::int32_t>(tables.optics.expanded_count);
    leaf.n_bands = 1;
    // Both settings are unsigned in the request and signed here. Clamping keeps 3000000000 from
    // turning negative: it becomes 2147483647.
    leaf.rays_per_sample = static_cast<std::int32_t>(std::min<std::uint32_t>(request.rays_per_sample, INT32_MAX));
    leaf.max_depth = static_cast<std::int32_t>(std::min<std::uint32_t>(request.max_depth, INT32_MAX));
    // The request is built once, so every refresh passes the same seed. A seed that varied between
    // passes could add sampling noise to the change that the stop test measures.
    leaf.seed = 0;
    // Longwave only: the sun term is zero and the sky radiance comes from the request. Both are
    // passed by address, so no_sun and the request must stay alive during the loop.
    leaf.sun_irradiance = &no_sun;
    leaf.sky_diffuse_radiance = &request.sky_lw_radiance;
    leaf.medium_reflectance = tables.optics.reflectance.data();
    leaf.medium_back_reflectance = tables.optics.back_reflectance.data();
    leaf.medium_transmittance = tables.optics.transmittance.data();
    leaf.thermal_mode = true;
    TurbidLeafRrtDeviceInputs resident = resident_leaf_inputs(view.samples, view.owner_offsets, owners, tables.optics);
    // Bound once by device address. Each refresh rewrites the contents of this buffer, so the next
    // transport sees the new leaf emission without any rebinding.
    resident.instance_lw_radiance = instance_source.get();
    resident.instance_emissivity = instance_emissivity.get();

    // Filled once and reused by every solve. Only the contents behind its pointers change between
    // iterations; the owner records are left unset here because the launcher supplies its own
    // upload.
    backend::DeviceEnergyBalanceRequest solve;
    solve.sample_count = n;
    solve.owner_count = owners;
    solve.source_values = reinterpret_cast<const float*>(source.values);
    solve.owner_offsets = reinterpret_cast<const std::uint64_t*>(view.owner_offsets);
    solve.longwave = reinterpret_cast<const float*>(longwave.get());
    solve.air_temperature = request.air_temperature;
    solve.vapor_pressure = request.vapor_pressure;
    solve.newton_max_iterations = request.newton_max_iterations;
    solve.newton_tolerance = request.newton_tolerance;
    solve.damping = request.damping;
    solve.convergence_tolerance = request.convergence_tolerance;
    // Read and written in place, so each solve starts from the temperatures the previous one left,
    // or from the seeds on the first pass.
    solve.temperature_sunlit = reinterpret_cast<float*>(sunlit.get());
    solve.temperature_shaded = reinterpret_cast<float*>(shaded.get());
    // Every solve writes to the same output planes, so what remains after the loop is the state of
    // the closing solve.
    solve.values = reinterpret_cast<float*>(staged.state_planes.get());
    solve.convergence = reinterpret_cast<std::uint32_t*>(staged.convergence.get());
    solve.change = reinterpret_cast<float*>(change.get());

    TurbidEnergyBalanceLoop loop;
    // The order matters: leaf emission at the current temperatures, then the transport that reads
    // it, then the absorbed longwave the solve needs. Tracing before the reduction would use the
    // emission of the previous temperatures.
    loop.refresh = [&] {
        // The sunlit fraction and the weights come from the source state, not from the staged
        // planes, which are still all zero at the first refresh.
        backend::launch_reduce_energy_source(sunlit.get(), shaded.get(), plane_of(source.values, 0, n),
                                             view.owner_offsets, plane_of(source.values, kWeightPlane, n), records,
                                             owners, tables.optics.owner_transport_instances.data(),
                                             static_cast<std::uint32_t>(n_instances), instance_source.get());
        const TurbidLeafRrtDeviceResult transport =
            simulator.run_turbid_leaf_rrt_device(scene, leaf, nullptr, &resident);
        // The faces are copied into buffers of this call, so the combine step reads memory held
        // here and not the transport's own result buffers.
        copy_bytes(rrt_top.get(), address(transport.top), sample_bytes, cudaMemcpyDeviceToDevice, "EB RRT top copy");
        copy_bytes(rrt_bottom.get(), address(transport.bottom), sample_bytes, cudaMemcpyDeviceToDevice,
                   "EB RRT bottom copy");
        backend::launch_combine_turbid_longwave(rrt_top.get(), rrt_bottom.get(), view.owner_offsets, records, n, owners,
                                                longwave.get());
    };
    loop.solve = [&] { backend::launch_solve_energy_balance_samples(solve, records); };
    // Reads the change and convergence words that the solve has just written, so it is meaningful
    // only after a solve.
    loop.test = [&] {
        const backend::EnergyBalanceStatus status = backend::launch_reduce_energy_status(
            change.get(), staged.convergence.get(), records, view.owner_offsets, n, owners);
        return TurbidEnergyBalanceTest{status.max_change, status.all_converged};
    };
    // The number of solves is not kept. If the iteration limit is reached the state is still
    // returned, and the staged convergence words, 3 for a settled sample, are what show which
    // samples did not settle.
    iterate_turbid_energy_balance(loop, request.max_iterations, request.convergence_tolerance);

    // 10. The groups, each named after its owner. A NaN that reached the
    // planes in the last solve ends the run here, before any commit.
    staged.groups = backend::reduce_turbid_state_fields(staged.state_planes.get(), staged.convergence.get(),
                                                        view.owner_offsets, n, owners, kGroupFields);
    // Group k and pool owner k are the same owner. The loop is bounded by both sizes, so a
    // difference in length cannot read past either array.
    for (std::size_t k = 0; k < staged.groups.size() && k < pool.owners.size(); ++k) {
        staged.groups[k].instance_id = pool.owners[k].instance_id;
        staged.groups[k].model_id = pool.owners[k].model_id;
    }
    if (!turbid::turbid_state_groups_finite(staged.groups))
        throw std::runtime_error(kTurbidEnergyBalanceNonFiniteOptix);
    return staged;
}

OptixStagedTurbidState run_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                 const turbid::TurbidDomain& domain,
                                                 const turbid::TurbidEnergyBalanceRequest& request,
                                                 const turbid::TurbidStateToken& source_token) {
    return solve_resident_turbid_energy_balance(simulator, scene, domain, request, source_token);
}

}  // namespace orvik::optix
