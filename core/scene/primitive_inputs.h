// ScenePrimitiveInputs: the per-primitive and per-instance thermal and SIF
// inputs a scene manager holds, the thermal and SIF-only modes, and the
// publication of those inputs through the scene's ProcessStateFieldTable.
// Every setter checks all of its inputs before it stores anything, so a
// refused call leaves the inputs and the published slots as they were.
#pragma once

#include "turbid/process_state_field_table.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik {

// Emission modes read by the kernels.
enum class EmissionMode : std::uint8_t { optical = 0, thermal = 1, sif_only = 2 };

// Spectral SIF sources per instance, band-major inside each block.
struct InstanceSifSourceFields {
    std::vector<float> spatial_spectra;       // bands x stride x instances
    std::vector<float> orientation_spectra;   // theta x phi x bands x instances
    std::vector<float> joint_spectra;         // theta x phi x bands x stride x instances
    std::vector<float> direct_joint_spectra;  // as joint_spectra
    std::vector<float> bounds_min;            // 3 per instance
    std::vector<float> bounds_max;            // 3 per instance
    std::vector<std::int32_t> grid_dims;      // 3 per instance
    std::int32_t spatial_cell_stride = 0;
    std::int32_t orientation_theta_bins = 0;
    std::int32_t orientation_phi_bins = 0;
};

// Conditional thermal state of Turbid boundary instances, one value per instance.
struct InstanceTurbidThermalState {
    std::vector<float> temperature_sunlit_k;
    std::vector<float> temperature_shaded_k;
    std::vector<float> sunlit_fraction;
    std::vector<float> emissivity;
};

class ScenePrimitiveInputs {
public:
    // `backend_label` ("Embree", "Vulkan") starts every message of this class.
    explicit ScenePrimitiveInputs(std::string backend_label);
    ScenePrimitiveInputs(const ScenePrimitiveInputs& other);
    ScenePrimitiveInputs& operator=(const ScenePrimitiveInputs& other);
    ScenePrimitiveInputs(ScenePrimitiveInputs&&) noexcept = default;
    ScenePrimitiveInputs& operator=(ScenePrimitiveInputs&&) noexcept = default;

