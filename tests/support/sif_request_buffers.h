// Owned arrays behind the SIF request views of the tests: fill the members,
// change what a case needs, then take request(). Counts that the arrays do
// not give are members of their own.
#pragma once

#include "physiology/sif_requests.h"

#include <cstdint>
#include <vector>

namespace orvik::test {

// Starts empty, so a case fills whatever it needs. n_elements and n_bands are set by hand and not
// checked against the arrays, which lets a case state a count that disagrees with them.
struct SifProcessBuffers {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::vector<float> absorbed_top, absorbed_bottom;
    std::vector<float> selected_absorbed_top, selected_absorbed_bottom;  // empty: no selected set
    std::vector<std::uint8_t> absorption_partition_valid;
    std::vector<std::int32_t> material_ids;
    std::vector<float> material_phi_f;  // gives n_materials
    std::vector<std::int32_t> selected_band_indices;  // gives selected_band_count
    std::vector<float> element_phi_f;  // empty: absent

    // Two counts come from array sizes at the call: three entries in material_phi_f give
    // n_materials = 3, and an empty selected_band_indices gives selected_band_count = 0.
    physiology::SifProcessRequest request() const {
        physiology::SifProcessRequest q;
        q.n_elements = n_elements;
        q.n_bands = n_bands;
        q.selected_band_count = static_cast<std::int32_t>(selected_band_indices.size());
        q.n_materials = static_cast<std::int32_t>(material_phi_f.size());
        q.absorbed_top = absorbed_top;
        q.absorbed_bottom = absorbed_bottom;
        q.selected_absorbed_top = selected_absorbed_top;
        q.selected_absorbed_bottom = selected_absorbed_bottom;
        q.absorption_partition_valid = absorption_partition_valid;
        q.material_ids = material_ids;
        q.material_phi_f = material_phi_f;
        q.selected_band_indices = selected_band_indices;
        // Assigned only when filled, so that otherwise the request field keeps its default state.
        // The other arrays are assigned even when empty.
        if (!element_phi_f.empty()) q.element_phi_f = element_phi_f;
        return q;
    }
};

// Only the sample count is derived, from positions; instances, bands, stride and angular bins are
// set by hand and must be kept in step with the arrays.
struct SifAssemblyBuffers {
    std::int32_t n_instances = 0;
    std::int32_t n_bands = 0;
    std::int32_t cell_stride = 0;
    std::int32_t theta_bins = 0;
    std::int32_t phi_bins = 0;
    std::vector<float> positions, normals;  // [sample, 3]; positions give n_samples
    std::vector<std::int32_t> instance_ids, grid_dims;
    std::vector<float> source, direct_source;  // [band, sample]
    std::vector<float> bounds_min, bounds_max;

    physiology::SifAssemblyRequest request() const {
        physiology::SifAssemblyRequest q;
        q.n_instances = n_instances;
        // Three floats make one sample, and the division drops a remainder: 6 floats give 2
        // samples, and so do 7.
        q.n_samples = static_cast<std::int32_t>(positions.size() / 3);
        q.n_bands = n_bands;
        q.cell_stride = cell_stride;
        q.theta_bins = theta_bins;
        q.phi_bins = phi_bins;
        q.positions = positions;
        q.normals = normals;
        q.instance_ids = instance_ids;
        q.grid_dims = grid_dims;
        // Band-major order puts all samples of band 0 first: with 3 samples, band 1 of sample 2 is
        // at 1 * 3 + 2 = 5.
        q.source_band_major = source;
        q.direct_source_band_major = direct_source;
        q.bounds_min = bounds_min;
        q.bounds_max = bounds_max;
        return q;
    }
};

// The element count follows material_slots, one slot per element. Unlike in SifProcessBuffers,
// n_materials is not derived from the yields, so a case that changes phi_f must set it too.
struct MeshSifBuffers {
    std::int32_t n_materials = 0;
    std::int32_t n_excitation_bands = 0;
    std::int32_t n_emission_bands = 0;
    std::vector<std::int32_t> material_slots;  // gives n_elements
    std::vector<float> phi_f, apar_top, apar_bottom, forward_matrices, backward_matrices;

    physiology::MeshSifAssemblyRequest request() const {
        physiology::MeshSifAssemblyRequest q;
        q.n_elements = static_cast<std::int32_t>(material_slots.size());
        q.n_materials = n_materials;
        q.n_excitation_bands = n_excitation_bands;
        q.n_emission_bands = n_emission_bands;
        q.material_slots = material_slots;
        q.phi_f = phi_f;
        q.apar_top = apar_top;
        q.apar_bottom = apar_bottom;
        q.forward_matrices = forward_matrices;
        q.backward_matrices = backward_matrices;
        return q;
    }
};

}  // namespace orvik::test
