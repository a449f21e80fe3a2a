/*
 * Refuses malformed fluorescence requests before their arrays are read, and works out the array
 * lengths those requests imply. Each validate() goes from scalar counts to 64-bit products, then
 * to the device's index limit, span lengths, finiteness and last the values, because a later step
 * indexes or multiplies on the strength of the earlier ones. The size methods check the counts
 * they multiply, so they can also be called on a request that has not been validated. Nothing is
 * copied or changed; the first broken rule ends the check with an exception.
 */
#include "physiology/sif_requests.h"

#include "core/checked_size.h"
#include "core/require_finite.h"
#include "physiology/request_checks.h"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvik::physiology {

namespace {

// Device kernels index these with signed 32-bit integers.
void check_indexing(std::initializer_list<std::pair<std::uint64_t, const char*>> sizes) {
    for (const auto& [size, label] : sizes) check_native_device_indexing(size, label);
}

// With `selected` false the selected-band count is left out, so spectrum_size() works before a
// selection has been filled in. n_bands is tested first because it is the upper bound of the
// selection: with 5 bands, counts 1 to 5 pass while 0 and 6 are refused.
void require_sif_counts(const SifProcessRequest& r, bool selected) {
    require(r.n_elements > 0, "SIF n_elements must be positive");
    require(r.n_bands > 0, "SIF n_bands must be positive");
    if (selected) {
        require(r.selected_band_count >= 1 && r.selected_band_count <= r.n_bands,
                "SIF selected-band count must be in [1, n_bands]");
    }
}

// Must run before counted() is applied to either dimension: that cast turns -1 into
// 18446744073709551615 instead of failing.
void require_orientation_dimensions(const SifAssemblyRequest& r) {
    require(r.theta_bins > 0 && r.phi_bins > 0, "SIF orientation dimensions must be positive");
}

}  // namespace

std::uint64_t SifProcessRequest::spectrum_size() const {
    require_sif_counts(*this, false);
    return checked_shape_size({counted(n_elements), counted(n_bands)}, "SIF process spectrum");
}

// Counts the selected bands, not all of them: 100 elements with 5 of 20 bands selected give 500,
// where spectrum_size() gives 2000.
std::uint64_t SifProcessRequest::selected_spectrum_size() const {
    require_sif_counts(*this, true);
    return checked_shape_size({counted(n_elements), counted(selected_band_count)}, "SIF selected spectrum");
}

// One non-empty span is enough, so a partly filled set reaches the length checks in validate() and
// is refused there instead of being ignored. Sizes decide here, not pointers: a zero-length span
// counts as absent whatever it points to.
bool SifProcessRequest::has_selection() const {
    return !selected_absorbed_top.empty() || !selected_absorbed_bottom.empty() || !absorption_partition_valid.empty();
}

// Broader than has_selection(): a non-null pointer with no entries also counts as given, so
// validate() refuses it for its length instead of falling back to the material yields.
bool SifProcessRequest::has_element_phi_f() const { return element_phi_f.data() != nullptr || !element_phi_f.empty(); }