    // --- modes -------------------------------------------------------------
    // Stores the thermal flag and the band wavelengths (nm); SIF-only mode keeps mode 2.
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths_nm);
    // Stores the SIF-only flag; switching it off falls back to thermal when that is on.
    void set_sif_only_mode(bool enabled);
    // Resets the thermal and SIF-only flags, the emission mode and the wavelengths.
    void reset_modes();
    // Returns the thermal flag.
    bool thermal_mode() const { return thermal_mode_; }
    // Returns the SIF-only flag.
    bool sif_only_mode() const { return sif_only_mode_; }
    // Returns the emission mode.
    EmissionMode emission_mode() const { return emission_mode_; }
    // Returns the thermal band wavelengths (nm) as given.
    const std::vector<float>& band_wavelengths() const { return band_wavelengths_nm_; }

    // --- per-primitive inputs ----------------------------------------------
    // Stores per-primitive temperatures (K) and publishes them into slot 0.
    void set_primitive_temperatures(std::vector<float> temperatures_k, std::uint64_t n_primitives);
    // Empties the temperatures and slot 0.
    void clear_primitive_temperatures();
    // Stores per-primitive longwave emissivities (not published).
    void set_primitive_emissivities(std::vector<float> emissivities, std::uint64_t n_primitives);
    // Empties the emissivities.
    void clear_primitive_emissivities() { emissivities_.clear(); }
    // Stores both SIF faces (band-major) and publishes them into slots 4 and 5.
    void set_primitive_sif_spectra_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                         std::int32_t n_sif_bands, std::uint64_t n_primitives);
    // As set_primitive_sif_spectra_sided with the same spectra on both faces.
    void set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands, std::uint64_t n_primitives);
    // Publishes APAR, absorption partition, yield and both SIF faces into slots 1 to 5 together.
    void set_primitive_fluorescence_state_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                                std::int32_t n_sif_bands, std::vector<float> apar,
                                                std::int32_t n_apar_bands, std::vector<float> absorption_partition,
                                                std::vector<float> fluorescence_yield, std::int32_t matrix_set_id,
                                                std::uint64_t n_primitives);
    // Empties the SIF faces and slots 1 to 5; band count 0, matrix set id -1.
    void clear_primitive_sif_spectra();

    // What a run that publishes temperatures may change: the temperatures,
    // the emissivities and slot 0.
    struct ThermalSnapshot {
        std::vector<float> temperatures_k;
        std::vector<float> emissivities;
        turbid::ProcessStateFieldSlot temperature_slot;
    };
    // Returns a copy of the three.
    ThermalSnapshot snapshot_thermal_inputs() const;
    // Puts the three back as they were; the binding rows follow at the next
    // upload_process_field_descriptors. The publication revision stays
    // advanced, so no revision is handed out twice.
    void restore_thermal_inputs(ThermalSnapshot snapshot);

    // Returns the stored temperatures (K), empty when none are set.
    const std::vector<float>& primitive_temperatures() const { return temperatures_k_; }
    // Returns the stored emissivities, empty when none are set.
    const std::vector<float>& primitive_emissivities() const { return emissivities_; }
    // Returns the normal-face block followed by the reverse-face block.
    const std::vector<float>& primitive_sif_spectra_sided() const { return sif_spectra_sided_; }
    // Returns the scene's single SIF band count.
    std::int32_t n_sif_bands() const { return n_sif_bands_; }
    // Returns the matrix set id of the published fluorescence (-1 none, 0 after plain spectra).
    std::int32_t fluorescence_matrix_set_id() const { return matrix_set_id_; }
    // Returns true while the SIF faces come from plain spectra.
    bool sif_spectra_flag() const { return sif_spectra_flag_; }

    // --- per-instance inputs -----------------------------------------------
    // Stores the four arrays, each with one value per instance (temperatures in K).
    void set_instance_turbid_thermal_state(InstanceTurbidThermalState state, std::uint64_t num_instances);
    // Empties the four arrays.
    void clear_instance_turbid_thermal_state();
    // Stores band-major per-instance SIF spectra and the scene's SIF band count.
    void set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands, std::uint64_t num_instances);
    // Empties the instance spectra and sets the scene's single SIF band count
    // to 0, unless keep_band_count (the OptiX scene keeps it for the
    // primitive faces, which are sized by it).
    void clear_instance_sif_spectra(bool keep_band_count = false);
    // Replaces the source fields after the dimension, length and grid checks;
    // n_sif_bands only serves the length checks.
    // A length refusal names the first array that is off when
    // name_source_field_lengths() was called, else it has one message.
    void set_instance_sif_source_fields(InstanceSifSourceFields fields, std::int32_t n_sif_bands,
                                        std::uint64_t num_instances);
    // Empties the seven arrays and zeroes the stride and bin counts.
    void clear_instance_sif_source_fields();
    void name_source_field_lengths() { name_source_field_lengths_ = true; }
    // Source-field refusals become std::runtime_error
    // "set_instance_sif_source_fields: <what>" (the OptiX module's texts).
    void name_setter_in_messages() { name_setter_in_messages_ = true; }

    // Returns the per-instance Turbid boundary thermal state.
    const InstanceTurbidThermalState& instance_turbid_thermal_state() const { return instance_thermal_; }
    // Returns the per-instance SIF spectra, band-major.
    const std::vector<float>& instance_sif_spectra() const { return instance_sif_spectra_; }
    // Returns the per-instance SIF source fields.
    const InstanceSifSourceFields& instance_sif_source_fields() const { return instance_sif_sources_; }

    // Returns when every stored per-primitive and per-instance array still
    // fits the scene: the setters size them against the scene of their call,
    // and geometry added later does not resize them. Throws
    // std::runtime_error "<label> primitive temperatures have an invalid
    // length" (and likewise for primitive emissivities, primitive SIF
    // spectra, instance turbid thermal state, instance SIF spectra and
    // instance SIF source fields).
    void check_input_sizes(std::uint64_t n_primitives, std::uint64_t num_instances) const;

    // --- process StateFields -------------------------------------------------
    // Returns the scene's process StateField table.
    const turbid::ProcessStateFieldTable& process_table() const { return *process_table_; }
    // Returns the number of publications so far (only grows).
    std::uint64_t process_field_revision() const { return process_field_revision_; }
    // Returns the PropertyField positions of the six slots (-1 absent).
    const std::array<std::int32_t, turbid::kProcessStateFieldSlots>& process_field_rows() const {
        return process_field_rows_;
    }
    // Returns the number of PropertyField rows that belong to the materials.
    std::uint64_t process_descriptor_base() const { return process_descriptor_base_; }
    // Returns true while any process StateField is published (the field
    // programs then need the "state" profile).
    bool has_process_state_fields() const { return process_table_->has_present_slot(); }
    // Forgets the material rows (clear_for_reuse): the base returns to 0.
    void reset_process_descriptor_base() { process_descriptor_base_ = 0; }

    // Build step: the material rows end here; append the process binding rows.
    template <class FieldRow>
    void register_process_fields(std::vector<FieldRow>& fields) {
        process_descriptor_base_ = fields.size();
        process_field_rows_ = process_table_->register_slots(fields);
    }
    // After a publication or clear: drop the previous binding rows and append the current ones.
    template <class FieldRow>
    void upload_process_field_descriptors(std::vector<FieldRow>& fields) {
        if (process_descriptor_base_ > fields.size()) {
            throw std::logic_error(label_ + " process StateField descriptor base is invalid");
        }
        fields.resize(static_cast<std::size_t>(process_descriptor_base_));
        process_field_rows_ = process_table_->register_slots(fields);
    }

private:
    // Throws std::invalid_argument with the backend label followed by `what`.
    [[noreturn]] void refuse(const char* what) const;
    [[noreturn]] void refuse_source_fields(const char* what) const;

    std::string label_;
    bool name_source_field_lengths_ = false;
    bool name_setter_in_messages_ = false;
    bool thermal_mode_ = false;
    bool sif_only_mode_ = false;
    EmissionMode emission_mode_ = EmissionMode::optical;
    std::vector<float> band_wavelengths_nm_;

    std::vector<float> temperatures_k_;
    std::vector<float> emissivities_;
    std::vector<float> sif_spectra_sided_;
    std::int32_t n_sif_bands_ = 0;
    std::int32_t matrix_set_id_ = -1;
    bool sif_spectra_flag_ = false;

    InstanceTurbidThermalState instance_thermal_;
    std::vector<float> instance_sif_spectra_;
    InstanceSifSourceFields instance_sif_sources_;

    turbid::ProcessStateFieldTableHandle process_table_;
    std::array<std::int32_t, turbid::kProcessStateFieldSlots> process_field_rows_{};
    std::uint64_t process_descriptor_base_ = 0;
    std::uint64_t process_field_revision_ = 0;
};

}  // namespace orvik
