// The host side of the forward photon modes that needs no device: the cell
// count bounds, the accumulator ranges of the radiation field and the
// analytic incident and escaped power.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/vulkan/transport/forward_flux.h"
#include "tests/support/expect_error.h"

namespace orvik::vulkan {
namespace {

constexpr int32_t kMaxInt = 2147483647;

TEST(ForwardFluxTest, CellCountsStopAtTheSignedDeviceIndexRange) {
    const std::string map = "overflow: irradiance-map grid element count exceeds signed device index range";
    const std::string field = "overflow: Vulkan radiation-field grid element count exceeds signed device index range";
    const struct {
        int64_t layers;
        int32_t nx, ny, bands;
        bool fits;
    } cases[] = {
        {1, kMaxInt, 1, 1, true},         // 2^31 - 1 cells
        {1, 1, 1, kMaxInt, true},    {1, 65536, 32768, 1, false},      // 2^31
        {1, 46341, 46341, 1, false},      // the product wraps past 2^31 in 32 bits
        {1, 32768, 32768, 2, false}, {1, 1, kMaxInt, 2, false},
    };
    for (const auto& c : cases) {
        const std::string expected = c.fits ? "ok" : map;
        EXPECT_EQ(test::outcome([&] { check_flux_cell_count(c.nx, c.ny, c.bands); }), expected)
            << c.nx << " x " << c.ny << " x " << c.bands;
        EXPECT_EQ(test::outcome([&] { check_radiation_field_cell_count(c.layers, c.nx, c.ny, c.bands); }),
                  c.fits ? "ok" : field);
    }
    // Layers multiply the field's cells; the map has one layer.
    EXPECT_EQ(test::outcome([] { check_radiation_field_cell_count(3, 1024, 1024, 682); }), "ok");
    EXPECT_EQ(test::outcome([] { check_radiation_field_cell_count(3, 1024, 1024, 683); }), field);
    EXPECT_EQ(test::outcome([] { check_radiation_field_cell_count(int64_t{1} << 40, 1, 1, 1); }), field);
}

TEST(ForwardFluxTest, RadiationFieldRangesStartAtTheDeviceAlignment) {
    const struct {
        uint64_t cells, leaf_rows;
        uint32_t bands;
        VkDeviceSize alignment;
        std::vector<VkDeviceSize> offsets;
        VkDeviceSize bytes;
    } cases[] = {
        // One layer of one cell, three bands, one primitive.
        {1, 1, 3, 256, {0, 256, 512, 768, 1024, 1280, 1536}, 1584},
        {1, 1, 3, 16, {0, 48, 96, 144, 192, 240, 288}, 336},
        // An alignment below 4 bytes is raised to 4; 16-byte values keep every start aligned.
        {2, 3, 2, 1, {0, 64, 160, 192, 224, 256, 320}, 384},
        // No leaf rows still leave one row bound.
        {4, 0, 1, 64, {0, 64, 128, 192, 256, 320, 384}, 448},
    };
    for (const auto& c : cases) {
        const RadiationFieldLayout layout = radiation_field_layout(c.cells, c.leaf_rows, c.bands, c.alignment);
        EXPECT_EQ(std::vector<VkDeviceSize>(layout.offset.begin(), layout.offset.end()), c.offsets)
            << c.cells << " cells, alignment " << c.alignment;
        EXPECT_EQ(layout.bytes, c.bytes);
        EXPECT_EQ(layout.count[kRangeLeaf], std::max<uint64_t>(c.leaf_rows, 1) * c.bands);
    }
}

TEST(ForwardFluxTest, AnalyticIncidentCountsOnlyTheSourcesThatEmit) {
    // Sun at 2, sky at 4, two bands; a 10 x 10 extent.
    const std::vector<float> table = {0.3f, 0.3f, 1000.0f, 500.0f, 20.0f, 10.0f};
    const float pi = 3.1415927f;
    const float sun_z = 0.8660254f;
    const struct {
        int32_t sky_offset;
        float prob_sun;
        float z;
        std::vector<float> expected;
    } cases[] = {
        {-1, 1.0f, sun_z, {1000.0f * sun_z * 100.0f, 500.0f * sun_z * 100.0f}},
        // Without a sky every photon is a sun photon, whatever prob_sun.
        {-1, 0.0f, sun_z, {1000.0f * sun_z * 100.0f, 500.0f * sun_z * 100.0f}},
        {4, 0.5f, sun_z, {(1000.0f * sun_z + pi * 20.0f) * 100.0f, (500.0f * sun_z + pi * 10.0f) * 100.0f}},
        // prob_sun 0 traces no sun photon, 1 no sky photon.
        {4, 0.0f, sun_z, {pi * 20.0f * 100.0f, pi * 10.0f * 100.0f}},
        {4, 1.0f, sun_z, {1000.0f * sun_z * 100.0f, 500.0f * sun_z * 100.0f}},
        // A sun at the horizon emits nothing.
        {-1, 1.0f, 0.005f, {0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        AnalyticIncident source{table.data(), 2, c.sky_offset, c.z, c.prob_sun, 10.0f, 10.0f};
        const std::vector<float> incident = analytic_incident(source, 2);
        ASSERT_EQ(incident.size(), 2u);
        for (size_t j = 0; j < 2; ++j) {
            EXPECT_NEAR(incident[j], c.expected[j], 1e-6 * c.expected[j])
                << "sky " << c.sky_offset << " prob_sun " << c.prob_sun << " band " << j;
        }
    }
}

TEST(ForwardFluxTest, AnalyticEscapeIsWhatNoCellOrTerrainTook) {
    const std::vector<float> incident = {100.0f, 50.0f};
    // Two cells of two bands.
    const std::vector<float> grid = {10.0f, 5.0f, 20.0f, 5.0f};
    EXPECT_EQ(analytic_escaped(incident, {30.0f, 10.0f}, grid, 2), (std::vector<float>{40.0f, 30.0f}));
    EXPECT_EQ(analytic_escaped(incident, {}, grid, 2), (std::vector<float>{70.0f, 40.0f}));
    // Never below zero.
    EXPECT_EQ(analytic_escaped(incident, {90.0f, 60.0f}, grid, 2), (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
}  // namespace orvik::vulkan
