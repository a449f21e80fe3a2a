// The LiDAR twins against their C++ functions: the echo numerics over the
// range window's edges and every leaf-angle type, the direct pulses' steps
// through media, the optical depth in front of the window, the footprint
// grid on and off the beam edge, the event classifiers with NaN, the direct
// pulses' interaction draws and the coefficients of their regions over
// media of every kind and indices outside the table, and the closed-form
// bathymetric returns over valid, refused and out-of-window requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/device/leaf_projection.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/region_stack.h"
#include "core/transport/lidar_media_sample.h"
#include "models/homogeneous_water_lidar.h"
#include "models/lidar_beam_footprint.h"
#include "models/lidar_event_classifiers.h"
#include "models/lidar_waveform_returns.h"
#include "models/water_lidar_returns.h"
#include "tests/backends/vulkan/twins/lidar_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

LidarTwinCase lidar_case(float distance, float cos_incidence) {
    LidarTwinCase c{};
    c.leaf_angle_type = 0;
    c.direction_z = -0.8f;
    c.leaf_area_density = 1.5f;
    c.front_reflectance = 0.45f;
    c.back_reflectance = 0.4f;
    c.a = 1.0f;
    c.b = 3.0f;
    c.min_range = 0.5f;
    c.max_range = 10.0f;
    c.range_resolution = 0.15f;
    c.num_bins = 64;
    c.distance_m = distance;
    c.cos_incidence = cos_incidence;
    c.sample_energy = 0.01f;
    c.sensor_area = 0.1f;
    c.reflectance[0] = 0.15f;
    c.reflectance[1] = 0.0f;
    c.reflectance[2] = -0.1f;  // adds nothing
    c.reflectance[3] = 0.5f;
    c.grid_n = 10;
    c.r2 = 0.5f;
    return c;
}

std::vector<LidarTwinCase> lidar_cases() {
    std::vector<LidarTwinCase> cases;
    // Distances inside, on and beyond the window and its last bin; grazing,
    // zero and NaN incidence.
    const float distances[] = {0.5f, 0.4999f, 4.0f, 9.95f, 10.0f, 10.01f, kNaN, 0.6f};
    const float cosines[] = {1.0f, 0.3f, 1e-6f, 9e-7f, 0.0f, -0.5f, kNaN};
    for (float d : distances) {
        for (float c : cosines) cases.push_back(lidar_case(d, c));
    }
    for (int32_t i = 0; i < static_cast<int32_t>(cases.size()); ++i) {
        LidarTwinCase& c = cases[static_cast<size_t>(i)];
        c.leaf_angle_type = i % 8 - 1;  // -1 and 6 are no type
        c.direction_z = -1.2f + 0.05f * static_cast<float>(i % 40);
        // Segments across both window ends, empty, reversed and between bin centres.
        const float ends[][2] = {{0.0f, 20.0f},  {1.0f, 1.0f},  {3.0f, 1.0f}, {0.56f, 0.64f},
                                 {0.5f, 0.575f}, {9.9f, 12.0f}, {kNaN, 2.0f}};
        c.a = ends[i % 7][0];
        c.b = ends[i % 7][1];
        c.grid_n = 1 + i % 9;
        c.grid_i = i % (c.grid_n + 1);
        c.grid_j = (i / 3) % (c.grid_n + 1);
        c.r2 = 0.1f * static_cast<float>(i % 12);
        c.hit = i % 2;
        c.boundary = (i / 2) % 2;
        c.range_accepted = (i / 4) % 2;
        c.active_medium = (i / 3) % 2;
        const float values[] = {0.5f, 0.0f, -1.0f, kNaN};
        c.extinction = values[i % 4];
        c.contribution = values[(i / 4) % 4];
        // Direct pulses that interact inside a segment, cross it, or meet
        // no extinction, and backscatter that is none or NaN.
        c.segment_length = 0.3f * static_cast<float>(i % 9);
        c.depth_left = 0.05f * static_cast<float>(i % 13);
        c.volume = values[(i / 3) % 4] * 0.1f;
        c.range = 2.0f + 0.7f * static_cast<float>(i % 11);
        // Window starts before, inside and past the segments.
        const float starts[] = {0.5f, 1.0f, 2.5f, 0.6f, kNaN, 30.0f, -1.0f, 0.0f, 11.0f};
        c.window_start = starts[(i / 2) % 9];
        // Volume bins from optically thin (the polynomial) through the
        // polynomial's end (x = 1/4 at 0.15 m) to opaque and infinite.
        const float bin_extinctions[] = {1e-6f, 0.5f, 1.6666666f, 1.6666668f, 20.0f, 1e3f, 1e10f, kInf};
        c.bin_extinction = bin_extinctions[i % 8];
        c.bin = i % 70;
    }
    // The beam edge circle: (0.6, 0.8) on a grid of 10 lies on it.
    LidarTwinCase edge = lidar_case(4.0f, 1.0f);
    edge.grid_n = 10;
    edge.grid_i = 9;
    edge.grid_j = 8;
    cases.push_back(edge);
    return cases;
}

