// Argument checks of the energy-balance, radiation-field and leaf
// reverse-transfer entry points, on the shapes of the converted arrays, so
// that no kernel reads past the end of a caller's array.
//
// Messages shared with the GPU modules' methods keep their kind
// (std::runtime_error, RuntimeError); the length checks those methods leave
// to their launchers raise std::invalid_argument (ValueError); index values
// that would address outside the scene's tables raise std::runtime_error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvik {

struct TurbidLeafRrtRequest;

// Largest irradiance or radiance a run takes (W m^-2, W m^-2 sr^-1): far
// above any sun or sky, and far enough below the float maximum that no sum
// of the kernels overflows.
inline constexpr float kMaxRadiance = 1e20f;

// Refuses, with std::invalid_argument naming the argument, values that no
// sky or surface has and that the kernels would carry into NaN, infinite or
// negative results: "<name> must hold finite non-negative values" and
// "<name> must hold values of at most 1e20" for irradiances and radiances,
// "<name> must hold values within [0, 1]" for reflectances and
// transmittances.
void require_radiances(std::span<const float> values, std::string_view name);
void require_unit_fractions(std::span<const float> values, std::string_view name);

// Refuses a sun direction that is not finite ("sun direction must be finite").
void require_finite_direction(const float* direction);
// Refuses, besides, a zero sun direction ("sun direction must be non-zero"):
// it has no cosines, and the sun would light nothing. A direction of any
// other length is read through orvik::normalisable_direction.
void require_sun_direction(const float* direction);

// The values of a leaf reverse-transfer call, empty where not given.
struct LeafTransferValues {
    std::span<const float> positions, normals;
    std::span<const float> sun_irradiance, sky_diffuse_radiance, sky_directional_table;
    std::span<const float> medium_reflectance, medium_back_reflectance, medium_transmittance;
    std::span<const float> instance_lw_radiance, instance_emissivity;  // read in thermal mode only
    bool thermal_mode = false;
    const float* sun_dir = nullptr;  // 3 values
};

// Refuses non-finite positions ("positions contains a non-finite value"),
// normals of no direction ("normals contains a non-finite value" or "...
// a zero direction"), then the sun, sky and optics as above, naming the
// argument.
void check_leaf_transfer_values(const LeafTransferValues& values);

// Extents of a converted array argument.
using ArrayShape = std::vector<std::int64_t>;

// Returns the number of values of an array of that shape (1 for a scalar).
std::uint64_t shape_element_count(const ArrayShape& shape);

// Shapes of the optional arrays of the single-band energy balance.
struct EnergyBalanceArgumentShapes {
    std::uint64_t n_primitives = 0;
    std::optional<ArrayShape> sw_albedos;  // absent: None
};

// Refuses a sw_albedos array that is not one-dimensional ("sw_albedos must
// be 1D", runtime_error) or that is not empty and does not hold one value per
// primitive (invalid_argument). Empty arrays stand for "not given".
void check_energy_balance_arguments(const EnergyBalanceArgumentShapes& args);
// Its dimension check alone, for a module that refuses a wrong length in its
// own words.
void check_energy_balance_dimensions(const std::optional<ArrayShape>& sw_albedos);

// Shapes of the arrays of the multiband radiation-field process; absent
// entries were None.
struct MultibandEnergyBalanceArgumentShapes {
    std::int32_t n_bands = 0;
    std::uint64_t n_primitives = 0;
    std::optional<ArrayShape> sun_irradiance;
    std::optional<ArrayShape> sky_diffuse_radiance;
    std::optional<ArrayShape> sky_directional_table;
    std::optional<ArrayShape> sw_albedos;
    std::optional<ArrayShape> sw_reflectance;
    std::optional<ArrayShape> sw_back_reflectance;
    std::optional<ArrayShape> sw_transmittance;
};

// Checks, in this order: n_bands not negative (invalid_argument); sun and
// sky spectra empty or 1D with n_bands values; the directional table of
// shape (n_bands, 16, 32); sw_albedos 1D and, unless empty, n_bands x
// n_primitives values (invalid_argument); the split optics all or none, each
// 1D with n_bands x n_primitives values. Throws on the first failure.
void check_multiband_energy_balance_arguments(const MultibandEnergyBalanceArgumentShapes& args);
// Its dimension checks alone (with its messages), for a module that refuses
// wrong lengths in its own words: a sun or sky spectrum neither empty nor 1D,
// sw_albedos and the split optics not 1D.
void check_multiband_energy_balance_dimensions(const MultibandEnergyBalanceArgumentShapes& args);

// Shapes of the arrays of the leaf reverse transfer and the scene counts
// they must match.
struct TurbidLeafRrtArgumentShapes {
    ArrayShape positions;
    ArrayShape normals;
    ArrayShape medium_ids;
    ArrayShape instance_ids;
    ArrayShape active_medium_offsets;
    ArrayShape active_medium_ids;
    ArrayShape active_instance_ids;
    std::int32_t n_bands = 0;
    ArrayShape sun_irradiance;
    ArrayShape sky_diffuse_radiance;
    std::optional<ArrayShape> sky_directional_table;  // absent: None
    ArrayShape medium_reflectance;
    ArrayShape medium_back_reflectance;
    ArrayShape medium_transmittance;
    bool thermal_mode = false;
    ArrayShape instance_lw_radiance;
    ArrayShape instance_emissivity;
    std::int64_t n_media = 0;        // optical turbid media of the scene
    std::int64_t num_instances = 0;  // instances of the scene
};

// Checks the shapes in the order of the GPU modules' method (every message
// a runtime_error): positions, normals, medium_ids, instance_ids,
// active_medium_offsets, the active pair, n_bands, the sun and sky spectra,
// the directional table, the three medium optics, their row count against
// the scene media, and in thermal mode the two instance arrays. A sample
// count above 2^31 - 1 is refused with invalid_argument.
void check_turbid_leaf_rrt_shapes(const TurbidLeafRrtArgumentShapes& args);

// Checks the index values of a request whose shapes passed: offsets start at
// or above 0, never decrease and end at most at n_active; sample medium ids
// are -1 or a scene medium, sample instance ids -1 or a scene instance;
// every active entry names a scene medium and a scene instance. Throws
// std::runtime_error naming the array.
void check_turbid_leaf_rrt_indices(const TurbidLeafRrtRequest& request, std::int64_t n_media,
                                   std::int64_t num_instances);

}  // namespace orvik
