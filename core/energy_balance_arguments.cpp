/*
 * Refuses malformed arguments by throwing before a kernel reads them, in three independent kinds
 * of check: array shapes by their extents alone, float values over spans, and index values through
 * a request's raw pointers. The index check reads as many entries as the request declares, so it
 * relies on the shape check having passed first. A few local predicates on rank and length serve
 * both the multiband and the leaf-transfer shape checks. Nothing is converted, stored or
 * corrected: a call either returns or throws at the first failure, so the order of the tests
 * decides which message a caller sees.
 */
#include "core/energy_balance_arguments.h"

#include "core/checked_size.h"
#include "core/require_finite.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "core/unit_direction.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

// The rank is tested first, so shape[0] is not read for a scalar's empty shape.
bool is_1d_with(const ArrayShape& shape, std::uint64_t count) {
    return shape.size() == 1 && static_cast<std::uint64_t>(shape[0]) == count;
}

// An absent array and one with a zero extent count alike, whatever the rank: {0} and {4, 0} are
// both empty. A scalar's shape {} has an element count of 1 and is not.
bool is_empty(const std::optional<ArrayShape>& shape) { return !shape.has_value() || shape_element_count(*shape) == 0; }

// Band-major per-primitive arrays hold n_bands x n_primitives values; the
// product cannot overflow for a 32-bit band count and a 32-bit primitive count.
std::uint64_t band_primitive_count(std::int32_t n_bands, std::uint64_t n_primitives) {
    // A negative band count becomes 0 before the cast, which would otherwise wrap -1 to 2^64 - 1.
    return static_cast<std::uint64_t>(n_bands < 0 ? 0 : n_bands) * n_primitives;
}

// Rank and each extent must match, so for 3 bands {3, 16, 32} passes while a flattened {1536} with
// the same number of values does not.
bool is_sky_table_shape(const ArrayShape& shape, std::int32_t n_bands) {
    return shape.size() == 3 && shape[0] == n_bands && shape[1] == 16 && shape[2] == 32;
}

}  // namespace

void require_radiances(std::span<const float> values, std::string_view name) {
    for (const float v : values) {
        // Finiteness comes first, so an infinity gets this message and not the one about the upper
        // limit. Zero passes, and an empty span passes without a test.
        if (!std::isfinite(v) || v < 0.0f) {
            throw std::invalid_argument(std::string(name) + " must hold finite non-negative values");
        }
        if (v > kMaxRadiance) throw std::invalid_argument(std::string(name) + " must hold values of at most 1e20");
    }
}

void require_unit_fractions(std::span<const float> values, std::string_view name) {
    for (const float v : values) {
        // Written as a negated range test so that a NaN, which fails both comparisons, is refused;
        // testing v < 0 or v > 1 would let it through. The ends 0 and 1 are allowed.
        if (!(v >= 0.0f && v <= 1.0f))
            throw std::invalid_argument(std::string(name) + " must hold values within [0, 1]");
    }
}

// Reads exactly three values. A zero vector passes here; require_sun_direction is the stricter
// check.
void require_finite_direction(const float* direction) {
    for (int k = 0; k < 3; ++k) {
        if (!std::isfinite(direction[k])) throw std::invalid_argument("sun direction must be finite");
    }
}

// Called for its refusal only: any result is dropped and the caller's direction stays at the
// length it was given.
void require_sun_direction(const float* direction) { normalisable_direction(direction, "sun direction"); }