void SifProcessRequest::validate() const {
    require_sif_counts(*this, true);
    require(n_materials > 0, "SIF n_materials must be positive");
    const std::uint64_t spectrum = spectrum_size();
    // A product can be a valid 64-bit size and still be too large for a signed 32-bit index: 50000
    // elements x 50000 bands is 2.5e9, above 2147483647.
    check_native_device_indexing(spectrum, "SIF process spectrum");
    check_native_device_indexing(selected_spectrum_size(), "SIF selected spectrum");

    const std::uint64_t n = counted(n_elements);
    // The value loops below index these spans up to `spectrum` and `n` without further bounds
    // tests, so the lengths have to be settled first.
    require_length(absorbed_top, spectrum, "absorbed_top");
    require_length(absorbed_bottom, spectrum, "absorbed_bottom");
    const bool selected = has_selection();
    if (selected) {
        // The full band count: the selected set covers every band.
        require_length(selected_absorbed_top, spectrum, "selected_absorbed_top");
        require_length(selected_absorbed_bottom, spectrum, "selected_absorbed_bottom");
        require_length(absorption_partition_valid, n, "absorption_partition_valid");
        require_finite_all(
            {{"selected_absorbed_top", selected_absorbed_top}, {"selected_absorbed_bottom", selected_absorbed_bottom}});
    }
    require_length(material_ids, n, "material_ids");
    require_length(material_phi_f, counted(n_materials), "material_phi_f");
    require_length(selected_band_indices, counted(selected_band_count), "selected_band_indices");
    // Finiteness needs its own pass because positive infinity would satisfy the sign tests on the
    // absorbed spectra below.
    require_finite_all(
        {{"absorbed_top", absorbed_top}, {"absorbed_bottom", absorbed_bottom}, {"material_phi_f", material_phi_f}});
    const bool element_yield = has_element_phi_f();
    if (element_yield) {
        // n is at least 1 here, so both a null pointer with a count and a pointer without entries
        // fail this test.
        if (element_phi_f.data() == nullptr || element_phi_f.size() != n) {
            throw std::invalid_argument("element_phi_f buffer length mismatch");
        }
        require_finite(element_phi_f, "element_phi_f");
    }

    for (std::uint64_t i = 0; i < spectrum; ++i) {
        const float top = absorbed_top[i];
        const float bottom = absorbed_bottom[i];
        require(top >= 0.0f && bottom >= 0.0f, "SIF absorbed spectra cannot be negative");
        // Without a selection the selected spans are empty, and reading entry i below would run
        // past their end.
        if (!selected) continue;
        // The caller's partition may round a little above the total.
        const float total = top + bottom;
        // The allowance is relative above a total of 1 and fixed below it: a total of 50 allows
        // 0.001, a total of 0.2 allows 0.00002. It is taken from the sum of both faces and applied
        // to each face's upper bound; the lower bound of zero has no allowance.
        const float tolerance = 2e-5f * (total > 1.0f ? total : 1.0f);
        const float s_top = selected_absorbed_top[i];
        const float s_bottom = selected_absorbed_bottom[i];
        require(s_top >= 0.0f && s_bottom >= 0.0f && s_top <= top + tolerance && s_bottom <= bottom + tolerance,
                "SIF selected absorption is outside total absorbed energy");
    }
    for (const float v : material_phi_f) require(in_unit_interval(v), "material_phi_f must be in [0, 1]");
    for (std::uint64_t k = 0; k < n; ++k) {
        // -1 stands for no material, so with 3 materials the ids -1 to 2 pass and 3 is refused.
        // The yield test below applies to elements without a material too.
        require(material_ids[k] >= -1 && material_ids[k] < n_materials, "material_ids is out of range");
        if (element_yield) require(in_unit_interval(element_phi_f[k]), "element_phi_f must be in [0, 1]");
        if (selected) require(absorption_partition_valid[k] <= 1, "absorption_partition_valid must be boolean");
    }
    // Starting at -1 lets band 0 come first. The strict comparison also excludes duplicates: with
    // 6 bands, 0, 2, 5 passes, while 2, 2 fails at its second entry.
    std::int32_t previous = -1;
    for (const std::int32_t b : selected_band_indices) {
        require(b >= 0 && b < n_bands && b > previous,
                "selected_band_indices must be strictly increasing and in range");
        previous = b;
    }
}

std::uint64_t SifAssemblyRequest::orientation_bin_count() const {
    require_orientation_dimensions(*this);
    return checked_shape_size({counted(theta_bins), counted(phi_bins)}, "SIF orientation");
}

