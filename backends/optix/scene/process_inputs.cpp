// The thermal and SIF inputs of the OptiX scene: the module's own argument
// checks, the host store of ScenePrimitiveInputs and the device copies that
// the launch block hands to the programs.
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/scene/scene_manager.h"

namespace orvik::optix {

namespace {

// Takes the expected count as int64_t, so the int32 count from n_primitives() widens without loss.
// The setter's own name goes in front because the temperature and emissivity setters share this
// message.
[[noreturn]] void refuse_length(const char* setter, size_t length, int64_t expected) {
    throw std::runtime_error(std::string(setter) + ": array length " + std::to_string(length) +
                             " does not match n_primitives() = " + std::to_string(expected));
}

// Entry k labels the upload into slot k of process_device_.instance_turbid_thermal. The order has
// to match the arrays list in set_instance_turbid_thermal_state, or an upload would carry the
// label of another array.
constexpr const char* kInstanceThermalTags[4] = {
    "instance turbid sunlit temperature upload", "instance turbid shaded temperature upload",
    "instance turbid sunlit fraction upload", "instance turbid emissivity upload"};

// Entry k labels slot k of process_device_.instance_sif_sources. The first six are the float
// arrays uploaded in a loop, and entry 6 belongs to the grid dimensions, which are uploaded on
// their own after it.
constexpr const char* kSourceFieldTags[7] = {
    "instance SIF spatial field upload",  "instance SIF orientation field upload",
    "instance SIF joint field upload",    "instance SIF direct joint field upload",
    "instance SIF bounds min upload",     "instance SIF bounds max upload",
    "instance SIF grid dimensions upload"};

}  // namespace

void SceneManager::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    ScenePrimitiveInputs& inputs = primitive_inputs();
    inputs.set_thermal_mode(enabled, std::move(wavelengths));
    // Reads the wavelengths back from the host store because the argument has been moved from by
    // now.
    replace_device_copy(process_device_.thermal_wavelengths, inputs.band_wavelengths(), "free thermal wavelengths",
                        "allocate thermal wavelengths", "upload thermal wavelengths");
}

void SceneManager::set_primitive_temperatures(std::vector<float> temperatures) {
    ScenePrimitiveInputs& inputs = primitive_inputs();
    const int32_t n = n_primitives();
    // Has to come before the length test: with no primitives an empty array would match the count
    // and pass, and the caller would not learn that the numbering is missing.
    if (n == 0) {
        throw std::runtime_error(
            "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF mode, "
            "or call set_populate_primitive_soa(true) before build().");
    }
    if (temperatures.size() != static_cast<size_t>(n)) {
        refuse_length("set_primitive_temperatures", temperatures.size(), n);
    }
    // The slot refuses non-finite values before anything is stored, so a
    // refused call leaves the host list and the device copy as they were.
    ScenePrimitiveInputs::ThermalSnapshot before = inputs.snapshot_thermal_inputs();
    inputs.set_primitive_temperatures(std::move(temperatures), static_cast<uint64_t>(n));
    try {
        write_device_copy(process_device_.primitive_temperatures, inputs.primitive_temperatures().data(),
                          static_cast<size_t>(n), sizeof(float), "primitive temperatures alloc",
                          "primitive temperatures upload");
    } catch (...) {
        // Only the device write is inside the try, so reaching this point means the new list is
        // already stored on the host. The snapshot taken before the setter puts the previous state
        // back, and the caller still gets the original exception.
        inputs.restore_thermal_inputs(std::move(before));
        throw;
    }
    // Reached only after the device write succeeded, so the fields are not republished for a list
    // that was rolled back.
    republish_process_fields();
}

void SceneManager::clear_primitive_temperatures() {
    primitive_inputs().clear_primitive_temperatures();
    release_device(process_device_.primitive_temperatures);
    republish_process_fields();
}

