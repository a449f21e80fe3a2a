/*
 * Runs the plant processes on the CPU in two ways. Leaf physiology, static photosynthesis and
 * absorbed PAR size their output vectors, then fill the slots of each element in a parallel loop
 * and attach an execution record last. Energy balance and dynamic photosynthesis instead wrap the
 * scene and the caller's transport in hooks and hand those to a closure solver; the photosynthesis
 * hooks call back into the physiology solver here. In each entry point, request validation and the
 * element count check come before outputs are sized or hooks are built.
 */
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
    // A scene without requirements yields an empty selection, and no native view of its fields is
    // built.
    if (!scene.field_program_state().has_requirements()) return {};
    const NativeFieldScene native(scene);
    return backend::select_process_field_program(scene.field_program_state(), native.data(), "embree", "mesh",
                                                 kCpuProgramSourceSha256, kCpuFieldProgramCapacity);
}

// Elements worth a thread (some 50 us of work on one core): an iterated leaf
// solve takes about 0.2 us, a sum over a few bands some 0.02 us.
constexpr std::int64_t kLeafSolveGrain = 256;
// At 0.02 us an element, 2048 elements come to about 41 us, close to the 51 us of 256 leaf solves
// at 0.2 us.
constexpr std::int64_t kBandSumGrain = 2048;

// Gives each vector exactly n value-initialised elements, whatever it held before. The loops write
// by index from several threads, so the sizes must be final before a loop starts.
template <class... Vectors>
void size_all(std::size_t n, Vectors&... vectors) {
    (vectors.assign(n, {}), ...);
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

// Works from the request alone. When `dynamic` is off, the temperature and flux vectors are
// neither resized nor written and keep what the caller passed in; the photosynthesis hooks pass a
// fresh result, where they are empty.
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

    // The thread index goes unused: an element needs no scratch and writes just its own slots, so
    // chunks can run in any order.
    const auto solve = [&](unsigned, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const std::size_t e = static_cast<std::size_t>(i);
            const PhysiologyElementOutputs r = solve_physiology_element(request, i);
            result.an[e] = r.an;
            result.gs[e] = r.gs;
            result.ci[e] = r.ci;
            result.phi_f[e] = r.phi_f;
            result.converged[e] = r.converged;
            // Without the dynamic balance the four vectors below were not sized by this call, so
            // writing to them by index could run past their end.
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
    // Selected before the request is validated, so a field-program failure is reported ahead of a
    // bad request. The selection is kept for the execution record at the end.
    const backend::FieldProgramSelection selection = select_plant_field_program(scene);
    request.validate();
    if (request.n_elements <= 0) throw std::invalid_argument("photosynthesis n_elements must be positive");
    const std::int32_t n = request.n_elements;
    const std::size_t count = static_cast<std::size_t>(n);
    // Drops whatever an earlier run left in the result. It comes after the checks, so a rejected
    // request leaves the caller's result as it was.
    result = PhotosynthesisProcessResult{};
    size_all(count, result.temperature, result.an, result.gs, result.phi_f, result.apar, result.apar_total,
             result.temperature_sunlit, result.temperature_shaded, result.sunlit_fraction, result.apar_sunlit,
             result.apar_shaded, result.apar_total_sunlit, result.apar_total_shaded, result.an_sunlit, result.an_shaded,
             result.active_mask, result.converged, result.formulation, result.environment_fingerprint);
    // Shared by all elements; the loop combines it with each element's formulation and active mask
    // into that element's fingerprint.
    const PhotosynthesisEnvironment environment{request.co2, request.pressure, request.oxygen, request.vapor_pressure,
                                                request.relative_humidity};

    // Two leaf solves an element: half the grain of one.
    for_interruptible_chunks(
        n, kLeafSolveGrain / 2, default_thread_count(), [&](unsigned, std::int64_t begin, std::int64_t end) {
            // Narrowing the 64-bit bound loses nothing, because chunks lie within n, which is
            // itself a 32-bit count.
            for (std::int32_t i = static_cast<std::int32_t>(begin); i < end; ++i) {
                const std::size_t e = static_cast<std::size_t>(i);
                const PhotosynthesisElementOutputs r = static_photosynthesis_element(request, i);
                result.temperature[e] = r.temperature;
                result.an[e] = r.an;
                result.gs[e] = r.gs;
                result.phi_f[e] = r.phi_f;
                result.apar[e] = r.apar;
                result.apar_total[e] = r.apar_total;
                result.temperature_sunlit[e] = r.temperature_sunlit;
                result.temperature_shaded[e] = r.temperature_shaded;
                result.sunlit_fraction[e] = r.sunlit_fraction;
                result.apar_sunlit[e] = r.apar_sunlit;
                result.apar_shaded[e] = r.apar_shaded;
                result.apar_total_sunlit[e] = r.apar_total_sunlit;
                result.apar_total_shaded[e] = r.apar_total_shaded;
                result.an_sunlit[e] = r.an_sunlit;
                result.an_shaded[e] = r.an_shaded;
                result.active_mask[e] = r.active_mask;
                result.converged[e] = r.converged;
                result.formulation[e] = r.formulation;
                result.environment_fingerprint[e] = environment_fingerprint(environment, r.formulation, r.active_mask);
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
    // The result is local, so an exception from the loop hands nothing half-filled to the caller.
    AbsorbedParResult result;
    size_all(static_cast<std::size_t>(n), result.apar, result.apar_total, result.apar_sunlit, result.apar_shaded,
             result.apar_total_sunlit, result.apar_total_shaded);

    for_interruptible_chunks(
        n, kBandSumGrain, default_thread_count(), [&](unsigned, std::int64_t begin, std::int64_t end) {
            for (std::int32_t i = static_cast<std::int32_t>(begin); i < end; ++i) {
                const std::size_t e = static_cast<std::size_t>(i);
                const AbsorbedParElementOutputs par = absorbed_par_of(request, i, absorbing_material_active(request, i));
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
        // Runs before the count checks, so a field-program failure is reported first even when the
        // element count is wrong too. Without requirements the selection stays
        // default-constructed.
        selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    }
    if (request.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    // The positive check above must precede this cast: -1 would otherwise become 2^64 - 1 and be
    // reported as a mismatch. The counts have to agree because the hooks publish one temperature
    // for each primitive of the scene.
    if (static_cast<std::uint64_t>(request.n_elements) != scene.n_primitives()) {
        throw std::invalid_argument("energy balance element count must match the scene");
    }
    // The hooks keep references to the scene and the request, so both must outlive the closure
    // run; the transport is copied in.
    CpuEnergyBalanceHooks hooks(scene, transport, request);
    // The assignment happens after the closure returns, so if it throws, the caller's result is
    // untouched.
    result = run_closure_on_scene(scene, request.emissivity, [&] {
        return solve_energy_balance_process(request, hooks, kNativeBackendEmbree, "embree.cpu.energy_balance_process");
    });
    // Has to follow the assignment above, which replaces the whole result including its execution
    // record.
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
    // Both checks stand before this point, so a rejected request leaves the scene unchanged. No
    // field program is selected on this path, and none is recorded afterwards.
    CpuPhotosynthesisHooks hooks(scene, transport, request);
    result = run_closure_on_scene(scene, request.emissivity, [&] {
        return solve_dynamic_photosynthesis_process(request, hooks, kNativeBackendEmbree,
                                                    "embree.cpu.photosynthesis_process_dynamic");
    });
}

}  // namespace orvik::embree