// Spans left empty pass their checks, but sun_dir has no such absent form: it is handed on in
// every call and must point to three values.
void check_leaf_transfer_values(const LeafTransferValues& v) {
    require_finite(v.positions, "positions");
    // A leaf without a normal has no side to receive light on.
    require_normalisable_directions(v.normals, "normals");
    require_radiances(v.sun_irradiance, "sun_irradiance");
    require_radiances(v.sky_diffuse_radiance, "sky_diffuse_radiance");
    require_radiances(v.sky_directional_table, "sky_directional_table");
    require_unit_fractions(v.medium_reflectance, "medium_reflectance");
    require_unit_fractions(v.medium_back_reflectance, "medium_back_reflectance");
    require_unit_fractions(v.medium_transmittance, "medium_transmittance");
    // Outside thermal mode these two spans are not looked at, so their contents cannot cause a
    // refusal.
    if (v.thermal_mode) {
        require_radiances(v.instance_lw_radiance, "instance_lw_radiance");
        require_unit_fractions(v.instance_emissivity, "instance_emissivity");
    }
    require_sun_direction(v.sun_dir);
}

// Multiplies the extents starting from 1, so {3, 4} gives 12, {5, 0} gives 0 and a scalar's {}
// gives 1. A negative extent counts as 0, since casting it to unsigned would give a huge count.
std::uint64_t shape_element_count(const ArrayShape& shape) {
    std::uint64_t count = 1;
    for (std::int64_t extent : shape) {
        count *= static_cast<std::uint64_t>(extent < 0 ? 0 : extent);
    }
    return count;
}

void check_energy_balance_dimensions(const std::optional<ArrayShape>& sw_albedos) {
    if (sw_albedos.has_value() && sw_albedos->size() != 1) throw std::runtime_error("sw_albedos must be 1D");
}

void check_energy_balance_arguments(const EnergyBalanceArgumentShapes& args) {
    check_energy_balance_dimensions(args.sw_albedos);
    if (!args.sw_albedos.has_value()) {
        return;
    }
    const std::uint64_t count = shape_element_count(*args.sw_albedos);
    // With 10 primitives, {10} and the empty {0} pass and {9} is refused.
    if (count != 0 && count != args.n_primitives) {
        throw std::invalid_argument("sw_albedos must hold one value per scene primitive");
    }
}

namespace {

// Without n_bands only the rank is tested, which is how the dimension-only check uses it. An empty
// array returns before the rank test, so even {4, 0} passes, while a scalar is refused.
void require_band_spectrum(const std::optional<ArrayShape>& shape, std::optional<std::uint64_t> n_bands,
                           const char* name) {
    if (is_empty(shape)) return;
    if (shape->size() != 1 || (n_bands.has_value() && !is_1d_with(*shape, *n_bands))) {
        throw std::runtime_error(std::string(name) + " must be 1D with length n_bands");
    }
}

// Unlike the spectra, the rank is tested even when the array is empty: {0} passes but {4, 0} is
// refused.
void require_flat_albedos(const std::optional<ArrayShape>& shape) {
    if (shape.has_value() && shape->size() != 1) {
        throw std::runtime_error("sw_albedos must be 1D (flattened [n_bands * n_prims])");
    }
}

constexpr const char* kSplitOpticsShape =
    "split Mesh optics must be flattened arrays with n_bands * n_primitives values";

}  // namespace

// Reads neither n_bands nor n_primitives. It also leaves the directional table alone and accepts
// an incomplete set of split optics; the full check refuses those.
void check_multiband_energy_balance_dimensions(const MultibandEnergyBalanceArgumentShapes& args) {
    require_band_spectrum(args.sun_irradiance, std::nullopt, "sun_irradiance");
    require_band_spectrum(args.sky_diffuse_radiance, std::nullopt, "sky_diffuse_radiance");
    require_flat_albedos(args.sw_albedos);
    for (const auto* shape : {&args.sw_reflectance, &args.sw_back_reflectance, &args.sw_transmittance}) {
        if (shape->has_value() && (*shape)->size() != 1) throw std::runtime_error(kSplitOpticsShape);
    }
}