TEST_F(TwinTest, LidarEchoesFootprintAndEventsMatchTheHost) {
    const std::vector<LidarTwinCase> cases = lidar_cases();
    const std::vector<LidarTwinResult> device =
        run_twin<LidarTwinResult>(*context, twin_program("twin_lidar_returns"), cases);
    TwinComparison check;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LidarTwinCase& c = cases[i];
        const LidarTwinResult& r = device[i];
        const float phase = lidar_backscatter_phase_factor(c.leaf_angle_type, c.direction_z);
        check.close("phase factor", i, r.phase_factor, phase);
        check.close("volume backscatter", i, r.volume_backscatter,
                    lidar_volume_backscatter(phase, c.leaf_area_density, c.front_reflectance, c.back_reflectance));
        int32_t first = 0;
        int32_t last = -1;
        const bool found =
            lidar_segment_bins(c.a, c.b, c.min_range, c.max_range, c.range_resolution, c.num_bins, &first, &last);
        check.exact("segment found", i, r.segment_found, found ? 1 : 0);
        check.exact("first bin", i, r.first_bin, first);
        check.exact("last bin", i, r.last_bin, last);
        std::vector<float> waveform(static_cast<size_t>(c.num_bins) * LIDAR_TWIN_WAVES, 0.0f);
        const int32_t k = add_lidar_surface_return(waveform.data(), c.num_bins, LIDAR_TWIN_WAVES, nullptr, c.distance_m,
                                                   c.min_range, c.max_range, c.range_resolution, c.cos_incidence,
                                                   c.sample_energy, c.sensor_area, c.reflectance);
        check.exact("surface bin", i, r.surface_bin, k);
        for (int b = 0; b < LIDAR_TWIN_WAVES && k >= 0; ++b) {
            check.close("echo", i, r.echo[b], waveform[static_cast<size_t>(k) * LIDAR_TWIN_WAVES + b]);
        }
        check.close("profile weight", i, r.profile_weight, lidar_beam_profile_weight(c.r2));
        float x = 0.0f, y = 0.0f, w = 0.0f;
        const bool inside = lidar_beam_grid_point(c.grid_n, c.grid_i, c.grid_j, &x, &y, &w);
        check.exact("grid point found", i, r.grid_found, inside ? 1 : 0);
        if (inside) {
            check.bits("grid x", i, r.grid_x, x);
            check.bits("grid y", i, r.grid_y, y);
            check.close("grid weight", i, r.grid_weight, w);
        }
        check.exact("trace event", i, r.trace_event, integrator::classify_lidar_trace_event(c.hit, c.boundary));
        check.exact("surface event", i, r.surface_event,
                    integrator::classify_lidar_surface_event(c.range_accepted, c.cos_incidence));
        check.exact("volume event", i, r.volume_event,
                    integrator::classify_lidar_volume_event(c.active_medium, c.extinction, c.contribution));
        float depth_left = c.depth_left;
        check.close("interaction distance", i, r.interaction_distance,
                    lidar_direct_interaction_distance(c.extinction, c.segment_length, &depth_left));
        check.close("depth left", i, r.depth_left, depth_left);
        check.close("direct intensity", i, r.direct_intensity,
                    lidar_direct_volume_intensity(c.volume, c.extinction, c.range, c.sample_energy, c.sensor_area));
        check.close("depth before window", i, r.depth_before_window,
                    lidar_depth_before_window(c.extinction, c.a, c.b, c.window_start));
        check.close("bin return", i, r.bin_return,
                    lidar_volume_bin_return(c.bin_extinction, c.depth_left, c.bin, c.min_range, c.range_resolution,
                                            c.sample_energy, c.sensor_area));
    }
    EXPECT_THAT(check.failures(), IsEmpty()) << describe(check);
    EXPECT_EQ(device.back().grid_found, 1);  // the edge point stays in the beam
}

// The media of a direct pulse: vegetation of every leaf-angle type, one of
// no type (no backscatter), one without leaves and a homogeneous medium; the
// reflectance of each medium's leaves, one of them black.
struct LidarTwinMedia {
    std::vector<OpticalTurbidMediumRecord> records;
    std::vector<float> reflectances;