// Unlike the temperatures, an empty array is accepted when the scene has no primitives. The host
// list is stored first and the device copy follows; if that write fails, the host list goes back
// to what it was.
void SceneManager::set_primitive_emissivities(std::vector<float> emissivities) {
    ScenePrimitiveInputs& inputs = primitive_inputs();
    const int32_t n = n_primitives();
    if (emissivities.size() != static_cast<size_t>(n)) {
        refuse_length("set_primitive_emissivities", emissivities.size(), n);
    }
    // Held by value, since the setter below replaces the stored list and the catch block still
    // needs the old one.
    const std::vector<float> previous = inputs.primitive_emissivities();
    inputs.set_primitive_emissivities(std::move(emissivities), static_cast<uint64_t>(n));
    // Nothing can be uploaded for zero primitives, so a device copy left from an earlier count is
    // dropped instead of rewritten.
    if (n == 0) {
        release_device(process_device_.primitive_emissivities);
        return;
    }
    try {
        write_device_copy(process_device_.primitive_emissivities, inputs.primitive_emissivities().data(),
                          static_cast<size_t>(n), sizeof(float), "primitive emissivities alloc",
                          "primitive emissivities upload");
    } catch (...) {
        // Passes the old list's own length as the count, not n. The two then agree even if no
        // emissivities were set before (0 values, count 0) or the primitive count has changed
        // since.
        inputs.set_primitive_emissivities(previous, previous.size());
        throw;
    }
}

void SceneManager::clear_primitive_emissivities() {
    primitive_inputs().clear_primitive_emissivities();
    release_device(process_device_.primitive_emissivities);
}

// Rolls both sides back to a snapshot without throwing. The host store is restored first, and each
// device copy is then made to follow whatever the store holds.
void SceneManager::restore_thermal_inputs(ScenePrimitiveInputs::ThermalSnapshot before) noexcept {
    ScenePrimitiveInputs& inputs = primitive_inputs();
    inputs.restore_thermal_inputs(std::move(before));
    // Brings one device copy in line with its host list. A copy that cannot be rewritten is
    // released rather than left with values the host no longer holds. Since the failure stays
    // inside the lambda, the emissivities are still handled when the temperatures fail.
    const auto follow = [](DeviceCopy& copy, const std::vector<float>& host, const char* allocate_tag,
                           const char* upload_tag) noexcept {
        try {
            if (host.empty()) {
                release_device(copy);
            } else {
                write_device_copy(copy, host.data(), host.size(), sizeof(float), allocate_tag, upload_tag);
            }
        } catch (...) {
            release_device(copy);
        }
    };
    follow(process_device_.primitive_temperatures, inputs.primitive_temperatures(), "primitive temperatures alloc",
           "primitive temperatures upload");
    follow(process_device_.primitive_emissivities, inputs.primitive_emissivities(), "primitive emissivities alloc",
           "primitive emissivities upload");
    try {
        republish_process_fields();
    } catch (...) {
        // The host rows are current; the next build or publication uploads them.
    }
}

void SceneManager::set_instance_turbid_thermal_state(InstanceTurbidThermalState state) {
    const auto h = static_cast<size_t>(num_instances());
    // All four lengths are tested before the store or the device is touched, so a wrong length
    // leaves the earlier state in place. With no instances, all four arrays must be empty.
    for (const std::vector<float>* values :
         {&state.temperature_sunlit_k, &state.temperature_shaded_k, &state.sunlit_fraction, &state.emissivity}) {
        if (values->size() != h) {
            throw std::runtime_error(
                "set_instance_turbid_thermal_state: every array length must equal num_instances()");
        }
    }
    ScenePrimitiveInputs& inputs = primitive_inputs();
    inputs.set_instance_turbid_thermal_state(std::move(state), h);
    // Drops all four old copies before the first upload, so new arrays never sit beside arrays of
    // the previous state while the loop runs.
    for (DeviceCopy& copy : process_device_.instance_turbid_thermal) release_device(copy);
    // The argument was moved into the store, so the uploads have to read the stored arrays.
    const InstanceTurbidThermalState& stored = inputs.instance_turbid_thermal_state();
    const std::vector<float>* arrays[4] = {&stored.temperature_sunlit_k, &stored.temperature_shaded_k,
                                           &stored.sunlit_fraction, &stored.emissivity};
    try {
        for (int k = 0; k < 4; ++k) {
            replace_device_copy(process_device_.instance_turbid_thermal[k], *arrays[k], nullptr,
                                kInstanceThermalTags[k], kInstanceThermalTags[k]);
        }
    } catch (...) {
        // The launch reads the four together: keep none rather than some.
        clear_instance_turbid_thermal_state();
        throw;
    }
}