// The factors are checked in the order they are multiplied, with the orientation bins before
// n_bands, which decides the fault reported when several counts are bad. For 2 instances, 1000
// cells, 36 bins and 10 bands the result is 720000.
std::uint64_t SifAssemblyRequest::joint_field_size() const {
    require(n_instances > 0, "n_instances must be positive");
    require(cell_stride > 0, "SIF cell_stride must be positive");
    const std::uint64_t bins = orientation_bin_count();
    require(n_bands > 0, "n_bands must be positive");
    return checked_shape_size({counted(n_instances), counted(cell_stride), bins, counted(n_bands)}, "SIF joint field");
}

void SifAssemblyRequest::validate() const {
    require(n_instances > 0, "n_instances must be positive");
    // n_samples is not a factor of the joint field, so joint_field_size() below would not catch a
    // bad value.
    require(n_samples > 0, "n_samples must be positive");
    require(n_bands > 0, "n_bands must be positive");
    require(cell_stride > 0, "SIF cell_stride must be positive");
    require_orientation_dimensions(*this);

    const std::uint64_t instances = counted(n_instances);
    const std::uint64_t samples = counted(n_samples);
    const std::uint64_t bands = counted(n_bands);
    const std::uint64_t joint = joint_field_size();
    const std::uint64_t sample_xyz = checked_shape_size({samples, 3}, "sample xyz");
    const std::uint64_t bounds_xyz = checked_shape_size({instances, 3}, "bounds xyz");
    const std::uint64_t source = checked_shape_size({bands, samples}, "SIF source");
    const std::uint64_t spatial = checked_shape_size({instances, counted(cell_stride), bands}, "SIF spatial field");
    const std::uint64_t orientation =
        checked_shape_size({instances, orientation_bin_count(), bands}, "SIF orientation field");
    // All counts are at least 1, so the joint field is no smaller than the spatial or orientation
    // field. Listing those two first has them checked under their own labels before the joint
    // field.
    check_indexing({{sample_xyz, "sample xyz"},
                    {bounds_xyz, "bounds xyz"},
                    {source, "SIF source"},
                    {spatial, "SIF spatial field"},
                    {orientation, "SIF orientation field"},
                    {joint, "SIF joint field"}});

    require_length(positions, sample_xyz, "positions");
    require_length(normals, sample_xyz, "normals");
    require_length(instance_ids, samples, "instance_ids");
    require_length(grid_dims, bounds_xyz, "grid_dims");
    require_length(source_band_major, source, "source_band_major");
    require_length(direct_source_band_major, source, "direct_source_band_major");
    require_length(bounds_min, bounds_xyz, "bounds_min");
    require_length(bounds_max, bounds_xyz, "bounds_max");
    // Infinite bounds could pass the extent test below, and infinite sources the sign test, so
    // both are refused here. Normals get no check beyond this one; a zero vector is accepted.
    require_finite_all({{"positions", positions},
                        {"normals", normals},
                        {"source_band_major", source_band_major},
                        {"direct_source_band_major", direct_source_band_major},
                        {"bounds_min", bounds_min},
                        {"bounds_max", bounds_max}});

    // Unlike the material ids, there is no -1 for "none": a sample must belong to an instance, so
    // 4 instances allow ids 0 to 3.
    for (const std::int32_t id : instance_ids) require(id >= 0 && id < n_instances, "instance_ids is out of range");
    for (const F32Span values : {source_band_major, direct_source_band_major}) {
        for (const float v : values) require(v >= 0.0f, "SIF source cannot be negative");
    }
    for (std::uint64_t u = 0; u < instances; ++u) {
        // Three entries per instance, so instance 2 reads entries 6 to 8. The signs are tested
        // before counted() casts them.
        const std::int32_t* dims = grid_dims.data() + 3 * u;
        require(dims[0] > 0 && dims[1] > 0 && dims[2] > 0, "SIF grid_dims must be positive");
        const std::uint64_t cells =
            checked_shape_size({counted(dims[0]), counted(dims[1]), counted(dims[2])}, "SIF instance cell");
        check_native_device_indexing(cells, "SIF instance cell");
        // An instance may use fewer cells than are reserved for it: with a stride of 512, a 10 x
        // 10 x 5 grid (500 cells) fits and a 10 x 10 x 6 grid (600) is refused.
        require(cells <= counted(cell_stride), "SIF grid_dims must be positive and fit cell_stride");
        for (std::uint64_t a = 0; a < 3; ++a) {
            // Equal bounds are refused as well, so a box that is flat along one axis does not
            // pass.
            require(bounds_max[3 * u + a] > bounds_min[3 * u + a], "SIF instance bounds must have positive extent");
        }
    }
}

