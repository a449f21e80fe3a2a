// The plant-process executors on CUDA: request checks first, then the device
// arrays, one launch per solve and the downloads the request asks for.
#include "backends/optix/processes/plant_process_executors.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/processes/plant_process_records.h"
#include "backends/optix/runtime/launch_sizing.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/execution_record.h"
#include "core/scene/native_field_scene.h"
#include "physiology/environment_fingerprint.h"

namespace orvik::optix {

using namespace orvik::physiology;

namespace {

// The workspace's float slots.
enum PhysiologySlot : int {
    // The enumerators are indices into the workspace's slots, so their values must agree with the
    // order in which the constructor creates the arrays. This slot is the only one sized by the
    // absorbed-PAR count; the others hold one value per element.
    kApar = 0,
    kTemperature = 1,
    // Eight parameters fill slots 2 to 9, which is why the next enumerator is 10. Adding a
    // parameter means moving the later slots and changing the loops that run to 8.
    kFirstParameter = 2,  // co2 .. quantum_yield
    kAn = 10,
    kGs,
    kCi,
    kPhiF,
    kAbsorbedShortwave = 14,
    kAbsorbedLongwave,
    // Eight inputs fill slots 16 to 23, so the outputs after them start at 24.
    kFirstEnergyInput = 16,  // air_temperature .. stomata_sides
    kTemperatureOut = 24,
    kNetRadiation,
    kSensibleHeat,
    kLatentHeat,
    // Follows from the enumerators above: latent heat is slot 27, so this is 28, the number of
    // slots the constructor creates.
    kPhysiologySlots
};

// Material ids and the per-element output records of the static processes,
// with the process holders' failure texts.
using DeviceIds = ScopedDeviceArray<std::int32_t, kDeviceArrayTags>;
template <class Record>
using DeviceRecords = ScopedDeviceArray<Record, kDeviceArrayTags>;

// The device copies of what both static processes read of the absorbed
// spectra. An absent selected set goes up as zeros with no element marked.
struct AbsorptionArrays {
    DeviceArray<float> top, bottom, direct, wavelengths, sunlit_fraction;
    DeviceIds material_ids;
    DeviceArray<std::uint8_t> material_active;
    DeviceArray<float> driver_fraction, selected_top, selected_bottom, selected_direct;
    DeviceArray<std::uint8_t> partition_valid;

    // Only allocates; upload fills the arrays. Callers run checked_spectrum first, so the element,
    // band and material counts are positive here. The driver fractions form a material by band
    // table: 3 materials and 4 bands give 12 values.
    template <class Request>
    AbsorptionArrays(const Request& q, std::uint64_t spectrum)
        : top(spectrum), bottom(spectrum), direct(spectrum), wavelengths(counted(q.n_bands)),
          sunlit_fraction(counted(q.n_elements)), material_ids(counted(q.n_elements)),
          material_active(counted(q.n_materials)), driver_fraction(counted(q.n_materials) * counted(q.n_bands)),
          selected_top(spectrum), selected_bottom(spectrum), selected_direct(spectrum),
          partition_valid(counted(q.n_elements)) {}

    template <class Request>
    void upload(const Request& q) const {
        top.upload(q.absorbed_top);
        bottom.upload(q.absorbed_bottom);
        direct.upload(q.absorbed_direct);
        wavelengths.upload(q.wavelengths);
        sunlit_fraction.upload(q.sunlit_fraction);
        material_ids.upload(q.material_ids);
        material_active.upload(q.material_active);
        driver_fraction.upload(q.absorption_driver_fraction);
        // The partition flags alone decide for the whole selected set. When they are empty the
        // three selected spectra of the request are not read, even if they hold values.
        if (!q.absorption_partition_valid.empty()) {
            selected_top.upload(q.selected_absorbed_top);
            selected_bottom.upload(q.selected_absorbed_bottom);
            selected_direct.upload(q.selected_absorbed_direct);
            partition_valid.upload(q.absorption_partition_valid);
        } else {
            // The zeros are sized from the device array's own count, so they cover it fully.
            // Skipping the upload would leave the kernel reading memory that nothing here has
            // filled.
            const std::vector<float> zeros(selected_top.count, 0.0f);
            selected_top.upload(zeros);
            selected_bottom.upload(zeros);
            selected_direct.upload(zeros);
            partition_valid.upload(std::vector<std::uint8_t>(partition_valid.count, 0));
        }
    }

