// The static plant processes on Vulkan: validation, per-call (or per-run)
// buffers, one submission per solve and the read-back. Every refusal comes
// before the first buffer.
#include "backends/vulkan/processes/plant_process_executors.h"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/plant_process_records.h"
#include "core/checked_size.h"
#include "core/execution_record.h"
#include "core/field_program_native.h"
#include "core/scene/native_field_scene.h"
#include "physiology/environment_fingerprint.h"

namespace orvik::vulkan {

using namespace orvik::physiology;

// Runs the physiology solver, static photosynthesis and absorbed-PAR extraction as compute
// dispatches, and supplies the temperature and longwave steps of the closure hooks.
// VulkanPhysiologyWorkspace keeps its buffers and descriptor set across solves, so it uploads leaf
// parameters once and changing state each time. Static photosynthesis and PAR extraction share one
// function and program; a null photosynthesis request marks the PAR-only case. Buffers are added
// in binding order and read back by binding number, so the adds and the shared binding constants
// must stay in step.
const ProcessProgram kPhysiologyProgram{"physiology",
                                        kPhysiologyProgramFile,
                                        kPhysiologyFirstSlot,
                                        PHYSIOLOGY_BINDING_COUNT,
                                        sizeof(PhysiologyPushConstants),
                                        PLANT_PROCESS_GROUP};
const ProcessProgram kPhotosynthesisProcessProgram{
    "photosynthesis process",     kPhotosynthesisProcessProgramFile,   kPhotosynthesisProcessFirstSlot,
    PHOTOSYNTHESIS_BINDING_COUNT, sizeof(PhotosynthesisPushConstants), PLANT_PROCESS_GROUP};

namespace {

// The cast does not check the sign: -1 would become the largest size_t. Counts must be known to be
// non-negative before they come here.
std::size_t sized(int64_t n) { return static_cast<std::size_t>(n); }

// 0/1 bytes as the programs' one-word flags.
std::vector<uint32_t> widened(U8Span values) { return {values.begin(), values.end()}; }

// Tests each word instead of narrowing it: 0, 1 and 256 give 0, 1 and 1, whereas a cast to a byte
// would turn 256 into 0.
std::vector<uint8_t> nonzero(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) out[i] = words[i] != 0 ? 1 : 0;
    return out;
}

// The choice of the plant programs when the scene holds compiler
// requirements: "mesh" without optical turbid media, "turbid" with, keyed by
// the program file's digest. Unselected (and the scene untouched) without.
backend::FieldProgramSelection select_photosynthesis_field_program(VulkanSceneManager& scene) {
    if (!std::as_const(scene).field_program_state().has_requirements()) return {};
    // The native view below is built from the primitive tables, so they are brought up to date
    // first; whether the medium list is empty then decides between the two program names.
    scene.refresh_primitive_tables();
    const NativeFieldScene native(scene);
    const char* program = native.data().medium_kinds.empty() ? "mesh" : "turbid";
    return backend::select_process_field_program(
        std::as_const(scene).field_program_state(), native.data(), "vulkan", program,
        artifact_sha256(program_path(scene.trace_shader(), kPhotosynthesisProcessProgramFile)));
}

// What static photosynthesis reads of its absorbed spectra.
AbsorbedParRequest absorbed_par_view(const PhotosynthesisProcessRequest& q) {
    // Fields not assigned here keep their defaults, so a new PAR input must also be copied here or
    // static photosynthesis will run without it. The arrays still belong to the caller's request,
    // which must outlive this view.
    AbsorbedParRequest v;
    v.n_elements = q.n_elements;
    v.n_bands = q.n_bands;
    v.n_materials = q.n_materials;
    v.absorbed_top = q.absorbed_top;
    v.absorbed_bottom = q.absorbed_bottom;
    v.absorbed_direct = q.absorbed_direct;
    v.wavelengths = q.wavelengths;
    v.sunlit_fraction = q.sunlit_fraction;
    v.material_ids = q.material_ids;
    v.material_active = q.material_active;
    v.absorption_driver_fraction = q.absorption_driver_fraction;
    v.selected_absorbed_top = q.selected_absorbed_top;
    v.selected_absorbed_bottom = q.selected_absorbed_bottom;
    v.selected_absorbed_direct = q.selected_absorbed_direct;
    // An empty span stays empty here, and that is what switches the partitioned inputs off in
    // run_photosynthesis_process.
    v.absorption_partition_valid = q.absorption_partition_valid;
    return v;
}

}  // namespace