std::uint64_t MeshSifAssemblyRequest::apar_size() const {
    require(n_elements > 0, "n_elements must be positive");
    require(n_excitation_bands > 0, "n_excitation_bands must be positive");
    return checked_shape_size({counted(n_elements), counted(n_excitation_bands)}, "mesh SIF APAR");
}

// Both the forward and the backward matrices have this length, one emission x excitation block per
// material.
std::uint64_t MeshSifAssemblyRequest::matrix_size() const {
    require(n_materials > 0, "n_materials must be positive");
    require(n_emission_bands > 0, "n_emission_bands must be positive");
    require(n_excitation_bands > 0, "n_excitation_bands must be positive");
    return checked_shape_size({counted(n_materials), counted(n_emission_bands), counted(n_excitation_bands)},
                              "mesh SIF EEM");
}

std::uint64_t MeshSifAssemblyRequest::source_size() const {
    require(n_elements > 0, "n_elements must be positive");
    require(n_emission_bands > 0, "n_emission_bands must be positive");
    return checked_shape_size({counted(n_elements), counted(n_emission_bands)}, "mesh SIF source");
}

// The explicit count tests repeat those in the size methods and fix the order of reporting:
// n_materials is tested before n_excitation_bands, although apar_size() does not use it.
void MeshSifAssemblyRequest::validate() const {
    require(n_elements > 0, "n_elements must be positive");
    require(n_materials > 0, "n_materials must be positive");
    require(n_excitation_bands > 0, "n_excitation_bands must be positive");
    const std::uint64_t apar = apar_size();
    require(n_emission_bands > 0, "n_emission_bands must be positive");
    const std::uint64_t matrix = matrix_size();
    const std::uint64_t source = source_size();
    check_indexing({{apar, "mesh SIF APAR"}, {matrix, "mesh SIF EEM"}, {source, "mesh SIF source"}});

    const std::uint64_t n = counted(n_elements);
    require_length(material_slots, n, "material_slots");
    require_length(phi_f, n, "phi_f");
    require_length(apar_top, apar, "apar_top");
    require_length(apar_bottom, apar, "apar_bottom");
    require_length(forward_matrices, matrix, "forward_matrices");
    require_length(backward_matrices, matrix, "backward_matrices");
    require_finite_all({{"phi_f", phi_f},
                        {"apar_top", apar_top},
                        {"apar_bottom", apar_bottom},
                        {"forward_matrices", forward_matrices},
                        {"backward_matrices", backward_matrices}});

    // An element with slot -1 is not exempt from the yield range; its phi_f must still lie in [0,
    // 1].
    for (std::uint64_t i = 0; i < n; ++i) {
        require(material_slots[i] >= -1 && material_slots[i] < n_materials, "material_slots is out of range");
        require(in_unit_interval(phi_f[i]), "phi_f must be in [0, 1]");
    }
    for (std::uint64_t k = 0; k < apar; ++k) {
        require(apar_top[k] >= 0.0f, "apar_top cannot be negative");
        require(apar_bottom[k] >= 0.0f, "apar_bottom cannot be negative");
    }
    // Matrix entries have no upper bound beyond being finite, which was established above; the
    // sign is the remaining rule.
    for (std::uint64_t k = 0; k < matrix; ++k) {
        require(forward_matrices[k] >= 0.0f, "forward_matrices cannot be negative");
        require(backward_matrices[k] >= 0.0f, "backward_matrices cannot be negative");
    }
}

}  // namespace orvik::physiology