    LidarTwinMedia() {
        const int types[] = {0, 1, 2, 3, 4, 5, 7, 0, 0};
        for (int k = 0; k < 9; ++k) {
            OpticalTurbidMediumRecord m{};
            m.leaf_area_density = k == 7 ? 0.0f : 0.3f + 0.4f * static_cast<float>(k);
            m.leaf_angle_type = types[k];
            for (int j = 0; j < kProjectionTableSize; ++j) {
                m.projection_g[j] = static_cast<float>(leaf_projection_g(types[k] % 6, j * kPi / 180.0));
            }
            if (k == 8) {
                m.medium_kind = kMediumKindHomogeneous;
                m.leaf_area_density = 0.0f;
                m.extinction_majorant = 0.6f;
            }
            records.push_back(m);
            reflectances.push_back(k == 2 ? 0.0f : 0.05f * static_cast<float>(k + 1));
        }
    }
};

// The Media of lidar_region_coefficients.
struct TwinLidarMedia {
    MediumTableView view;
    const float* reflectances;
    MediumTableView table() const { return view; }
    float leaf_reflectance(int32_t medium, int32_t band) const { return band == 0 ? reflectances[medium] : 0.0f; }
};

TEST_F(TwinTest, LidarMediaStepsMatchTheHost) {
    const LidarTwinMedia media;
    const int32_t media_count = static_cast<int32_t>(media.records.size());
    Pcg32 draw;
    draw.seed(146, 7);
    std::vector<LidarMediaTwinCase> cases;
    for (int k = 0; k < 400; ++k) {
        LidarMediaTwinCase c{};
        // Straight down, horizontal, and any direction.
        const Vec3f d = k == 0   ? Vec3f{0, 0, -1}
                        : k == 1 ? Vec3f{1, 0, 0}
                                 : unit_vector(draw.next_float(), draw.next_float());
        c.direction = v4(d);
        // Stacks from empty to full, with ids outside the table either side.
        c.depth = k % 9;
        for (int r = 0; r < c.depth; ++r) c.region_ids[r] = static_cast<int32_t>(draw.next_u32() % 11) - 1;
        c.media_count = k % 13 == 4 ? 3 : media_count;
        c.pulse = k < 200 ? static_cast<uint32_t>(k) : draw.next_u32();
        // Emission times of zero, of a survey's seconds and any bits.
        const uint64_t time_bits = k % 3 == 0   ? 0
                                   : k % 3 == 1 ? orvik::double_bits(0.01 * k)
                                                : (uint64_t{draw.next_u32()} << 32 | draw.next_u32());
        c.time_low = static_cast<uint32_t>(time_bits);
        c.time_high = static_cast<uint32_t>(time_bits >> 32);
        cases.push_back(c);
    }
    const std::vector<LidarMediaTwinResult> device =
        run_twin<LidarMediaTwinResult>(*context, twin_program("twin_lidar_media"), cases,
                                       {table_bytes(media.records), table_bytes(media.reflectances)});
    const FloatBound trig_bound{64, 1e-5f, 1e-6f};
    const FloatBound log_bound{16, 1e-5f, 1e-6f};
    TwinComparison check;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LidarMediaTwinCase& c = cases[i];
        const LidarMediaTwinResult& r = device[i];
        check.close("optical depth", i, r.optical_depth,
                    lidar_direct_optical_depth(c.pulse, uint64_t{c.time_high} << 32 | c.time_low), log_bound);
        medium::RegionStack regions;
        regions.depth = c.depth;
        for (int n = 0; n < 8; ++n) regions.region_ids[n] = c.region_ids[n];
        const LidarRegionCoefficients host = lidar_region_coefficients(
            TwinLidarMedia{MediumTableView{media.records.data(), c.media_count}, media.reflectances.data()}, regions,
            v3(c.direction));
        check.close("extinction", i, r.extinction, host.extinction, trig_bound);
        check.close("volume", i, r.volume, host.volume, trig_bound);
    }
    EXPECT_THAT(check.failures(), IsEmpty()) << describe(check);
}

