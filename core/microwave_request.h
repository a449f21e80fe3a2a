// What the microwave image methods hand to a launcher: the request scalars,
// the per-material parameter rows with their optional scattering tables
// (soil rows, then vegetation rows, then trunk rows) and the map from
// optical material to microwave material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/microwave_kinds.h"
#include "core/scene/geometry.h"

namespace orvik {

struct MwMaterial {
    std::int32_t kind = 0;
    std::array<float, 16> params{};
    std::vector<float> mueller_lut;  // n_cti x n_cts x n_dphi x 16
    std::vector<float> cdf_cts;      // n_cti x n_cts
    std::vector<float> cdf_dphi;     // n_cti x n_cts x n_dphi
    std::int32_t n_cti = 0;
    std::int32_t n_cts = 0;
    std::int32_t n_dphi = 0;
    std::vector<float> specular_mueller;  // n_cos x 16, trunks only
    std::int32_t n_cos = 0;
};

struct MicrowaveRequest {
    float frequency = 0.0f;  // Hz
    std::int32_t n_channels = 0;
    std::int32_t spp = 0;
    std::int32_t max_depth = 0;
    float air_temperature = 0.0f;  // K
    float atm_tau = 0.0f;          // nadir optical depth
    std::uint8_t include_atmosphere = 1;
    std::vector<MwMaterial> materials;
    std::vector<std::int32_t> material_map;  // optical material -> materials index, -1 none
};

// Highest frequency a microwave run or model takes (Hz): far past any
// microwave band, below where the trunk's cylinder series overflows.
inline constexpr float kMaxMicrowaveFrequency = 1e20f;
// Lowest (Hz): below every microwave band and the frequencies the
// dielectric models were fitted at (tens of megahertz up), and far above
// where the trunk's cylinder series stops being finite (about 10 kHz for a
// stem of a millimetre).
inline constexpr float kMinMicrowaveFrequency = 1e6f;

// Throws std::invalid_argument "frequency must be at most 1e20 Hz" or
// "frequency must be at least 1e6 Hz" for a positive frequency outside the
// range where the microwave models are defined: the model functions and the
// microwave runs of every module take the same range. (Each refuses a
// frequency that is not finite and positive first, in its own words.)
void check_microwave_frequency_range(float frequency_hz);
// Hottest air a run takes (K): far above any atmosphere, and far enough
// below the float maximum that no image's sum of samples overflows.
inline constexpr float kMaxMicrowaveAirTemperature = 1e20f;
// Thickest atmosphere a run takes (nadir optical depth): beyond it even a
// nadir radar path, attenuated both ways, rounds to no signal and every
// image is the air's alone.
inline constexpr float kMaxMicrowaveAtmosphereTau = 40.0f;

// Throws std::invalid_argument "<prefix>air_temperature and atmosphere_tau
// must be finite and not negative": both reach every ray's brightness, and a
// NaN, an infinity or a negative value is no atmosphere; then
// "<prefix>air_temperature must be at most 1e20" and "<prefix>atmosphere_tau
// must be at most 40".
void check_microwave_atmosphere(float air_temperature, float atmosphere_tau, std::string_view prefix);

// Refuses the rays of a batch from which no walk starts, each a row of
// `stride` values that begins with its origin or its direction:
// "<prefix>origins contains a non-finite value", "<prefix>directions
// contains a non-finite value" or "<prefix>directions contains a zero
// direction". A direction of any other length is read as its unit vector
// (orvik::unit_directions).
void require_microwave_rays(std::span<const float> origins, std::span<const float> directions, std::size_t stride,
                            std::string_view prefix);

// The warning of a vegetation material (`vegetation`: its row among the
// vegetation rows, or its class among the vegetation classes) whose
// single-scattering albedo no Mueller table puts to use: without tables a
// crown does not scatter, and the scattered part closes at the crown's
// temperature, so the crown attenuates and emits as one of albedo 0. Empty
// for albedo 0 or with a table.
std::string unused_vegetation_albedo_warning(std::size_t vegetation, float albedo, bool has_mueller_table);

// Per instance of `geometry`: 1 when it places a crown (a mesh whose
// material m has crown_materials[m] non-zero; materials past the span are
// none) wound inward in the world, else 0. A crown's winding is the sign of
// its mesh's signed volume (summed in double over its triangles (v0, v1,
// v2) in index order, positive when their normals cross(v1 - v0, v2 - v0)
// point out) times that of its transform's determinant; the walk turns an
// inward crown's faces round (microwave_crown_step), so that a crown
// answers alike wound either way. Throws std::invalid_argument "microwave
// crown mesh encloses no volume: mesh <m> of material <k>" for a crown mesh
// that is placed and whose enclosed volume is at most 1e-6 of its area
// times its box's largest extent (a flat sheet, or faces back to back): no
// side of it is inside.
std::vector<std::uint8_t> inward_crown_instances(const SceneGeometry& geometry,
                                                 std::span<const std::uint8_t> crown_materials);

}  // namespace orvik
