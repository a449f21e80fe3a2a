#include "backends/cpu/processes/plant_process_executors.h"

#include "backends/cpu/runtime/run_frame.h"
#include "backends/cpu/scene/field_program_prologue.h"
#include "physiology/leaf_inputs.h"
#include "backends/cpu/processes/plant_closure_hooks.h"
#include "backends/cpu/scene/scene_field_program.h"
#include "physiology/device/leaf_physiology.h"
#include "physiology/device/plant_process_elements.h"
#include "physiology/device/plant_solver_elements.h"
#include "physiology/environment_fingerprint.h"

#include <cstddef>
#include <stdexcept>

namespace orvik::embree {
namespace {

using namespace orvik::physiology;

// The plant programs are keyed "mesh" whatever media the scene holds: they
// read the caller's arrays, not the scene's geometry.
backend::FieldProgramSelection select_plant_field_program(const SceneDescription& scene) {
    if (!scene.field_program_state().has_requirements()) return {};
    const NativeFieldScene native(scene);
    return backend::select_process_field_program(scene.field_program_state(), native.data(), "embree", "mesh",
                                                 kCpuProgramSourceSha256, kCpuFieldProgramCapacity);
}

// Elements worth a thread (some 50 us of work on one core): an iterated leaf
// solve takes about 0.2 us, a sum over a few bands some 0.02 us.
constexpr std::int64_t kLeafSolveGrain = 256;
constexpr std::int64_t kBandSumGrain = 2048;

template <class... Vectors>
void size_all(std::size_t n, Vectors&... vectors) {
    (vectors.assign(n, {}), ...);
}

// Absorbed PAR of element i of either absorption request.
template <class Request>
AbsorbedParElementOutputs absorbed_par_of(const Request& q, std::int32_t i, bool active) {
    const std::size_t offset = static_cast<std::size_t>(i) * static_cast<std::size_t>(q.n_bands);
    const AbsorbedSpectraRow total{q.absorbed_top.data() + offset, q.absorbed_bottom.data() + offset,
                                   q.absorbed_direct.data() + offset};
    // A partition flag implies the whole selected set: validation saw to it.
    const bool partitioned = !q.absorption_partition_valid.empty() && q.absorption_partition_valid[i] == 1;
    AbsorbedSpectraRow selected;
    if (partitioned) {
        selected = {q.selected_absorbed_top.data() + offset, q.selected_absorbed_bottom.data() + offset,
                    q.selected_absorbed_direct.data() + offset};
    }
    const float* driver = active ? q.absorption_driver_fraction.data() +
                                       static_cast<std::size_t>(q.material_ids[i]) * static_cast<std::size_t>(q.n_bands)
                                 : nullptr;
    return extract_absorbed_par_element(q.n_bands, q.wavelengths.data(), total, driver,
                                        partitioned ? &selected : nullptr, q.sunlit_fraction[i], active);
}

// The leaf parameters at index k (an element or a material) and the solve
// controls of either leaf request.
template <class Request>
LeafPhotosynthesisInput leaf_parameters(const Request& q, std::size_t k) {
    LeafPhotosynthesisInput leaf = farquhar_parameters(q, k);
    leaf.max_iterations = q.max_iterations;
    leaf.tolerance = q.tolerance;
    return leaf;
}

template <class Request>
bool material_active(const Request& q, std::int32_t i) {
    const std::int32_t m = q.material_ids[i];
    return m >= 0 && q.material_active[static_cast<std::size_t>(m)] == 1;
}

// The six absorbed-PAR outputs of element e.
template <class Result>
void write_absorbed_par(Result& result, std::size_t e, const AbsorbedParElementOutputs& par) {
    result.apar[e] = par.apar;
    result.apar_total[e] = par.apar_total;
    result.apar_sunlit[e] = par.apar_sunlit;
    result.apar_shaded[e] = par.apar_shaded;
    result.apar_total_sunlit[e] = par.apar_total_sunlit;
    result.apar_total_shaded[e] = par.apar_total_shaded;
}

}  // namespace

void run_physiology_solver(const SceneDescription&, PhysiologyResult& result, const PhysiologyRequest& request) {
    request.validate();
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    const std::int32_t n = request.n_elements;
    const bool dynamic = request.dynamic_energy_balance != 0;
    size_all(static_cast<std::size_t>(n), result.an, result.gs, result.ci, result.phi_f, result.converged);
    if (dynamic) {
        size_all(static_cast<std::size_t>(n), result.temperature, result.net_radiation, result.sensible_heat,
                 result.latent_heat);
    }

    const auto solve = [&](unsigned, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const std::size_t e = static_cast<std::size_t>(i);
            const PhysiologyElementOutputs r = solve_physiology_element(request, i);
            result.an[e] = r.an;
            result.gs[e] = r.gs;
            result.ci[e] = r.ci;
            result.phi_f[e] = r.phi_f;
            result.converged[e] = r.converged;
            if (!dynamic) continue;
            result.temperature[e] = r.temperature;
            result.net_radiation[e] = r.net_radiation;
            result.sensible_heat[e] = r.sensible_heat;
            result.latent_heat[e] = r.latent_heat;
        }
    };
    for_interruptible_chunks(n, kLeafSolveGrain, default_thread_count(), solve);

    result.execution =
        native_execution_record(kNativeBackendEmbree, kNativeWorkflowPhysiologySolver, "embree.cpu.physiology_solver");
}