void SceneManager::clear_instance_turbid_thermal_state() {
    primitive_inputs().clear_instance_turbid_thermal_state();
    for (DeviceCopy& copy : process_device_.instance_turbid_thermal) release_device(copy);
}

void SceneManager::set_primitive_sif_spectra_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                                   int32_t n_sif_bands) {
    ScenePrimitiveInputs& inputs = primitive_inputs();
    const auto n = static_cast<uint64_t>(n_primitives());
    // Compare against bands x n without forming a product that could wrap.
    const auto fits = [&](const std::vector<float>& face) {
        // With n = 4 and 3 bands, a face of 12 values passes (remainder 0, quotient 3), 13 values
        // leave a remainder and 16 give 4 bands. The sign test comes first because the cast would
        // turn a negative band count into a huge one, and n == 0 is split off to avoid dividing by
        // zero.
        return n_sif_bands >= 0 &&
               (n == 0 ? face.empty() : face.size() % n == 0 && face.size() / n == static_cast<uint64_t>(n_sif_bands));
    };
    if (!fits(normal_face) || !fits(reverse_face)) {
        throw std::runtime_error(
            "set_primitive_sif_spectra_sided: each face must contain n_sif_bands * n_primitives values");
    }
    // Read before the upload changes the address. It only selects the allocation label.
    const bool replacing = process_device_.primitive_sif_spectra.address != 0;
    // The publication refuses non-finite values and empty faces before it stores anything.
    inputs.set_primitive_sif_spectra_sided(std::move(normal_face), std::move(reverse_face), n_sif_bands, n);
    try {
        replace_device_copy(process_device_.primitive_sif_spectra, inputs.primitive_sif_spectra_sided(), nullptr,
                            replacing ? "primitive sif spectra realloc" : "primitive sif spectra alloc",
                            "primitive sif spectra upload");
    } catch (...) {
        // The faces are published but have no device copy: drop both sides.
        clear_primitive_sif_spectra();
        throw;
    }
    // The failure path needs no call of its own here, because clear_primitive_sif_spectra
    // republishes too.
    republish_process_fields();
}

void SceneManager::set_primitive_sif_spectra(std::vector<float> spectra, int32_t n_sif_bands) {
    // The copy has to be made before the call, which moves spectra into the normal face. Both
    // faces then hold the same values.
    std::vector<float> reverse = spectra;
    set_primitive_sif_spectra_sided(std::move(spectra), std::move(reverse), n_sif_bands);
}

void SceneManager::set_primitive_fluorescence_state_sided(std::vector<float> normal_face,
                                                          std::vector<float> reverse_face, int32_t n_sif_bands,
                                                          std::vector<float> apar, int32_t n_apar_bands,
                                                          std::vector<float> absorption_partition,
                                                          std::vector<float> fluorescence_yield,
                                                          int32_t matrix_set_id) {
    // Hands the current primitive count to the store along with the arrays. No device copy is
    // written in this method; it republishes once the store has accepted the state.
    primitive_inputs().set_primitive_fluorescence_state_sided(
        std::move(normal_face), std::move(reverse_face), n_sif_bands, std::move(apar), n_apar_bands,
        std::move(absorption_partition), std::move(fluorescence_yield), matrix_set_id,
        static_cast<uint64_t>(n_primitives()));
    republish_process_fields();
}

void SceneManager::clear_primitive_sif_spectra() {
    primitive_inputs().clear_primitive_sif_spectra();
    release_device(process_device_.primitive_sif_spectra);
    republish_process_fields();
}