std::vector<integrator::HomogeneousWaterLidarRequest> water_cases() {
    using integrator::HomogeneousWaterLidarRequest;
    std::vector<HomogeneousWaterLidarRequest> cases;
    HomogeneousWaterLidarRequest base = integrator::water_lidar_request_defaults();
    cases.push_back(base);
    base.air_path_m = 10.03f;
    base.water_depth_m = 5.0f;
    base.sample_depth_m = 2.0f;
    base.sample_thickness_m = 0.5f;
    base.absorption = 0.05f;
    base.scattering = 0.1f;
    base.phase_function_id = 0;
    base.bottom_projected_response = 0.2f;
    cases.push_back(base);
    const auto with = [&](auto change) {
        HomogeneousWaterLidarRequest r = base;
        change(r);
        cases.push_back(r);
    };
    with([](auto& r) { r.incident_cosine_air = 0.6f, r.phase_asymmetry = 0.7f; });
    with([](auto& r) { r.incident_cosine_air = -0.3f, r.group_refractive_index = 1.5f; });
    // A thick layer, whose own attenuation matters, and a thin one on the series.
    with([](auto& r) { r.sample_depth_m = 1.0f, r.sample_thickness_m = 4.0f, r.scattering = 0.25f; });
    with([](auto& r) { r.sample_thickness_m = 0.02f; });
    with([](auto& r) { r.sample_thickness_m = 4.0f; });  // the layer reaches past the bottom
    // Layers whose attenuation overflows float: the thick-layer limit (in
    // water deep enough that the bottom does not cut them).
    with([](auto& r) { r.water_depth_m = 1.1e38f, r.sample_thickness_m = 1e38f, r.absorption = r.scattering = 1.0f; });
    with([](auto& r) { r.water_depth_m = 1.1e38f, r.sample_thickness_m = 3e38f; });
    with([](auto& r) { r.waveform_num_bins = 150; });              // the bottom beyond the last bin
    with([](auto& r) { r.waveform_minimum_range_m = 10.05f; });    // the interface before the first bin
    with([](auto& r) { r.sample_depth_m = 6.0f; });                // invalid: below the bottom
    with([](auto& r) { r.phase_function_id = -1; });               // scattering without a phase function
    with([](auto& r) { r.exterior_region_id = 0; });               // one region on both sides
    with([](auto& r) { r.interior_refractive_index = kNaN; });
    with([](auto& r) { r.air_path_m = kInf; });
    with([](auto& r) { r.reserved[1] = 1u; });
    with([](auto& r) { r.flags = 0u; });                           // not requested
    with([](auto& r) { r.flags |= integrator::kWaterLidarFlagDeepWaterLeaving; });
    with([](auto& r) { r.flags |= 0x1Cu; });                       // double micro-roughness
    with([](auto& r) { r.flags |= 0x0Cu; });
    // From the denser side the interface reflects everything beyond 48.6 degrees.
    with([](auto& r) {
        std::swap(r.exterior_refractive_index, r.interior_refractive_index), r.incident_cosine_air = 0.5f;
    });
    return cases;
}

TEST_F(TwinTest, BathymetricReturnsMatchTheHost) {
    const std::vector<integrator::HomogeneousWaterLidarRequest> cases = water_cases();
    const std::vector<integrator::HomogeneousWaterLidarResult> device =
        run_twin<integrator::HomogeneousWaterLidarResult>(*context, twin_program("twin_water_lidar_returns"), cases);
    TwinComparison check;
    for (size_t i = 0; i < cases.size(); ++i) {
        const integrator::HomogeneousWaterLidarResult host = integrator::evaluate_water_lidar_returns(cases[i]);
        const integrator::HomogeneousWaterLidarResult& r = device[i];
        check.close("interface reflectance", i, r.interface_reflectance, host.interface_reflectance);
        check.close("transmission product", i, r.interface_transmission_product, host.interface_transmission_product);
        check.close("volume backscatter", i, r.volume_backscatter, host.volume_backscatter);
        check.close("bottom echo", i, r.bottom_echo, host.bottom_echo);
        check.close("interface time", i, r.interface_arrival_time_seconds, host.interface_arrival_time_seconds);
        check.close("volume time", i, r.volume_arrival_time_seconds, host.volume_arrival_time_seconds);
        check.close("bottom time", i, r.bottom_arrival_time_seconds, host.bottom_arrival_time_seconds);
        check.exact("status", i, r.status, host.status);
        check.exact("valid", i, r.valid, host.valid);
        check.exact("interface bin", i, r.interface_bin, host.interface_bin);
        check.exact("volume bin", i, r.volume_bin, host.volume_bin);
        check.exact("bottom bin", i, r.bottom_bin, host.bottom_bin);
    }
    EXPECT_THAT(check.failures(), IsEmpty()) << describe(check);
    EXPECT_EQ(device[1].bottom_bin, 167);
}

}  // namespace
}  // namespace orvik::vulkan