// --- physiology ----------------------------------------------------------------------------

VulkanPhysiologyWorkspace::VulkanPhysiologyWorkspace(VulkanContext& context, const PipelineFamily& family,
                                                     int64_t n_elements, int64_t apar_count)
    : context_(context), family_(family), n_elements_(n_elements), apar_count_(apar_count), buffers_(context) {
    // The program indexes elements and APAR values with 32-bit words.
    check_native_device_indexing(static_cast<uint64_t>(n_elements), "physiology workspace elements");
    // Checked apart from the element count because the two may differ, and before the first add so
    // that a refusal allocates nothing.
    check_native_device_indexing(static_cast<uint64_t>(apar_count), "physiology workspace APAR");
    // APAR is binding 0 and has its own length; the buffers added after it hold one value per
    // element.
    buffers_.add<float>(sized(apar_count));
    // One add per binding keeps buffer index and binding number equal. Converged is the one
    // integer buffer among them.
    for (uint32_t b = 1; b < PHYSIOLOGY_BINDING_COUNT; ++b) {
        if (b == PHYSIOLOGY_BINDING_CONVERGED) {
            buffers_.add<uint32_t>(sized(n_elements));
        } else {
            buffers_.add<float>(sized(n_elements));
        }
    }
    set_ =
        std::make_unique<CallDescriptorSet>(context, family_, PHYSIOLOGY_BINDING_COUNT, false, "physiology workspace");
    // The buffers stay the same for the life of the workspace, so this one write serves all later
    // solves.
    set_->write_storage_buffers(0, buffers_.bindings());
}

VulkanPhysiologyWorkspace::~VulkanPhysiologyWorkspace() = default;