void check_multiband_energy_balance_arguments(const MultibandEnergyBalanceArgumentShapes& args) {
    // Must precede the cast below, which would turn a negative count into a huge unsigned one.
    if (args.n_bands < 0) {
        throw std::invalid_argument("n_bands must not be negative");
    }
    const auto n_bands = static_cast<std::uint64_t>(args.n_bands);
    require_band_spectrum(args.sun_irradiance, n_bands, "sun_irradiance");
    require_band_spectrum(args.sky_diffuse_radiance, n_bands, "sky_diffuse_radiance");
    // Only an absent table is skipped. An empty {0} is not taken as absent, as it would be for the
    // spectra, and is refused for its rank.
    if (args.sky_directional_table.has_value() && !is_sky_table_shape(*args.sky_directional_table, args.n_bands)) {
        throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
    }
    // The common length of the albedo and split optics arrays: 4 bands and 1000 primitives require
    // 4000 values.
    const std::uint64_t per_band_primitive = band_primitive_count(args.n_bands, args.n_primitives);
    // Every output holds n_bands x n_primitives values.
    check_native_device_indexing(per_band_primitive, "energy-balance element count n_bands * n_primitives");
    if (args.sw_albedos.has_value()) {
        require_flat_albedos(args.sw_albedos);
        const std::uint64_t count = shape_element_count(*args.sw_albedos);
        if (count != 0 && count != per_band_primitive) {
            throw std::invalid_argument("sw_albedos must hold n_bands * n_primitives values");
        }
    }
    const bool any_split =
        args.sw_reflectance.has_value() || args.sw_back_reflectance.has_value() || args.sw_transmittance.has_value();
    if (any_split) {
        // One array given makes all three mandatory; past this test every optional holds a value,
        // which the dereferences in the loop below need.
        if (!args.sw_reflectance.has_value() || !args.sw_back_reflectance.has_value() ||
            !args.sw_transmittance.has_value()) {
            throw std::runtime_error(
                "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance");
        }
        for (const auto* shape : {&*args.sw_reflectance, &*args.sw_back_reflectance, &*args.sw_transmittance}) {
            // No exemption for empty arrays here: {0} passes only when the product itself is 0.
            if (!is_1d_with(*shape, per_band_primitive)) throw std::runtime_error(kSplitOpticsShape);
        }
    }
}