void SceneManager::set_instance_sif_spectra(std::vector<float> spectra, int32_t n_sif_bands) {
    const auto h = static_cast<int64_t>(num_instances());
    // Widened before the multiplication: 30000 bands over 100000 instances make 3000000000 values,
    // more than an int32 holds. With instances present, a negative band count gives a negative
    // product that no array length equals.
    const int64_t expected = static_cast<int64_t>(n_sif_bands) * h;
    if (static_cast<int64_t>(spectra.size()) != expected) {
        throw std::runtime_error("set_instance_sif_spectra: array length " + std::to_string(spectra.size()) +
                                 " != n_sif_bands * num_instances = " + std::to_string(expected));
    }
    ScenePrimitiveInputs& inputs = primitive_inputs();
    inputs.set_instance_sif_spectra(std::move(spectra), n_sif_bands, static_cast<uint64_t>(h));
    try {
        replace_device_copy(process_device_.instance_sif_spectra, inputs.instance_sif_spectra(), nullptr,
                            "instance sif spectra alloc", "instance sif spectra upload");
    } catch (...) {
        // The spectra are already in the host store when the upload fails, so both sides are
        // cleared and the host does not keep values the device lacks.
        clear_instance_sif_spectra();
        throw;
    }
}

void SceneManager::clear_instance_sif_spectra() {
    primitive_inputs().clear_instance_sif_spectra(/*keep_band_count=*/true);
    release_device(process_device_.instance_sif_spectra);
}

void SceneManager::set_instance_sif_source_fields(InstanceSifSourceFields fields, int32_t n_sif_bands) {
    ScenePrimitiveInputs& inputs = primitive_inputs();
    // Clears before the new fields reach the store, so if the store throws, the scene is left
    // without source fields. The temperature setter differs: there a refused call keeps the old
    // list.
    clear_instance_sif_source_fields();
    inputs.set_instance_sif_source_fields(std::move(fields), n_sif_bands, static_cast<uint64_t>(num_instances()));
    const InstanceSifSourceFields& f = inputs.instance_sif_source_fields();
    DeviceCopy* copies = process_device_.instance_sif_sources;
    try {
        const std::vector<float>* spectra[6] = {&f.spatial_spectra,      &f.orientation_spectra, &f.joint_spectra,
                                                &f.direct_joint_spectra, &f.bounds_min,          &f.bounds_max};
        for (int k = 0; k < 6; ++k) {
            replace_device_copy(copies[k], *spectra[k], nullptr, kSourceFieldTags[k], kSourceFieldTags[k]);
        }
        // Kept out of the loop because grid_dims is not one of the float arrays that the pointer
        // table can hold.
        replace_device_copy(copies[6], f.grid_dims, nullptr, kSourceFieldTags[6], kSourceFieldTags[6]);
    } catch (...) {
        // Drops all seven slots, including those already uploaded, so no partial set of fields
        // stays behind.
        clear_instance_sif_source_fields();
        throw;
    }
}

void SceneManager::clear_instance_sif_source_fields() {
    primitive_inputs().clear_instance_sif_source_fields();
    for (DeviceCopy& copy : process_device_.instance_sif_sources) release_device(copy);
}

// Frees only the device side; the host store is not touched. The single copies are listed by name,
// so a new one in ProcessDeviceInputs has to be added here or its memory outlives the scene.
void SceneManager::release_process_device() noexcept {
    ProcessDeviceInputs& d = process_device_;
    for (DeviceCopy* copy : {&d.thermal_wavelengths, &d.primitive_temperatures, &d.primitive_emissivities,
                             &d.primitive_sif_spectra, &d.instance_sif_spectra}) {
        release_device(*copy);
    }
    for (DeviceCopy& copy : d.instance_turbid_thermal) release_device(copy);
    for (DeviceCopy& copy : d.instance_sif_sources) release_device(copy);
}

}  // namespace orvik::optix
