/*
 * Tests the analytic lidar return from a flat water body, where one request yields an interface, a
 * volume and a bottom echo, each with an arrival time and a waveform bin. Most tests start from a
 * valid request, change a few fields and look at the result. Expected energies and times are
 * recomputed in double from the closed form. Failures are reported in the result and not thrown:
 * status is non-zero for unsupported flags and stays 0 for bad values, so valid has to be read as
 * well.
 */
#include "models/homogeneous_water_lidar.h"
#include "models/water_lidar_returns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

namespace {

using namespace orvik::integrator;

HomogeneousWaterLidarRequest defaults() { return water_lidar_request_defaults(); }

// A valid baseline that other tests edit. Scattering is non-zero, so phase_function_id must be set
// too, as its default of -1 would make the request invalid. The sampled layer, 2 to 2.5 m, lies
// above the bottom at 5 m.
HomogeneousWaterLidarRequest bathymetry() {
    HomogeneousWaterLidarRequest r = defaults();
    r.air_path_m = 10.03f;
    r.water_depth_m = 5.0f;
    r.sample_depth_m = 2.0f;
    r.sample_thickness_m = 0.5f;
    r.absorption = 0.05f;
    r.scattering = 0.1f;
    r.phase_function_id = 0;
    r.bottom_projected_response = 0.2f;
    return r;
}

// Status is left to the caller, because it differs between unsupported flags and invalid values.
// Bins are cleared to -1 and not 0, since 0 is a real bin.
void expect_cleared(const HomogeneousWaterLidarResult& out) {
    EXPECT_EQ(out.valid, 0);
    EXPECT_EQ(out.interface_reflectance, 0.0f);
    EXPECT_EQ(out.bottom_echo, 0.0f);
    EXPECT_EQ(out.bottom_arrival_time_seconds, 0.0f);
    EXPECT_EQ(out.interface_bin, -1);
    EXPECT_EQ(out.volume_bin, -1);
    EXPECT_EQ(out.bottom_bin, -1);
}

TEST(WaterLidarRequest, DefaultsOfAnEmptyRequest) {
    const HomogeneousWaterLidarRequest r = defaults();
    EXPECT_EQ(r.exterior_refractive_index, 1.0f);
    EXPECT_EQ(r.interior_refractive_index, 1.333f);
    EXPECT_EQ(r.exterior_region_id, -1);
    EXPECT_EQ(r.interior_region_id, 0);
    EXPECT_EQ(r.density_scale, 1.0f);
    EXPECT_EQ(r.phase_function_id, -1);
    EXPECT_EQ(r.medium_provenance_id, -1);
    EXPECT_EQ(r.reserved[0], 0u);
    EXPECT_EQ(r.reserved[1], 0u);
    EXPECT_EQ(r.group_refractive_index, 1.34f);
    EXPECT_EQ(r.phase_provenance_id, -1);
    // Bit 0 has to be set for anything to be evaluated; clearing it gives status 1.
    EXPECT_EQ(r.flags, 0x1u);
    EXPECT_EQ(r.incident_cosine_air, 1.0f);
    EXPECT_EQ(r.pulse_energy, 1.0f);
    EXPECT_EQ(r.receiver_geometric_factor, 1.0f);
    EXPECT_EQ(r.waveform_range_resolution_m, 0.1f);
    EXPECT_EQ(r.waveform_num_bins, 100000);
}

TEST(WaterLidarReturns, DefaultRequestIsTheBareInterface) {
    const HomogeneousWaterLidarResult out = evaluate_water_lidar_returns(defaults());
    EXPECT_EQ(out.valid, 1);
    EXPECT_EQ(out.status, 0u);
    // Fresnel reflectance at normal incidence is ((n2 - n1) / (n2 + n1)) squared, here with
    // indices 1.333 and 1.
    const float normal_reflectance = (0.333f / 2.333f) * (0.333f / 2.333f);
    EXPECT_NEAR(out.interface_reflectance, normal_reflectance, 1e-7f);
    EXPECT_NEAR(out.interface_reflectance, 0.0203732f, 1e-7f);
    EXPECT_EQ(out.volume_backscatter, 0.0f);
    EXPECT_EQ(out.bottom_echo, 0.0f);
    EXPECT_EQ(out.interface_arrival_time_seconds, 0.0f);
    // All path lengths are zero, so the three returns share range 0 and bin 0. An echo of zero
    // energy still gets a bin.
    EXPECT_EQ(out.interface_bin, 0);
    EXPECT_EQ(out.volume_bin, 0);
    EXPECT_EQ(out.bottom_bin, 0);
}

TEST(WaterLidarReturns, BathymetricConfigurationMatchesTheClosedForm) {
    const HomogeneousWaterLidarResult out = evaluate_water_lidar_returns(bathymetry());
    ASSERT_EQ(out.valid, 1);
    const double t = 1.0 - 0.0203732;               // one-way transmission at normal incidence
    const double beta = 0.1 / (4.0 * M_PI);         // isotropic backscatter per metre
    // Single backscatter integrated over the layer [2, 2.5] m with c = 0.15.
    const double volume = (std::exp(-2.0 * 2.0 * 0.15) - std::exp(-2.0 * 2.5 * 0.15)) / 0.3 * t * t * beta;
    // The light crosses the surface twice, hence t squared, and is attenuated over 10 m of water:
    // exp(-1.5) * 0.95967 * 0.2 = 0.04283.
    const double bottom = std::exp(-2.0 * 5.0 * 0.15) * t * t * 0.2;
    // 1e-6 relative: single-precision evaluation of a handful of operations.
    EXPECT_NEAR(out.interface_transmission_product, t * t, 1e-6);
    EXPECT_NEAR(out.volume_backscatter, volume, 1e-6 * volume);
    EXPECT_NEAR(out.volume_backscatter, 0.00194599, 1e-8);
    EXPECT_NEAR(out.bottom_echo, bottom, 1e-6 * bottom);
    EXPECT_NEAR(out.bottom_echo, 0.0428262, 1e-7);
    EXPECT_NEAR(out.interface_arrival_time_seconds, 10.03 * 2 / 299792458.0, 1e-14);
    // Time in water uses the group index 1.34, not the 1.333 used for refraction. The volume
    // return is timed from the top of the layer at 2 m, not from its middle.
    EXPECT_NEAR(out.volume_arrival_time_seconds, (10.03 + 2.0 * 1.34) * 2 / 299792458.0, 1e-14);
    EXPECT_NEAR(out.bottom_arrival_time_seconds, (10.03 + 5.0 * 1.34) * 2 / 299792458.0, 1e-14);
    // Bins count one-way optical range in steps of 0.1 m: 10.03 m gives 100, 10.03 + 2.68 = 12.71
    // m gives 127, and 10.03 + 6.7 = 16.73 m gives 167.
    EXPECT_EQ(out.interface_bin, 100);
    EXPECT_EQ(out.volume_bin, 127);
    EXPECT_EQ(out.bottom_bin, 167);
}

TEST(WaterLidarReturns, ObliqueIncidenceLengthensTheWaterPath) {
    HomogeneousWaterLidarRequest r = bathymetry();
    r.incident_cosine_air = 0.5f;
    const WaterInterfaceCrossing down = water_interface_fresnel(r, 0.5f, true);
    const HomogeneousWaterLidarResult out = evaluate_water_lidar_returns(r);
    ASSERT_EQ(out.valid, 1);
    // Snell: sin_t = sin_i / 1.333.
    const double sin_t = std::sqrt(1.0 - 0.25) / 1.333;
    EXPECT_NEAR(down.transmitted_cosine, std::sqrt(1.0 - sin_t * sin_t), 1e-6);
    // For a cosine of 0.5 in air, sin_t is about 0.650 and the water cosine 0.760, so each metre
    // of depth is 1.315 m of path. The air path is added unstretched, so air_path_m is already
    // measured along the beam.
    const double slant = 1.0 / down.transmitted_cosine;
    EXPECT_NEAR(out.bottom_arrival_time_seconds, (10.03 + slant * 5.0 * 1.34) * 2 / 299792458.0, 1e-13);
}

TEST(WaterLidarReturns, FresnelCrossingsBothWays) {
    const HomogeneousWaterLidarRequest r = defaults();
    const WaterInterfaceCrossing down = water_interface_fresnel(r, -1.0f, true);  // sign ignored
    const WaterInterfaceCrossing up = water_interface_fresnel(r, 1.0f, false);
    EXPECT_TRUE(down.valid);
    // The far region is the one beyond the surface in the direction of travel: interior 0 going
    // down, exterior -1 going up.
    EXPECT_EQ(down.far_region_id, 0);
    EXPECT_EQ(up.far_region_id, -1);
    EXPECT_NEAR(down.reflectance, up.reflectance, 1e-7f);  // normal incidence is symmetric
    EXPECT_NEAR(down.index_ratio, 1.0f / 1.333f, 1e-7f);
    // From water at 60 degrees: sin^2 = 0.75 * 1.333^2 > 1, total internal reflection.
    const WaterInterfaceCrossing tir = water_interface_fresnel(r, 0.5f, false);
    EXPECT_TRUE(tir.total_internal_reflection);
    EXPECT_EQ(tir.reflectance, 1.0f);
    EXPECT_EQ(tir.transmittance, 0.0f);
    // No light crosses, so the far region remains the water the ray came from, not the exterior.
    EXPECT_EQ(tir.far_region_id, 0);
    const WaterInterfaceCrossing nan = water_interface_fresnel(r, std::nanf(""), true);
    EXPECT_FALSE(nan.valid);
    // The exterior region also has id -1 in this request, so only the valid flag tells a failed
    // crossing from one that leaves the water.
    EXPECT_EQ(nan.far_region_id, -1);
    EXPECT_EQ(nan.index_ratio, 1.0f);
}

// The deep water bit is tested before the roughness combination, so 0x1F, which has both, gives 2.
// In 0x1D bits 2, 3 and 4 are all set; 0xD and 0x15 each drop one of the micro roughness bits and
// are accepted.
TEST(WaterLidarReturns, UnsupportedFlagsReturnAStatus) {
    const struct {
        std::uint32_t flags;
        std::uint32_t status;
        int valid;
    } cases[] = {
        {0x0u, 1u, 0},   // bit 0 clear: nothing requested
        {0x3u, 2u, 0},   // deep water leaving
        {0x1Fu, 2u, 0},  // deep water leaving wins over the roughness combination
        {0x1Du, 3u, 0},  // wave mesh with both kinds of micro roughness
        {0xDu, 0u, 1},   // two of the three are fine
        {0x15u, 0u, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        HomogeneousWaterLidarRequest r = bathymetry();
        r.flags = c.flags;
        const HomogeneousWaterLidarResult out = evaluate_water_lidar_returns(r);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.valid, c.valid);
        if (!c.valid) expect_cleared(out);
    }
}

TEST(WaterLidarReturns, InvalidConfigurationsComeBackInvalid) {
    static constexpr float inf = std::numeric_limits<float>::infinity();
    // Each lambda has its own type, so std::function gives the array a common one. Every edit is
    // applied to a fresh baseline, which makes that edit the sole cause of the rejection.
    const std::function<void(HomogeneousWaterLidarRequest&)> edits[] = {
        [](auto& r) { r.interior_region_id = -1; },
        [](auto& r) { r.exterior_region_id = 0; },  // both sides the same region
        [](auto& r) { r.exterior_refractive_index = 0.0f; },
        [](auto& r) { r.interior_refractive_index = std::nanf(""); },
        [](auto& r) { r.absorption = -0.1f; },
        [](auto& r) { r.majorant = inf; },
        [](auto& r) { r.absorption = r.scattering = 3e38f; },  // sigma_t overflows
        [](auto& r) { r.phase_function_id = -1; },  // scattering without a phase function
        [](auto& r) { r.medium_provenance_id = -2; },
        [](auto& r) { r.phase_provenance_id = -2; },
        [](auto& r) { r.reserved[1] = 1u; },
        [](auto& r) { r.group_refractive_index = 0.99f; },
        [](auto& r) { r.phase_asymmetry = 1.0f; },
        [](auto& r) { r.phase_asymmetry = -1.0f; },
        [](auto& r) { r.sample_depth_m = 5.5f; },  // below the bottom
        [](auto& r) { r.air_path_m = -1.0f; },
        [](auto& r) { r.sample_thickness_m = inf; },
        [](auto& r) { r.incident_cosine_air = std::nanf(""); },
        [](auto& r) { r.pulse_energy = -1.0f; },
        [](auto& r) { r.bottom_projected_response = std::nanf(""); },
        [](auto& r) { r.waveform_minimum_range_m = -1.0f; },
        [](auto& r) { r.waveform_range_resolution_m = 0.0f; },
        [](auto& r) { r.waveform_num_bins = 0; },
        [](auto& r) {  // total internal reflection on the way down
            // Going from index 1.5 to 1.0 at 60 degrees gives sin^2 = 0.75 * 2.25 = 1.69, above 1,
            // so nothing enters the water.
            r.exterior_refractive_index = 1.5f;
            r.interior_refractive_index = 1.0f;
            r.incident_cosine_air = 0.5f;
        },
    };
    for (std::size_t k = 0; k < std::size(edits); ++k) {
        SCOPED_TRACE(k);
        HomogeneousWaterLidarRequest r = bathymetry();
        edits[k](r);
        const HomogeneousWaterLidarResult out = evaluate_water_lidar_returns(r);
        // Status 0 alone does not mean success: here it comes with valid equal to 0.
        EXPECT_EQ(out.status, 0u);
        expect_cleared(out);
    }
}

// The bin is the range minus the waveform start, divided by the resolution and rounded down. With
// a start at 10 m, 0.03 / 0.1 = 0.3 falls in bin 0; with a start at 0, bin 100 needs at least 101
// bins.
TEST(WaterLidarReturns, BinsOutsideTheWaveformAreMinusOne) {
    const struct {
        float minimum_range_m;
        std::int32_t num_bins;
        std::int32_t interface_bin;
    } cases[] = {
        {0.0f, 100000, 100},
        {10.0f, 100000, 0},
        // 10.03 m lies 0.2 bins below a waveform starting at 10.05 m: outside,
        // not in bin 0 (truncation towards zero would put it there).
        {10.05f, 100000, -1},
        {10.5f, 100000, -1},
        {0.0f, 101, 100},
        {0.0f, 100, -1},  // beyond the last bin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minimum_range_m);
        HomogeneousWaterLidarRequest r = bathymetry();
        r.waveform_minimum_range_m = c.minimum_range_m;
        r.waveform_num_bins = c.num_bins;
        const HomogeneousWaterLidarResult out = evaluate_water_lidar_returns(r);
        // A return outside the waveform loses its bin, but the result stays valid.
        EXPECT_EQ(out.valid, 1);
        EXPECT_EQ(out.interface_bin, c.interface_bin);
    }
    // Ranges far beyond the int range must not reach the conversion.
    HomogeneousWaterLidarRequest tiny_bins = bathymetry();
    // The bottom at 16.73 m would be bin 1.7e31. Converting such a float to an integer is
    // undefined in C++, so the limits must be tested while the value is still a float.
    tiny_bins.waveform_range_resolution_m = 1e-30f;
    tiny_bins.waveform_num_bins = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(evaluate_water_lidar_returns(tiny_bins).bottom_bin, -1);
    // This is -1e-8 of a bin, which truncation would turn into bin 0.
    EXPECT_EQ(water_lidar_bin(-1e-9f, bathymetry()), -1);
}

}  // namespace