// The first solve fixes the leaf parameters and the energy-balance mode. Later solves send APAR,
// temperature, absorbed radiation and push constants, so a changed vcmax25 or wind in a later
// request has no effect; new parameters need a new workspace.
PhysiologyResult VulkanPhysiologyWorkspace::solve(const PhysiologyRequest& request) {
    request.validate();
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    // Buffer sizes were fixed at construction, so both lengths must match exactly. A workspace for
    // 64 elements refuses 65, and also refuses 64 with another APAR length.
    if (request.n_elements != n_elements_ || static_cast<int64_t>(request.apar_size()) != apar_count_) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
    const bool energy_balance = request.dynamic_energy_balance != 0;
    // The mode decides whether the energy inputs went up as values or as zeros. They are not sent
    // again, so switching mode on a used workspace would solve with the wrong ones.
    if (parameters_uploaded_ && energy_balance != energy_balance_) {
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    const std::size_t n = sized(n_elements_);
    // Energy-balance inputs are zeros outside that mode.
    const auto energy = [&](F32Span values) { return energy_balance ? values.data() : nullptr; };

    // APAR and temperature lie outside the one-time block because they may differ from one solve
    // to the next.
    buffers_.write(PHYSIOLOGY_BINDING_APAR, sized(apar_count_), request.apar.data());
    buffers_.write(PHYSIOLOGY_BINDING_TEMPERATURE, n, request.temperature.data());
    if (!parameters_uploaded_) {
        // Pairs each one-time input with its binding, so the order of rows does not matter. The
        // last eight pass through energy(), which yields null outside energy-balance mode.
        const std::pair<uint32_t, const float*> parameters[] = {
            {PHYSIOLOGY_BINDING_CO2, request.co2.data()},
            {PHYSIOLOGY_BINDING_RELATIVE_HUMIDITY, request.relative_humidity.data()},
            {PHYSIOLOGY_BINDING_VCMAX25, request.vcmax25.data()},
            {PHYSIOLOGY_BINDING_JMAX25, request.jmax25.data()},
            {PHYSIOLOGY_BINDING_RD25, request.rd25.data()},
            {PHYSIOLOGY_BINDING_BALL_BERRY_SLOPE, request.ball_berry_slope.data()},
            {PHYSIOLOGY_BINDING_BALL_BERRY_INTERCEPT, request.ball_berry_intercept.data()},
            {PHYSIOLOGY_BINDING_QUANTUM_YIELD, request.quantum_yield.data()},
            {PHYSIOLOGY_BINDING_AIR_TEMPERATURE, energy(request.air_temperature)},
            {PHYSIOLOGY_BINDING_VAPOR_PRESSURE, energy(request.vapor_pressure)},
            {PHYSIOLOGY_BINDING_PRESSURE, energy(request.pressure)},
            {PHYSIOLOGY_BINDING_WIND, energy(request.wind)},
            {PHYSIOLOGY_BINDING_EMISSIVITY, energy(request.emissivity)},
            {PHYSIOLOGY_BINDING_SIDEDNESS, energy(request.sidedness)},
            {PHYSIOLOGY_BINDING_LEAF_WIDTH, energy(request.leaf_width)},
            {PHYSIOLOGY_BINDING_STOMATA_SIDES, energy(request.stomata_sides)},
        };
        for (const auto& [binding, values] : parameters) buffers_.write(binding, n, values);
        energy_balance_ = energy_balance;
        // Set only after all the writes: if one throws, the next solve uploads the whole table
        // again and may still choose either mode.
        parameters_uploaded_ = true;
    }
    // Sent on every solve, unlike the other energy inputs, because a closure updates the absorbed
    // longwave between solves.
    buffers_.write(PHYSIOLOGY_BINDING_ABSORBED_SHORTWAVE, n, energy(request.absorbed_shortwave));
    buffers_.write(PHYSIOLOGY_BINDING_ABSORBED_LONGWAVE, n, energy(request.absorbed_longwave));
    // Clears the previous solve's outputs, as the buffers are reused. Converged holds integer
    // words, but a 32-bit float has the same width and zero has the same bits, so one loop serves
    // all nine.
    for (const uint32_t output :
         {PHYSIOLOGY_BINDING_AN, PHYSIOLOGY_BINDING_GS, PHYSIOLOGY_BINDING_CI, PHYSIOLOGY_BINDING_PHI_F,
          PHYSIOLOGY_BINDING_CONVERGED, PHYSIOLOGY_BINDING_LEAF_TEMPERATURE, PHYSIOLOGY_BINDING_NET_RADIATION,
          PHYSIOLOGY_BINDING_SENSIBLE_HEAT, PHYSIOLOGY_BINDING_LATENT_HEAT}) {
        buffers_.write<float>(output, n);
    }

    PhysiologyPushConstants push{};
    push.n_elements = request.n_elements;
    push.n_bands = request.n_bands;
    // Push constants are rebuilt on each call, so the iteration limit, tolerance and
    // leaf-temperature switch may change between solves, unlike the mode.
    push.max_iterations = request.max_iterations;
    push.tolerance = request.tolerance;
    push.energy_balance = energy_balance ? 1u : 0u;
    push.solve_leaf_temperature = request.solve_leaf_temperature != 0 ? 1u : 0u;
    const std::vector<std::pair<PhysiologyPushConstants, uint64_t>> stages{{push, n}};
    // The stage list and push constants are locals captured by reference, so recording has to take
    // place within this call.
    context_.immediate_submit([&](VkCommandBuffer command_buffer) {
        record_process_stages(command_buffer, family_, set_->set, PLANT_PROCESS_GROUP, stages);
    });

    PhysiologyResult result;
    result.converged = nonzero(buffers_.read<uint32_t>(PHYSIOLOGY_BINDING_CONVERGED, n));
    // Outside energy-balance mode the vector stays empty, and the caller keeps using the
    // temperatures it supplied.
    if (energy_balance) result.temperature = buffers_.read<float>(PHYSIOLOGY_BINDING_LEAF_TEMPERATURE, n);
    // An iterating caller can leave this flag at zero and get just the converged flags, plus
    // temperatures in energy-balance mode, which saves up to seven read-backs per solve. The
    // vectors that are skipped stay empty.
    if (request.return_photosynthesis != 0) {
        result.an = buffers_.read<float>(PHYSIOLOGY_BINDING_AN, n);
        result.gs = buffers_.read<float>(PHYSIOLOGY_BINDING_GS, n);
        result.ci = buffers_.read<float>(PHYSIOLOGY_BINDING_CI, n);
        result.phi_f = buffers_.read<float>(PHYSIOLOGY_BINDING_PHI_F, n);
        if (energy_balance) {
            result.net_radiation = buffers_.read<float>(PHYSIOLOGY_BINDING_NET_RADIATION, n);
            result.sensible_heat = buffers_.read<float>(PHYSIOLOGY_BINDING_SENSIBLE_HEAT, n);
            result.latent_heat = buffers_.read<float>(PHYSIOLOGY_BINDING_LATENT_HEAT, n);
        }
    }
    result.execution = native_execution_record(kNativeBackendVulkan, kNativeWorkflowPhysiologySolver,
                                               "vulkan.slang.physiology_solver");
    return result;
}

// One-shot form of the solver: the workspace lives for this call only, so its parameters are
// uploaded each time. The element count is tested before the workspace is made, because the
// constructor casts it to unsigned.
void run_physiology_solver(VulkanSceneManager& scene, PhysiologyResult& result, const PhysiologyRequest& request) {
    request.validate();
    const PipelineFamily family = ensure_process_pipeline(scene, kPhysiologyProgram);
    const uint64_t apar_count = request.apar_size();
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    // The APAR count is taken from the request itself, so the shape test in solve() holds for this
    // workspace.
    VulkanPhysiologyWorkspace workspace(scene.context(), family, request.n_elements, static_cast<int64_t>(apar_count));
    result = workspace.solve(request);
}

// --- static photosynthesis and absorbed PAR ------------------------------------------------

PhotosynthesisProcessResult run_photosynthesis_process(VulkanSceneManager& scene, const AbsorbedParRequest& absorbed,
                                                       const PhotosynthesisProcessRequest* photosynthesis) {
    // Shared by static photosynthesis and PAR extraction. Validation and the three count tests
    // come before any size is computed, so the casts below see positive counts.
    absorbed.validate();
    ensure_process_pipeline(scene, kPhotosynthesisProcessProgram);
    if (absorbed.n_elements < 1) throw std::invalid_argument("absorbed PAR n_elements must be positive");
    if (absorbed.n_bands < 1) throw std::invalid_argument("absorbed PAR n_bands must be positive");
    if (absorbed.n_materials < 1) throw std::invalid_argument("absorbed PAR n_materials must be positive");
    // Length of each absorbed spectrum, top, bottom and direct, as the request itself computes it;
    // the selected spectra use the same length.
    const std::size_t spectrum = sized(static_cast<int64_t>(absorbed.spectrum_size()));
    const std::size_t elements = sized(absorbed.n_elements);
    const std::size_t materials = sized(absorbed.n_materials);
    const PhotosynthesisProcessRequest* p = photosynthesis;
    // The validity flags act as the switch for the whole partition: when they are empty, the
    // selected spectra are uploaded as zeros even if the request carries some.
    const bool partitioned = !absorbed.absorption_partition_valid.empty();
    // The widened copies are named locals so that the pointers handed to the buffers below stay
    // valid; a temporary would be gone by then.
    const std::vector<uint32_t> active = widened(absorbed.material_active);
    const std::vector<uint32_t> valid =
        partitioned ? widened(absorbed.absorption_partition_valid) : std::vector<uint32_t>{};
    const std::vector<uint32_t> fluorescent = p ? widened(p->material_fluorescent) : std::vector<uint32_t>{};
    const std::vector<uint32_t> formulation = p ? widened(p->formulation) : std::vector<uint32_t>{};
    // Start value for the output formulation codes, so an element the program leaves unwritten
    // reads as having no formulation and not as code 0.
    const std::vector<uint32_t> no_formulation(elements, kNoFormulation);
    // The photosynthesis inputs, zeros for absorbed PAR alone.
    const auto of = [&](F32Span PhotosynthesisProcessRequest::* field) { return p ? (p->*field).data() : nullptr; };
    // Returns a null source when there is no partition. The buffer is still added at full length,
    // because a skipped add would shift the bindings that follow.
    const auto selected = [&](F32Span values) { return partitioned ? values.data() : nullptr; };

    CallBuffers buffers(scene.context());
    // From here to the last add, position is binding number. New buffers belong at the end unless
    // the shared binding constants change with them.
    buffers.add(spectrum, absorbed.absorbed_top.data());
    buffers.add(spectrum, absorbed.absorbed_bottom.data());
    buffers.add(spectrum, absorbed.absorbed_direct.data());
    buffers.add(sized(absorbed.n_bands), absorbed.wavelengths.data());
    buffers.add(elements, absorbed.sunlit_fraction.data());
    buffers.add(elements, absorbed.material_ids.data());
    buffers.add(materials, active.data());
    buffers.add(materials, p ? fluorescent.data() : nullptr);
    buffers.add(elements, of(&PhotosynthesisProcessRequest::element_temperature));
    // The list order is the binding order of the six parameters. They are sized by material, not
    // by element, so the program reaches them through material_ids.
    for (F32Span PhotosynthesisProcessRequest::* field :
         {&PhotosynthesisProcessRequest::vcmax25, &PhotosynthesisProcessRequest::jmax25,
          &PhotosynthesisProcessRequest::rd25, &PhotosynthesisProcessRequest::ball_berry_slope,
          &PhotosynthesisProcessRequest::ball_berry_intercept, &PhotosynthesisProcessRequest::quantum_yield}) {
        buffers.add(materials, of(field));
    }
    // Covers the first block of outputs, with both ends included. Any integer output in it still
    // fits, because float and uint32_t are both four bytes wide.
    for (uint32_t b = PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE; b <= PHOTOSYNTHESIS_BINDING_OUT_AN_SHADED; ++b) {
        buffers.add<float>(elements);
    }
    // The shaded temperature is an input that sits after the first outputs, so it cannot be moved
    // up to the other temperature.
    buffers.add(elements, of(&PhotosynthesisProcessRequest::element_temperature_shaded));
    // One value per material and band. The product is formed in 64 bits: 70000 materials by 40000
    // bands is 2.8 billion, beyond the 32-bit signed limit of 2147483647.
    buffers.add(sized(static_cast<int64_t>(materials) * absorbed.n_bands), absorbed.absorption_driver_fraction.data());
    for (int k = 0; k < 3; ++k) buffers.add<float>(elements);
    buffers.add(materials, p ? formulation.data() : nullptr);
    buffers.add(elements, no_formulation.data());
    buffers.add(spectrum, selected(absorbed.selected_absorbed_top));
    buffers.add(spectrum, selected(absorbed.selected_absorbed_bottom));
    buffers.add(spectrum, selected(absorbed.selected_absorbed_direct));
    // Kept in step with the selected spectra: zeros here mean that no element has a valid
    // partition.
    buffers.add(elements, partitioned ? valid.data() : nullptr);

    PhotosynthesisPushConstants push{};
    push.n_elements = absorbed.n_elements;
    push.n_bands = absorbed.n_bands;
    if (p != nullptr) {
        push.max_iterations = p->max_iterations;
        push.tolerance = p->tolerance;
        push.co2 = p->co2;
        push.relative_humidity = p->relative_humidity;
        push.pressure = p->pressure;
        push.oxygen = p->oxygen;
        push.vapor_pressure = p->vapor_pressure;
    } else {
        // PAR extraction has no environment to pass, so fixed values fill the block. The list is
        // positional and must follow the field order of PhotosynthesisPushConstants; a field added
        // in the middle would shift the values after it.
        push = {absorbed.n_elements, absorbed.n_bands, 1, 1.0f, 1.0f, 0.0f, 1u, 1.0f, 1.0f, 1.0f};
    }
    // One stage over the elements; bands are not dispatched separately, their number reaches the
    // program as a push constant.
    run_process_program<PhotosynthesisPushConstants>(scene, kPhotosynthesisProcessProgram, buffers, {{push, elements}});

    PhotosynthesisProcessResult result;
    // Read-backs go by binding constant, so their order is free; each one here returns a float per
    // element.
    const auto read = [&](uint32_t binding) { return buffers.read<float>(binding, elements); };
    result.temperature = read(PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE);
    result.an = read(PHOTOSYNTHESIS_BINDING_OUT_AN);
    result.gs = read(PHOTOSYNTHESIS_BINDING_OUT_GS);
    result.phi_f = read(PHOTOSYNTHESIS_BINDING_OUT_PHI_F);
    result.apar = read(PHOTOSYNTHESIS_BINDING_OUT_APAR);
    result.temperature_sunlit = read(PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE_SUNLIT);
    result.temperature_shaded = read(PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE_SHADED);
    result.sunlit_fraction = read(PHOTOSYNTHESIS_BINDING_OUT_SUNLIT_FRACTION);
    result.apar_sunlit = read(PHOTOSYNTHESIS_BINDING_OUT_APAR_SUNLIT);
    result.apar_shaded = read(PHOTOSYNTHESIS_BINDING_OUT_APAR_SHADED);
    result.an_sunlit = read(PHOTOSYNTHESIS_BINDING_OUT_AN_SUNLIT);
    result.an_shaded = read(PHOTOSYNTHESIS_BINDING_OUT_AN_SHADED);
    result.apar_total = read(PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL);
    result.apar_total_sunlit = read(PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL_SUNLIT);
    result.apar_total_shaded = read(PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL_SHADED);
    // These flags come back as integer words and are reduced to bytes of 0 or 1. The active mask
    // is also an input to the fingerprints below.
    result.active_mask = nonzero(buffers.read<uint32_t>(PHOTOSYNTHESIS_BINDING_OUT_ACTIVE, elements));
    result.converged = nonzero(buffers.read<uint32_t>(PHOTOSYNTHESIS_BINDING_OUT_CONVERGED, elements));
    const std::vector<uint32_t> codes = buffers.read<uint32_t>(PHOTOSYNTHESIS_BINDING_OUT_FORMULATION, elements);
    result.formulation.resize(elements);
    // Keeps the low byte of each code, so codes must fit in 0 to 255: 3 stays 3, but 259 would
    // also come out as 3.
    for (std::size_t i = 0; i < elements; ++i) result.formulation[i] = static_cast<uint8_t>(codes[i] & 0xFFu);
    result.environment_fingerprint.assign(elements, 0);
    // The fingerprint combines the run's environment with each element's formulation and active
    // flag, so it must follow both read-backs. Without a photosynthesis request there is no
    // environment and the entries stay 0.
    if (p != nullptr) {
        const PhotosynthesisEnvironment environment{p->co2, p->pressure, p->oxygen, p->vapor_pressure,
                                                    p->relative_humidity};
        for (std::size_t i = 0; i < elements; ++i) {
            result.environment_fingerprint[i] =
                environment_fingerprint(environment, result.formulation[i], result.active_mask[i]);
        }
    }
    // Carries no field-program selection; the two public executors below write their own record
    // with it.
    result.execution = native_execution_record(kNativeBackendVulkan, kNativeWorkflowPhotosynthesisProcessStatic,
                                               "vulkan.slang.photosynthesis_process_static");
    return result;
}

void run_photosynthesis_process_static(VulkanSceneManager& scene, PhotosynthesisProcessResult& result,
                                       const PhotosynthesisProcessRequest& request) {
    // The selection comes first, so a scene whose field-program requirements cannot be met is
    // refused before the request is validated.
    const backend::FieldProgramSelection selection = select_photosynthesis_field_program(scene);
    request.validate();
    result = run_photosynthesis_process(scene, absorbed_par_view(request), &request);
    // Replaces the record made by the shared function so that the selection is included.
    result.execution = native_execution_record(kNativeBackendVulkan, kNativeWorkflowPhotosynthesisProcessStatic,
                                               "vulkan.slang.photosynthesis_process_static", &selection);
}

AbsorbedParResult run_absorbed_par_extraction(VulkanSceneManager& scene, const AbsorbedParRequest& request) {
    const backend::FieldProgramSelection selection = select_photosynthesis_field_program(scene);
    // The null request uploads zeros for the photosynthesis inputs. The other outputs are still
    // read back, but they come from placeholder inputs, so only the six PAR arrays are moved out.
    PhotosynthesisProcessResult all = run_photosynthesis_process(scene, request, nullptr);
    AbsorbedParResult result;
    result.apar = std::move(all.apar);
    result.apar_total = std::move(all.apar_total);
    result.apar_sunlit = std::move(all.apar_sunlit);
    result.apar_shaded = std::move(all.apar_shaded);
    result.apar_total_sunlit = std::move(all.apar_total_sunlit);
    result.apar_total_shaded = std::move(all.apar_total_shaded);
    result.execution = native_execution_record(kNativeBackendVulkan, kNativeWorkflowAbsorbedParExtraction,
                                               "vulkan.slang.absorbed_par_extraction", &selection);
    return result;
}

// --- closure hooks -------------------------------------------------------------------------

void set_element_temperatures(VulkanSceneManager& scene, std::span<const float> temperature) {
    // Passes a copy of the temperatures with the primitive count, so the span should hold one
    // value per primitive in scene order.
    scene.primitive_inputs().set_primitive_temperatures({temperature.begin(), temperature.end()},
                                                        static_cast<uint64_t>(scene.n_primitives()));
    // Follows the change of inputs: uploading the descriptors first would leave the next trace
    // without the new temperatures.
    scene.upload_process_field_descriptors();
}

namespace {

// One longwave step shared by both closures, which differ only in their request type. It goes from
// temperatures in the state to a trace, and from the received radiation back into the state.
void exchange_longwave(VulkanSceneManager& scene, LongwaveExchange& state, F32Span emissivity, F32Span sidedness,
                       int32_t n_samples, float sky_lw_radiance) {
    // Emission depends on surface temperature, so the scene must hold the state's current values
    // before the trace.
    set_element_temperatures(scene, state.temperature);
    // Band type 1 with zero sun and zero diffuse sky leaves sky_lw_radiance as the only external
    // source passed in. The direction (0, 0, 1) fills the sun slots, whose irradiance is 0. Both
    // sides are always traced, and no shortwave albedos are given.
    const EnergyBalanceTransportResult received =
        scene.run_energy_balance_gpu(1, n_samples, 0.0f, 0.0f, sky_lw_radiance, 0.0f, 0.0f, 1.0f, true, {});
    // Turns the received top and bottom radiation into the state's absorbed longwave, using the
    // same emissivities the request gives the scene.
    absorb_longwave(state, received.top, received.bottom, emissivity, sidedness);
}

}  // namespace

// Unpacks the request for the shared step. The sample count and sky radiance are reread on each
// exchange, so the request must stay unchanged during a run.
void exchange_energy_balance_longwave(VulkanSceneManager& scene, const EnergyBalanceProcessRequest& request,
                                      LongwaveExchange& state) {
    exchange_longwave(scene, state, request.emissivity, request.sidedness, request.n_samples, request.sky_lw_radiance);
}

void exchange_photosynthesis_longwave(VulkanSceneManager& scene, const DynamicPhotosynthesisRequest& request,
                                      LongwaveExchange& state) {
    exchange_longwave(scene, state, request.emissivity, request.sidedness, request.n_samples, request.sky_lw_radiance);
}

}  // namespace orvik::vulkan
