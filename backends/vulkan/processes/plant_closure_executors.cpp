// The closure processes on Vulkan: the hooks that the shared drivers call,
// the fixed-energy solver's buffers, and the two executors. Every refusal
// comes before the scene is touched.
#include "backends/vulkan/processes/plant_closure_executors.h"

#include <stdexcept>
#include <utility>

#include "backends/vulkan/processes/plant_process_executors.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/plant_process_records.h"
#include "backends/vulkan/transport/energy_balance.h"
#include "core/energy_balance_arguments.h"
#include "core/execution_record.h"
#include "core/field_program_native.h"
#include "core/scene/native_field_scene.h"
#include "core/sha256.h"
#include "physiology/closure_scene.h"

namespace orvik::vulkan {

using namespace orvik::physiology;

// Runs the energy-balance and dynamic-photosynthesis closures by plugging Vulkan hooks into the
// shared drivers. Each executor validates the request, checks its element count against the scene,
// and then works inside run_closure_on_scene, where the solver or workspace and the hooks that
// borrow it are built for that one run. The hooks answer the driver's calls with a trace through
// the scene, a temperature upload or a per-element compute dispatch. The energy balance also
// selects a field program before the run and records it in the result afterwards.
const ProcessProgram kEnergyBalanceProcessProgram{"energy balance process",
                                                  kEnergyBalanceProcessProgramFile,
                                                  kEnergyBalanceProcessFirstSlot,
                                                  ENERGY_BALANCE_PROCESS_BINDING_COUNT,
                                                  sizeof(EnergyBalanceProcessPushConstants),
                                                  PLANT_PROCESS_GROUP};

// The digests are joined before the outer hash, so their order is part of the identity: swapping
// them, or changing either program file, gives another string and so another key for the
// field-program selection.
std::string energy_balance_process_identity(const std::string& trace_shader) {
    return sha256_hex(
        artifact_sha256(program_path(trace_shader, energy_balance_program_file(EnergyBalanceProgram::radiation))) +
        artifact_sha256(program_path(trace_shader, kEnergyBalanceProcessProgramFile)));
}

// --- fixed-energy solver -------------------------------------------------------------------

VulkanFixedEnergySolver::VulkanFixedEnergySolver(VulkanSceneManager& scene, const EnergyBalanceProcessRequest& request)
    : scene_(scene), request_(request), buffers_(scene.context()),
      scratch_(request.active.begin(), request.active.end()) {
    // Assigned before the descriptor set is made below, which would otherwise be built from a
    // default-constructed family.
    family_ = ensure_process_pipeline(scene, kEnergyBalanceProcessProgram);
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    // Any nonzero flag becomes exactly 1: bytes 0, 1 and 7 upload as 0, 1 and 1. The loop indexes
    // n_elements entries, so request.active must hold at least that many.
    for (std::size_t k = 0; k < n; ++k) scratch_[k] = scratch_[k] != 0 ? 1u : 0u;
    // The order of the adds fixes the binding numbers, starting with the active flags at 0.
    // solve() addresses the buffers by binding constant, so an add that is inserted or moved
    // shifts all those after it.
    buffers_.add(n, scratch_.data());
    for (int k = 0; k < 3; ++k) buffers_.add<float>(n);  // temperature, shortwave, longwave
    // These five inputs are uploaded here and not written again, so later solves use the values
    // the request held at construction.
    for (F32Span values : {request.emissivity, request.sidedness, request.sensible_derivative,
                           request.latent_coefficient, request.ground_heat}) {
        buffers_.add(n, values.data());
    }
    // Stops before the converged binding because that buffer holds integer words. This relies on
    // the float outputs being contiguous and on converged coming last.
    for (uint32_t b = ENERGY_BALANCE_PROCESS_BINDING_OUT_TEMPERATURE; b < ENERGY_BALANCE_PROCESS_BINDING_OUT_CONVERGED;
         ++b) {
        buffers_.add<float>(n);
    }
    buffers_.add<uint32_t>(n);
    set_ = std::make_unique<CallDescriptorSet>(scene.context(), family_, ENERGY_BALANCE_PROCESS_BINDING_COUNT, false,
                                               kEnergyBalanceProcessProgram.label);
    // Written once, since solves refill the same buffers instead of replacing them. buffers_ is
    // declared before set_, so the set is destroyed first.
    set_->write_storage_buffers(0, buffers_.bindings());
}

// Defaulted here because the header only forward-declares CallDescriptorSet, and unique_ptr needs
// the complete type to delete it.
VulkanFixedEnergySolver::~VulkanFixedEnergySolver() = default;

// Uploads the state, runs one dispatch and reads back what the mode calls for. The spans are
// passed on as bare pointers, so each one that is uploaded must hold n_elements values. After the
// first call absorbed_shortwave is ignored.
FixedEnergyResult VulkanFixedEnergySolver::solve(std::span<const float> temperature,
                                                 std::span<const float> absorbed_shortwave,
                                                 std::span<const float> absorbed_longwave, bool solve) {
    if (request_.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const std::size_t n = static_cast<std::size_t>(request_.n_elements);
    buffers_.write(ENERGY_BALANCE_PROCESS_BINDING_TEMPERATURE, n, temperature.data());
    // The flag is set after the write, so a write that throws leaves the upload still to be done.
    if (!shortwave_uploaded_) {
        buffers_.write(ENERGY_BALANCE_PROCESS_BINDING_ABSORBED_SHORTWAVE, n, absorbed_shortwave.data());
        shortwave_uploaded_ = true;
    }
    buffers_.write(ENERGY_BALANCE_PROCESS_BINDING_ABSORBED_LONGWAVE, n, absorbed_longwave.data());

    EnergyBalanceProcessPushConstants push{};
    push.n_elements = request_.n_elements;
    // Zero iterations turns the Newton solve into a plain evaluation at the given temperatures.
    // With a limit of 50, solve pushes 50 and an evaluation pushes 0 to the same program.
    push.newton_max_iterations = solve ? request_.newton_max_iterations : 0;
    push.newton_tolerance = request_.newton_tolerance;
    push.air_temperature = request_.air_temperature;
    push.vapor_pressure = request_.vapor_pressure;
    const std::vector<std::pair<EnergyBalanceProcessPushConstants, uint64_t>> stages{{push, n}};
    scene_.context().immediate_submit([&](VkCommandBuffer command_buffer) {
        record_process_stages(command_buffer, family_, set_->set, PLANT_PROCESS_GROUP, stages);
    });

    FixedEnergyResult out;
    out.temperature = buffers_.read<float>(ENERGY_BALANCE_PROCESS_BINDING_OUT_TEMPERATURE, n);
    // After an iterating solve these four vectors stay empty, so a caller that needs the terms
    // must make a further call with solve false.
    if (!solve) {
        out.net_radiation = buffers_.read<float>(ENERGY_BALANCE_PROCESS_BINDING_OUT_NET_RADIATION, n);
        out.sensible_heat = buffers_.read<float>(ENERGY_BALANCE_PROCESS_BINDING_OUT_SENSIBLE_HEAT, n);
        out.latent_heat = buffers_.read<float>(ENERGY_BALANCE_PROCESS_BINDING_OUT_LATENT_HEAT, n);
        out.emitted_longwave = buffers_.read<float>(ENERGY_BALANCE_PROCESS_BINDING_OUT_EMITTED_LONGWAVE, n);
    }
    // Replaces the CPU copy of the active flags, which the constructor has already uploaded and
    // nothing reads again.
    scratch_ = buffers_.read<uint32_t>(ENERGY_BALANCE_PROCESS_BINDING_OUT_CONVERGED, n);
    out.converged.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.converged[i] = scratch_[i] != 0 ? 1 : 0;
    return out;
}

// --- hooks ---------------------------------------------------------------------------------

namespace {

class VulkanEnergyBalanceHooks {
public:
    VulkanEnergyBalanceHooks(VulkanSceneManager& scene, const EnergyBalanceProcessRequest& request,
                             VulkanFixedEnergySolver& solver)
        : scene_(scene), request_(request), solver_(solver) {}

    // Maps the driver's optional inputs to plain trace arguments: a null sun or sky pointer
    // becomes 0, and albedos are copied only when both values and shape are present. A 2 by 3
    // shape copies six floats; otherwise an empty vector is passed.
    MultibandEnergyBalanceResult shortwave_radiation(const EnergyBalanceRequest& q) const {
        std::vector<float> albedos;
        if (q.sw_albedos.values != nullptr && q.sw_albedos.shape) {
            albedos.assign(q.sw_albedos.values, q.sw_albedos.values + shape_element_count(*q.sw_albedos.shape));
        }
        EnergyBalanceTransportResult received = scene_.run_energy_balance_gpu(
            q.band_type, q.n_samples, q.sun_irradiance != nullptr ? *q.sun_irradiance : 0.0f,
            q.sky_diffuse_radiance != nullptr ? *q.sky_diffuse_radiance : 0.0f, q.sky_lw_radiance, q.sun_dir[0],
            q.sun_dir[1], q.sun_dir[2], q.two_sided, std::move(albedos));
        MultibandEnergyBalanceResult out;
        out.top = std::move(received.top);
        out.bottom = std::move(received.bottom);
        return out;
    }
    void set_element_temperatures(std::span<const float> temperature) {
        // Qualified because the member of the same name hides the free function.
        vulkan::set_element_temperatures(scene_, temperature);
    }
    void exchange_longwave(LongwaveExchange& state) { exchange_energy_balance_longwave(scene_, request_, state); }
    FixedEnergyResult solve_fixed_energy(std::span<const float> temperature, std::span<const float> absorbed_shortwave,
                                         std::span<const float> absorbed_longwave, bool solve) const {
        return solver_.solve(temperature, absorbed_shortwave, absorbed_longwave, solve);
    }

private:
    VulkanSceneManager& scene_;
    const EnergyBalanceProcessRequest& request_;
    VulkanFixedEnergySolver& solver_;
};

// Borrows the scene, request and workspace, which must outlive it. Physiology solves go to the
// shared workspace, so its rules on fixed shape and mode apply to the driver's requests.
class VulkanPhotosynthesisHooks {
public:
    VulkanPhotosynthesisHooks(VulkanSceneManager& scene, const DynamicPhotosynthesisRequest& request,
                              VulkanPhysiologyWorkspace& workspace)
        : scene_(scene), request_(request), workspace_(workspace) {}

    void set_element_temperatures(std::span<const float> temperature) {
        vulkan::set_element_temperatures(scene_, temperature);
    }
    void exchange_longwave(LongwaveExchange& state) { exchange_photosynthesis_longwave(scene_, request_, state); }
    PhysiologyResult solve_physiology(const PhysiologyRequest& request) const { return workspace_.solve(request); }

private:
    VulkanSceneManager& scene_;
    const DynamicPhotosynthesisRequest& request_;
    VulkanPhysiologyWorkspace& workspace_;
};

// The program choice when the scene holds compiler requirements: "mesh"
// without optical turbid media, "turbid" with. Unselected without.
backend::FieldProgramSelection select_energy_balance_field_program(VulkanSceneManager& scene) {
    if (!std::as_const(scene).field_program_state().has_requirements()) return {};
    // Refreshed before the native view is built, so that the medium test and the selection read
    // current tables.
    scene.refresh_primitive_tables();
    const NativeFieldScene native(scene);
    const char* program = native.data().medium_kinds.empty() ? "mesh" : "turbid";
    return backend::select_process_field_program(std::as_const(scene).field_program_state(), native.data(), "vulkan",
                                                 program, energy_balance_process_identity(scene.trace_shader()));
}

}  // namespace

// --- executors -----------------------------------------------------------------------------

void run_energy_balance_process(VulkanSceneManager& scene, EnergyBalanceProcessResult& result,
                                const EnergyBalanceProcessRequest& request) {
    request.validate();
    const backend::FieldProgramSelection selection = select_energy_balance_field_program(scene);
    if (request.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    // Inputs are per element and elements are the scene's primitives: 10 elements against a scene
    // of 12 is refused.
    if (request.n_elements != scene.n_primitives()) {
        throw std::invalid_argument("energy balance element count must match the scene");
    }
    // The solver is built inside the callback, so a failure to make its pipeline or buffers counts
    // as a failed run and the scene is put back. The caller's result is assigned only after the
    // callback returns.
    result = run_closure_on_scene(scene, request.emissivity, [&] {
        VulkanFixedEnergySolver solver(scene, request);
        VulkanEnergyBalanceHooks hooks(scene, request, solver);
        return solve_energy_balance_process(request, hooks, kNativeBackendVulkan,
                                            "vulkan.slang.energy_balance_process");
    });
    // Must follow the assignment above, which replaces the whole execution record.
    record_field_program(result.execution, selection);
}

void run_photosynthesis_process_dynamic(VulkanSceneManager& scene, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisRequest& request) {
    request.validate();
    if (request.n_elements <= 0) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    if (request.n_elements != scene.n_primitives()) {
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    }
    result = run_closure_on_scene(scene, request.emissivity, [&] {
        const PipelineFamily family = ensure_process_pipeline(scene, kPhysiologyProgram);
        // The second count is the APAR length, here one value per element. A driver request of any
        // other shape makes the workspace throw.
        VulkanPhysiologyWorkspace workspace(scene.context(), family, request.n_elements, request.n_elements);
        VulkanPhotosynthesisHooks hooks(scene, request, workspace);
        return solve_dynamic_photosynthesis_process(request, hooks, kNativeBackendVulkan,
                                                    "vulkan.slang.photosynthesis_process_dynamic");
    });
}

}  // namespace orvik::vulkan