void run_photosynthesis_process_static(const SceneDescription& scene, PhotosynthesisProcessResult& result,
                                       const PhotosynthesisProcessRequest& request) {
    const backend::FieldProgramSelection selection = select_plant_field_program(scene);
    request.validate();
    if (request.n_elements <= 0) throw std::invalid_argument("photosynthesis n_elements must be positive");
    const std::int32_t n = request.n_elements;
    const std::size_t count = static_cast<std::size_t>(n);
    result = PhotosynthesisProcessResult{};
    size_all(count, result.temperature, result.an, result.gs, result.phi_f, result.apar, result.apar_total,
             result.temperature_sunlit, result.temperature_shaded, result.sunlit_fraction, result.apar_sunlit,
             result.apar_shaded, result.apar_total_sunlit, result.apar_total_shaded, result.an_sunlit, result.an_shaded,
             result.active_mask, result.converged, result.formulation, result.environment_fingerprint);
    const PhotosynthesisEnvironment environment{request.co2, request.pressure, request.oxygen, request.vapor_pressure,
                                                request.relative_humidity};

    // Two leaf solves an element: half the grain of one.
    for_interruptible_chunks(
        n, kLeafSolveGrain / 2, default_thread_count(), [&](unsigned, std::int64_t begin, std::int64_t end) {
            for (std::int32_t i = static_cast<std::int32_t>(begin); i < end; ++i) {
                const std::size_t e = static_cast<std::size_t>(i);
                const bool active = material_active(request, i);
                const float f = request.sunlit_fraction[e];
                const float t_sun = request.element_temperature[e];
                const float t_shaded = request.element_temperature_shaded[e];
                result.temperature[e] = (1.0f - f) * t_shaded + f * t_sun;
                result.temperature_sunlit[e] = t_sun;
                result.temperature_shaded[e] = t_shaded;
                result.sunlit_fraction[e] = f;
                result.active_mask[e] = active ? 1 : 0;
                std::uint8_t formulation = kNoFormulation;
                if (active) {
                    const std::size_t m = static_cast<std::size_t>(request.material_ids[e]);
                    formulation = request.formulation[m];
                    const AbsorbedParElementOutputs par = absorbed_par_of(request, i, true);
                    LeafPhotosynthesisInput leaf = leaf_parameters(request, m);
                    leaf.co2 = request.co2;
                    leaf.relative_humidity = request.relative_humidity;
                    leaf.formulation = formulation;
                    leaf.pressure = request.pressure;
                    leaf.oxygen = request.oxygen;
                    leaf.vapor_pressure = request.vapor_pressure;
                    const SunlitShadedPhotosynthesis s = sunlit_shaded_photosynthesis(
                        leaf, par, f, t_sun, t_shaded, request.material_fluorescent[m] == 1);
                    result.an[e] = s.an;
                    result.gs[e] = s.gs;
                    result.phi_f[e] = s.phi_f;
                    write_absorbed_par(result, e, par);
                    result.an_sunlit[e] = s.an_sunlit;
                    result.an_shaded[e] = s.an_shaded;
                    result.converged[e] = s.converged;
                }
                result.formulation[e] = formulation;
                result.environment_fingerprint[e] = environment_fingerprint(environment, formulation, active ? 1 : 0);
            }
        });

    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowPhotosynthesisProcessStatic,
                                               "embree.cpu.photosynthesis_process_static", &selection);
}

AbsorbedParResult run_absorbed_par_extraction(const SceneDescription& scene, const AbsorbedParRequest& request) {
    const backend::FieldProgramSelection selection = select_plant_field_program(scene);
    request.validate();
    if (request.n_elements <= 0) throw std::invalid_argument("absorbed PAR n_elements must be positive");
    const std::int32_t n = request.n_elements;
    AbsorbedParResult result;
    size_all(static_cast<std::size_t>(n), result.apar, result.apar_total, result.apar_sunlit, result.apar_shaded,
             result.apar_total_sunlit, result.apar_total_shaded);

    for_interruptible_chunks(
        n, kBandSumGrain, default_thread_count(), [&](unsigned, std::int64_t begin, std::int64_t end) {
            for (std::int32_t i = static_cast<std::int32_t>(begin); i < end; ++i) {
                const std::size_t e = static_cast<std::size_t>(i);
                const AbsorbedParElementOutputs par = absorbed_par_of(request, i, material_active(request, i));
                write_absorbed_par(result, e, par);
            }
        });

    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowAbsorbedParExtraction,
                                               "embree.cpu.absorbed_par_extraction", &selection);
    return result;
}

void run_energy_balance_process(SceneDescription& scene, const EnergyBalanceTransport& transport,
                                EnergyBalanceProcessResult& result, const EnergyBalanceProcessRequest& request) {
    request.validate();
    backend::FieldProgramSelection selection;
    if (scene.field_program_state().has_requirements()) {
        selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    }
    if (request.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    if (static_cast<std::uint64_t>(request.n_elements) != scene.n_primitives()) {
        throw std::invalid_argument("energy balance element count must match the scene");
    }
    CpuEnergyBalanceHooks hooks(scene, transport, request);
    result = run_closure_on_scene(scene, request.emissivity, [&] {
        return solve_energy_balance_process(request, hooks, kNativeBackendEmbree, "embree.cpu.energy_balance_process");
    });
    record_field_program(result.execution, selection);
}

void run_photosynthesis_process_dynamic(SceneDescription& scene, const EnergyBalanceTransport& transport,
                                        DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisRequest& request) {
    request.validate();
    if (request.n_elements <= 0) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    if (static_cast<std::uint64_t>(request.n_elements) != scene.n_primitives()) {
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    }
    CpuPhotosynthesisHooks hooks(scene, transport, request);
    result = run_closure_on_scene(scene, request.emissivity, [&] {
        return solve_dynamic_photosynthesis_process(request, hooks, kNativeBackendEmbree,
                                                    "embree.cpu.photosynthesis_process_dynamic");
    });
}

}  // namespace orvik::embree
