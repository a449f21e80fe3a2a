// The requests of the sun-induced fluorescence (SIF) processes: non-owning
// views of the caller's arrays with the checks every backend runs before it
// reads them. Conventions as in plant_requests.h: spans of element counts,
// row-major, validate() throws std::invalid_argument at the first broken rule
// and never changes the record.
#pragma once

#include "physiology/plant_requests.h"

#include <cstdint>

namespace orvik::physiology {

// Per element: the fluorescence yield and the absorption that excites
// fluorescence in the selected bands.
struct SifProcessRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t selected_band_count = 0;
    std::int32_t n_materials = 0;
    F32Span absorbed_top;  // [element, band]
    F32Span absorbed_bottom;  // [element, band]
    // Optional, all three or none: the selected part of each face's
    // absorption ([element, band], never above the face's total) and which
    // elements use it ([element], 0 or 1).
    F32Span selected_absorbed_top;
    F32Span selected_absorbed_bottom;
    U8Span absorption_partition_valid;
    I32Span material_ids;  // -1 (none) to n_materials - 1
    F32Span material_phi_f;  // [material], 0..1
    I32Span selected_band_indices;  // strictly increasing band indices
    F32Span element_phi_f;  // optional [element], 0..1: replaces the material's yield

    // n_elements x n_bands, after checking n_elements and then n_bands.
    std::uint64_t spectrum_size() const;
    // n_elements x selected_band_count, after checking n_elements, n_bands
    // and the selected-band count.
    std::uint64_t selected_spectrum_size() const;
    // True when any span of the selected set is given.
    bool has_selection() const;
    // True when element_phi_f is given (a pointer or a count).
    bool has_element_phi_f() const;
    void validate() const;
};

// Per-sample SIF source spectra to be reduced into per-instance fields.
struct SifAssemblyRequest {
    std::int32_t n_instances = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
    std::int32_t cell_stride = 0;  // cells reserved per instance
    std::int32_t theta_bins = 0;
    std::int32_t phi_bins = 0;
    F32Span positions;  // [sample, 3]
    F32Span normals;  // [sample, 3], any length; zero ignores the sample
    I32Span instance_ids;  // [sample], 0 to n_instances - 1
    I32Span grid_dims;  // [instance, 3]: cells along x, y and z
    F32Span source_band_major;  // [band, sample], >= 0
    F32Span direct_source_band_major;  // [band, sample], >= 0
    F32Span bounds_min;  // [instance, 3]
    F32Span bounds_max;  // [instance, 3]

    // theta_bins x phi_bins, after checking both.
    std::uint64_t orientation_bin_count() const;
    // n_instances x cell_stride x orientation bins x n_bands, after checking
    // each factor in that order.
    std::uint64_t joint_field_size() const;
    void validate() const;
};

// Per element: fluorescence leaving each face from the absorbed PAR through
// its material's excitation-emission matrices (EEM).
struct MeshSifAssemblyRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_materials = 0;
    std::int32_t n_excitation_bands = 0;
    std::int32_t n_emission_bands = 0;
    I32Span material_slots;  // -1 (not fluorescent) to n_materials - 1
    F32Span phi_f;  // [element], 0..1
    F32Span apar_top;  // [element, excitation], normal face
    F32Span apar_bottom;  // [element, excitation], reverse face
    // [material, emission, excitation]: forward carries excitation on one
    // face to emission from the opposite face, backward to the same face.
    F32Span forward_matrices;
    F32Span backward_matrices;

    // n_elements x n_excitation_bands, after checking both.
    std::uint64_t apar_size() const;
    // n_materials x n_emission_bands x n_excitation_bands.
    std::uint64_t matrix_size() const;
    // n_elements x n_emission_bands.
    std::uint64_t source_size() const;
    void validate() const;
};

}  // namespace orvik::physiology