    // Copies raw device pointers into the launch record, so the arrays must outlive the launch
    // that uses it. It works for both static processes because their records share these field
    // names.
    template <class Record>
    void point(Record& r) const {
        r.absorbed_top = top.data;
        r.absorbed_bottom = bottom.data;
        r.absorbed_direct = direct.data;
        r.wavelengths = wavelengths.data;
        r.sunlit_fraction = sunlit_fraction.data;
        r.material_ids = material_ids.data;
        r.material_active = material_active.data;
        r.absorption_driver_fraction = driver_fraction.data;
        r.selected_absorbed_top = selected_top.data;
        r.selected_absorbed_bottom = selected_bottom.data;
        r.selected_absorbed_direct = selected_direct.data;
        r.absorption_partition_valid = partition_valid.data;
    }
};

// Appends the six absorbed-PAR values of an element's record.
template <class Result, class Record>
void append_absorbed_par(Result& result, const Record& r) {
    // The kernel writes one record per element while the result keeps one vector per quantity, so
    // index i of each vector belongs to element i as long as records are appended in order.
    result.apar.push_back(r.apar);
    result.apar_total.push_back(r.apar_total);
    result.apar_sunlit.push_back(r.apar_sunlit);
    result.apar_shaded.push_back(r.apar_shaded);
    result.apar_total_sunlit.push_back(r.apar_total_sunlit);
    result.apar_total_shaded.push_back(r.apar_total_shaded);
}

// The checks after validation, in order, each before any device call.
template <class Request>
std::uint64_t checked_spectrum(const Request& q, const std::string& process) {
    // The order decides which message a caller sees when several counts are wrong: elements come
    // first, then whatever spectrum_size raises, then bands and materials.
    if (q.n_elements < 1) throw std::invalid_argument(process + " n_elements must be positive");
    const std::uint64_t spectrum = q.spectrum_size();
    if (q.n_bands < 1) throw std::invalid_argument(process + " n_bands must be positive");
    if (q.n_materials < 1) throw std::invalid_argument(process + " n_materials must be positive");
    return spectrum;
}

}  // namespace

// Returns an empty selection for a null scene or one without field-program requirements, so
// callers can pass the result on without a special case.
backend::FieldProgramSelection select_process_field_program(const SceneManager* scene,
                                                            std::string_view source_identity) {
    if (scene == nullptr) return {};
    const SceneDescription& description = *scene;
    if (!description.field_program_state().has_requirements()) return {};
    // The native view must stay alive through the selection call, which receives a pointer into
    // it.
    const NativeFieldScene native(description);
    // One optical turbid medium is enough to choose the turbid program, even if the scene also
    // holds meshes.
    const char* program = description.num_optical_turbid_media() > 0 ? "turbid" : "mesh";
    return backend::select_process_field_program(description.field_program_state(), native.data(), "optix", program,
                                                 source_identity);
}

// --- physiology ----------------------------------------------------------------------------

PhysiologyWorkspace::PhysiologyWorkspace(std::uint64_t n_elements, std::uint64_t apar_count)
    : n_elements_(n_elements), apar_count_(apar_count), converged_(n_elements) {
    slots_.reserve(kPhysiologySlots);
    // The first array pushed becomes slot 0, the absorbed PAR, with its own size. The loop then
    // fills the remaining slots with element-sized arrays, so index and enumerator stay in step.
    slots_.push_back(std::make_unique<Floats>(apar_count));
    while (slots_.size() < kPhysiologySlots) slots_.push_back(std::make_unique<Floats>(n_elements));
}

// Meant to be called repeatedly on one workspace. Absorbed PAR, temperature and absorbed radiation
// go up on each call, while the parameters and the other energy inputs go up only on the first. A
// caller that changes those later needs a new workspace, since the new values would not reach the
// device.
PhysiologyResult PhysiologyWorkspace::solve(const PhysiologyRequest& request) {
    request.validate();
    if (request.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    // The device arrays have a fixed size, so a request of another shape is refused before
    // anything is uploaded.
    if (static_cast<std::uint64_t>(request.n_elements) != n_elements_ || request.apar_size() != apar_count_) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
    const bool energy_balance = request.dynamic_energy_balance != 0;
    slot(kApar).upload(request.apar);
    slot(kTemperature).upload(request.temperature);
    // The lambda below returns spans over this vector, so it must live until the last upload in
    // this method.
    const std::vector<float> zeros(n_elements_, 0.0f);
    // The energy-balance inputs are zeros outside that mode.
    const auto energy = [&](F32Span values) { return energy_balance ? values : F32Span(zeros); };
    // The order of this list must match the pointer list filled further down: vcmax25, at index 2,
    // goes to slot 4 and is read back from slot 4.
    if (!inputs_uploaded_) {
        const F32Span parameters[] = {request.co2,
                                      request.relative_humidity,
                                      request.vcmax25,
                                      request.jmax25,
                                      request.rd25,
                                      request.ball_berry_slope,
                                      request.ball_berry_intercept,
                                      request.quantum_yield};
        for (int k = 0; k < 8; ++k) slot(kFirstParameter + k).upload(parameters[k]);
        const F32Span inputs[] = {
            request.air_temperature, request.vapor_pressure, request.pressure,   request.wind,
            request.emissivity,      request.sidedness,      request.leaf_width, request.stomata_sides};
        // Outside energy-balance mode zeros are uploaded in place of the request's spans, so the
        // device arrays still hold defined values. In that mode emissivity, at index 4, lands in
        // slot 20.
        for (int k = 0; k < 8; ++k) slot(kFirstEnergyInput + k).upload(energy(inputs[k]));
        energy_balance_ = energy_balance;
        // Set after the uploads, so if one of them throws, the next call sends the full set again.
        inputs_uploaded_ = true;
    } else if (energy_balance != energy_balance_) {
        // The energy inputs on the device are either real values or zeros from the first call and
        // are not sent again, so switching mode would solve with the wrong set.
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    // Absorbed radiation can differ between calls, so it is refreshed outside the first-call
    // block, again as zeros when the mode is off.
    slot(kAbsorbedShortwave).upload(energy(request.absorbed_shortwave));
    slot(kAbsorbedLongwave).upload(energy(request.absorbed_longwave));

    DevicePhysiologyRequest q;
    q.n_elements = request.n_elements;
    q.n_bands = request.n_bands;
    q.apar = slot(kApar).data;
    q.temperature = slot(kTemperature).data;
    // Holds the addresses of the record's pointer fields, so the loop can aim each one at its
    // slot. The order repeats that of the upload list above; swapping two entries in just one list
    // would feed a parameter to the wrong field without any error.
    const float** parameters[] = {&q.co2,
                                  &q.relative_humidity,
                                  &q.vcmax25,
                                  &q.jmax25,
                                  &q.rd25,
                                  &q.ball_berry_slope,
                                  &q.ball_berry_intercept,
                                  &q.quantum_yield};
    for (int k = 0; k < 8; ++k) *parameters[k] = slot(kFirstParameter + k).data;
    // Both flags are reduced to 0 or 1 here, since the request treats any nonzero value as true.
    q.dynamic_energy_balance = energy_balance ? 1 : 0;
    q.solve_leaf_temperature = request.solve_leaf_temperature != 0 ? 1 : 0;
    q.absorbed_shortwave = slot(kAbsorbedShortwave).data;
    q.absorbed_longwave = slot(kAbsorbedLongwave).data;
    const float** inputs[] = {&q.air_temperature, &q.vapor_pressure, &q.pressure,   &q.wind,
                              &q.emissivity,      &q.sidedness,      &q.leaf_width, &q.stomata_sides};
    for (int k = 0; k < 8; ++k) *inputs[k] = slot(kFirstEnergyInput + k).data;
    q.max_iterations = request.max_iterations;
    q.tolerance = request.tolerance;
    // The outputs are passed by position: assimilation, conductance, ci and phi_f, then the
    // convergence flags, then temperature and the three fluxes. Keep this order in line with the
    // output record.
    launch_solve_physiology(
        q, {slot(kAn).data, slot(kGs).data, slot(kCi).data, slot(kPhiF).data, converged_.data,
            slot(kTemperatureOut).data, slot(kNetRadiation).data, slot(kSensibleHeat).data, slot(kLatentHeat).data});

    PhysiologyResult result;
    result.converged = converged_.to_host();
    // Temperature comes back even when photosynthesis values are not requested, so a caller
    // iterating on temperature can leave out the other downloads. Outside energy-balance mode the
    // vector stays empty.
    if (energy_balance) result.temperature = slot(kTemperatureOut).to_host();
    if (request.return_photosynthesis != 0) {
        result.an = slot(kAn).to_host();
        result.gs = slot(kGs).to_host();
        result.ci = slot(kCi).to_host();
        result.phi_f = slot(kPhiF).to_host();
        // The fluxes need both the photosynthesis flag and energy-balance mode; otherwise their
        // vectors stay empty.
        if (energy_balance) {
            result.net_radiation = slot(kNetRadiation).to_host();
            result.sensible_heat = slot(kSensibleHeat).to_host();
            result.latent_heat = slot(kLatentHeat).to_host();
        }
    }
    result.execution =
        native_execution_record(kNativeBackendOptix, kNativeWorkflowPhysiologySolver, "optix.cuda.physiology_solver");
    return result;
}

// One-shot form: the workspace lives for a single solve, so all inputs are uploaded each time.
// Validation runs here as well as in solve because the allocation sizes are taken from the request
// before solve is reached.
void run_physiology_solver(Simulator&, PhysiologyResult& result, const PhysiologyRequest& request) {
    request.validate();
    const std::uint64_t apar_count = request.apar_size();
    if (request.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    PhysiologyWorkspace workspace(static_cast<std::uint64_t>(request.n_elements), apar_count);
    result = workspace.solve(request);
}

// --- static photosynthesis and absorbed PAR ----------------------------------------------

AbsorbedParResult run_absorbed_par_extraction(Simulator&, SceneManager& scene, const AbsorbedParRequest& request) {
    // The field program is selected before the request is validated, so when both would fail, the
    // selection's error is the one reported.
    const backend::FieldProgramSelection selection =
        select_process_field_program(&scene, kPhotosynthesisProcessSourceSha256);
    request.validate();
    const std::uint64_t spectrum = checked_spectrum(request, "absorbed PAR");
    // Declared const, yet upload can still fill it: the handles stay fixed and only the device
    // memory behind them changes.
    const AbsorptionArrays arrays(request, spectrum);
    const DeviceRecords<AbsorbedParElementOutputs> outputs(counted(request.n_elements));
    arrays.upload(request);

    DeviceAbsorbedParRequest q;
    q.n_elements = request.n_elements;
    q.n_bands = request.n_bands;
    arrays.point(q);
    // The launch reads through the pointers set by point, so the uploads have to come before it
    // and the download after it.
    launch_extract_absorbed_par(q, outputs.data);

    const std::vector<AbsorbedParElementOutputs> records = outputs.to_host();
    AbsorbedParResult result;
    for (const AbsorbedParElementOutputs& r : records) append_absorbed_par(result, r);
    result.execution = native_execution_record(kNativeBackendOptix, kNativeWorkflowAbsorbedParExtraction,
                                               "optix.cuda.absorbed_par_extraction", &selection);
    return result;
}

// Follows the same path as the absorbed-PAR extraction, with temperatures and physiology
// parameters added: select the field program, validate, check counts, allocate, upload, launch,
// then unpack the records.
void run_photosynthesis_process_static(Simulator&, SceneManager& scene, PhotosynthesisProcessResult& result,
                                       const PhotosynthesisProcessRequest& request) {
    const backend::FieldProgramSelection selection =
        select_process_field_program(&scene, kPhotosynthesisProcessSourceSha256);
    request.validate();
    const std::uint64_t spectrum = checked_spectrum(request, "photosynthesis");
    const std::uint64_t n = counted(request.n_elements);
    const std::uint64_t materials = counted(request.n_materials);
    const AbsorptionArrays arrays(request, spectrum);
    const DeviceArray<std::uint8_t> fluorescent(materials), formulation(materials);
    // Temperatures are held per element, while the flags and physiology parameters are held per
    // material. Mixing up n and materials here would give an array of the wrong length for its
    // upload.
    const DeviceArray<float> temperature_sunlit(n), temperature_shaded(n);
    const DeviceArray<float> vcmax25(materials), jmax25(materials), rd25(materials), slope(materials),
        intercept(materials), quantum_yield(materials);
    const DeviceRecords<PhotosynthesisElementOutputs> outputs(n);
    arrays.upload(request);
    fluorescent.upload(request.material_fluorescent);
    formulation.upload(request.formulation);
    // The request's plain element_temperature is the sunlit side; the shaded side has a field of
    // its own.
    temperature_sunlit.upload(request.element_temperature);
    temperature_shaded.upload(request.element_temperature_shaded);
    vcmax25.upload(request.vcmax25);
    jmax25.upload(request.jmax25);
    rd25.upload(request.rd25);
    slope.upload(request.ball_berry_slope);
    intercept.upload(request.ball_berry_intercept);
    quantum_yield.upload(request.quantum_yield);

    DevicePhotosynthesisProcessRequest q;
    q.n_elements = request.n_elements;
    q.n_bands = request.n_bands;
    arrays.point(q);
    q.material_fluorescent = fluorescent.data;
    q.formulation = formulation.data;
    q.element_temperature = temperature_sunlit.data;
    q.element_temperature_shaded = temperature_shaded.data;
    q.vcmax25 = vcmax25.data;
    q.jmax25 = jmax25.data;
    q.rd25 = rd25.data;
    q.ball_berry_slope = slope.data;
    q.ball_berry_intercept = intercept.data;
    q.quantum_yield = quantum_yield.data;
    // The environment values and iteration settings are single numbers for the whole launch, so
    // they travel in the record itself and need no device array.
    q.co2 = request.co2;
    q.relative_humidity = request.relative_humidity;
    q.pressure = request.pressure;
    q.oxygen = request.oxygen;
    q.vapor_pressure = request.vapor_pressure;
    q.max_iterations = request.max_iterations;
    q.tolerance = request.tolerance;
    launch_photosynthesis_process_static(q, outputs.data);

    const std::vector<PhotosynthesisElementOutputs> records = outputs.to_host();
    // The loop below appends, so the result is emptied first; without this a result object used
    // twice would hold the elements of both runs.
    result = PhotosynthesisProcessResult{};
    // The members are filled by position, and humidity comes last here, unlike in the launch
    // record above. A change of order would alter the fingerprints without a compile error, as
    // these are plain numbers.
    const PhotosynthesisEnvironment environment{request.co2, request.pressure, request.oxygen, request.vapor_pressure,
                                                request.relative_humidity};
    for (const PhotosynthesisElementOutputs& r : records) {
        result.temperature.push_back(r.temperature);
        result.an.push_back(r.an);
        result.gs.push_back(r.gs);
        result.phi_f.push_back(r.phi_f);
        append_absorbed_par(result, r);
        result.active_mask.push_back(r.active_mask);
        result.converged.push_back(r.converged);
        result.temperature_sunlit.push_back(r.temperature_sunlit);
        result.temperature_shaded.push_back(r.temperature_shaded);
        result.sunlit_fraction.push_back(r.sunlit_fraction);
        result.an_sunlit.push_back(r.an_sunlit);
        result.an_shaded.push_back(r.an_shaded);
        result.formulation.push_back(r.formulation);
        // The fingerprint is computed on the host for each element. The environment is the same
        // for all of them, so differences come from the element's formulation and active mask.
        result.environment_fingerprint.push_back(environment_fingerprint(environment, r.formulation, r.active_mask));
    }
    result.execution = native_execution_record(kNativeBackendOptix, kNativeWorkflowPhotosynthesisProcessStatic,
                                               "optix.cuda.photosynthesis_process_static", &selection);
}

// --- fixed energy --------------------------------------------------------------------------

FixedEnergyArrays::FixedEnergyArrays(std::uint64_t n)
    : active(n), temperature(n), absorbed_shortwave(n), absorbed_longwave(n), emissivity(n), sidedness(n),
      sensible_derivative(n), latent_coefficient(n), ground_heat(n), temperature_out(n), net_radiation(n),
      sensible_heat(n), latent_heat(n), emitted_longwave(n), converged(n) {}

// Stores references to the request and the arrays, so both must outlive the solver. The solver
// owns no device memory itself.
FixedEnergySolver::FixedEnergySolver(const EnergyBalanceProcessRequest& request, FixedEnergyArrays& arrays)
    : request_(request), arrays_(arrays) {}

// Call once before the first solve. These six arrays stay the same through the closure's
// iterations, so solve points at them without sending them again.
void FixedEnergySolver::upload_constants() const {
    arrays_.active.upload(request_.active);
    arrays_.emissivity.upload(request_.emissivity);
    arrays_.sidedness.upload(request_.sidedness);
    arrays_.sensible_derivative.upload(request_.sensible_derivative);
    arrays_.latent_coefficient.upload(request_.latent_coefficient);
    arrays_.ground_heat.upload(request_.ground_heat);
}

// Called once per closure step with new temperatures and absorbed longwave. The results are
// written to separate output arrays, so the uploaded temperatures are not overwritten by the
// launch record's outputs.
FixedEnergyResult FixedEnergySolver::solve(std::span<const float> temperature,
                                           std::span<const float> absorbed_shortwave,
                                           std::span<const float> absorbed_longwave, bool solve) {
    if (request_.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    arrays_.temperature.upload(temperature);
    // Shortwave is uploaded on the first call only; the span given to later calls is ignored. A
    // different shortwave field therefore needs a new solver. The flag is set after the upload, so
    // a failed upload is tried again on the next call.
    if (!shortwave_uploaded_) {
        arrays_.absorbed_shortwave.upload(absorbed_shortwave);
        shortwave_uploaded_ = true;
    }
    arrays_.absorbed_longwave.upload(absorbed_longwave);

    DeviceFixedEnergyRequest q;
    q.n_elements = request_.n_elements;
    q.active = arrays_.active.data;
    q.temperature = arrays_.temperature.data;
    q.absorbed_shortwave = arrays_.absorbed_shortwave.data;
    q.absorbed_longwave = arrays_.absorbed_longwave.data;
    q.emissivity = arrays_.emissivity.data;
    q.sidedness = arrays_.sidedness.data;
    q.sensible_derivative = arrays_.sensible_derivative.data;
    q.latent_coefficient = arrays_.latent_coefficient.data;
    q.ground_heat = arrays_.ground_heat.data;
    q.air_temperature = request_.air_temperature;
    q.vapor_pressure = request_.vapor_pressure;
    // With solve false the iteration limit is 0, so the kernel is given no Newton steps and the
    // call serves to evaluate the fluxes for the temperatures passed in.
    q.newton_max_iterations = solve ? request_.newton_max_iterations : 0;
    q.newton_tolerance = request_.newton_tolerance;
    launch_solve_fixed_energy(q, {arrays_.temperature_out.data, arrays_.net_radiation.data, arrays_.sensible_heat.data,
                                  arrays_.latent_heat.data, arrays_.emitted_longwave.data, arrays_.converged.data});

    FixedEnergyResult out;
    out.temperature = arrays_.temperature_out.to_host();
    out.converged = arrays_.converged.to_host();
    // The fluxes are downloaded only on an evaluation call. During solving steps these four
    // vectors stay empty, which saves four transfers per step; read them only after a call with
    // solve false.
    if (!solve) {
        out.net_radiation = arrays_.net_radiation.to_host();
        out.sensible_heat = arrays_.sensible_heat.to_host();
        out.latent_heat = arrays_.latent_heat.to_host();
        out.emitted_longwave = arrays_.emitted_longwave.to_host();
    }
    return out;
}

}  // namespace orvik::optix