void check_turbid_leaf_rrt_shapes(const TurbidLeafRrtArgumentShapes& args) {
    if (args.positions.size() != 2 || args.positions[1] != 3) {
        throw std::runtime_error("positions must have shape [n_leaf_samples, 3]");
    }
    // The row count of positions is the reference that every other per-sample array is measured
    // against.
    const std::int64_t n = args.positions[0];
    const auto n_u = static_cast<std::uint64_t>(n);
    if (args.normals.size() != 2 || args.normals[1] != 3 || args.normals[0] != n) {
        throw std::runtime_error("normals must have the same [n_leaf_samples, 3] shape");
    }
    if (!is_1d_with(args.medium_ids, n_u)) {
        throw std::runtime_error("medium_ids must have shape [n_leaf_samples]");
    }
    if (!is_1d_with(args.instance_ids, n_u)) {
        throw std::runtime_error("instance_ids must have shape [n_leaf_samples]");
    }
    // One offset more than there are samples, because check_turbid_leaf_rrt_indices reads entries
    // 0 to n inclusive.
    if (!is_1d_with(args.active_medium_offsets, n_u + 1)) {
        throw std::runtime_error("active_medium_offsets must have shape [n_leaf_samples + 1]");
    }
    // Both ranks are tested before the extents are read. The lengths must agree because one index
    // k below n_active addresses both arrays.
    if (args.active_medium_ids.size() != 1 || args.active_instance_ids.size() != 1 ||
        args.active_medium_ids[0] != args.active_instance_ids[0]) {
        throw std::runtime_error("active medium and instance arrays must be matching 1D arrays");
    }
    // Stricter than the multiband check, which lets 0 bands through.
    if (args.n_bands < 1) {
        throw std::runtime_error("n_bands must be positive");
    }
    const auto n_bands = static_cast<std::uint64_t>(args.n_bands);
    if (!is_1d_with(args.sun_irradiance, n_bands)) {
        throw std::runtime_error("sun_irradiance must have shape [n_bands]");
    }
    if (!is_1d_with(args.sky_diffuse_radiance, n_bands)) {
        throw std::runtime_error("sky_diffuse_radiance must have shape [n_bands]");
    }
    if (args.sky_directional_table.has_value() && !is_sky_table_shape(*args.sky_directional_table, args.n_bands)) {
        throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
    }
    if (args.medium_reflectance.size() != 2 || args.medium_reflectance[1] != args.n_bands) {
        throw std::runtime_error("medium_reflectance must have shape [n_media, n_bands]");
    }
    if (args.medium_back_reflectance != args.medium_reflectance) {
        throw std::runtime_error("medium_back_reflectance must match medium_reflectance");
    }
    if (args.medium_transmittance != args.medium_reflectance) {
        throw std::runtime_error("medium_transmittance must match medium_reflectance");
    }
    // The other two optics already equal medium_reflectance in shape, so this one row test covers
    // all three.
    if (args.medium_reflectance[0] != args.n_media) {
        throw std::runtime_error("medium optics row count must match scene media");
    }
    if (args.thermal_mode && (!is_1d_with(args.instance_lw_radiance, static_cast<std::uint64_t>(args.num_instances)) ||
                              !is_1d_with(args.instance_emissivity, static_cast<std::uint64_t>(args.num_instances)))) {
        throw std::runtime_error("thermal instance arrays must match num_instances");
    }
    // The kernels index samples and active entries with 32-bit integers.
    if (n > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("n_leaf_samples exceeds native device indexing");
    }
    if (args.active_medium_ids[0] > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("n_active exceeds native device indexing");
    }
}

void check_turbid_leaf_rrt_indices(const TurbidLeafRrtRequest& request, std::int64_t n_media,
                                   std::int64_t num_instances) {
    const std::int32_t* offsets = request.active_medium_offsets;
    for (std::int32_t s = 0; s <= request.n; ++s) {
        // The first offset is compared with 0 and each later one with its predecessor, so none can
        // be negative. With n = 3 and n_active = 5, offsets 0, 2, 2, 5 pass, 0, 3, 2, 5 fail at s
        // = 2 and 0, 2, 2, 6 fail at s = 3. The last offset may stay below n_active.
        const bool below = offsets[s] < (s == 0 ? 0 : offsets[s - 1]);
        if (below || offsets[s] > request.n_active) {
            throw std::runtime_error("active_medium_offsets must not decrease and must lie within [0, n_active]");
        }
    }
    for (std::int32_t s = 0; s < request.n; ++s) {
        if (request.medium_ids[s] < -1 || request.medium_ids[s] >= n_media) {
            throw std::runtime_error("medium_ids must be -1 or an optical turbid medium of the scene");
        }
        // A null instance_ids skips this test; medium_ids has no such exemption and is read for
        // every sample.
        if (request.instance_ids != nullptr &&
            (request.instance_ids[s] < -1 || request.instance_ids[s] >= num_instances)) {
            throw std::runtime_error("instance_ids must be -1 or an instance of the scene");
        }
    }
    for (std::int32_t k = 0; k < request.n_active; ++k) {
        // Active entries have no -1 form, unlike the per-sample ids: with 2 media only 0 and 1
        // pass. All n_active entries are tested, including those beyond the last offset.
        if (request.active_medium_ids[k] < 0 || request.active_medium_ids[k] >= n_media) {
            throw std::runtime_error("active_medium_ids must name optical turbid media of the scene");
        }
        if (request.active_instance_ids[k] < 0 || request.active_instance_ids[k] >= num_instances) {
            throw std::runtime_error("active_instance_ids must name instances of the scene");
        }
    }
}

}  // namespace orvik
