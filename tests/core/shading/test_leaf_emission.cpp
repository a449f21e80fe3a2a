// Leaf emission numerics of the turbid backward tracer: which temperatures a
// leaf takes, how the sunlit one is weighted, and the per-instance SIF with
// its spatial grid and orientation bins.
#include "core/shading/leaf_emission.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using orvik::InstanceSifView;
using orvik::InstanceThermalView;
using orvik::LeafTemperatures;
using orvik::ThermalEvaluation;
using orvik::Vec3f;

// The slots of temperature are the single, the sunlit and the shaded value in that order; pair
// selects the last two. The emissivity of 0.9 is set so that the cases can show it does not reach
// the leaf record.
ThermalEvaluation material(float t, float sun, float shade, bool pair, bool valid = true) {
    ThermalEvaluation e;
    e.temperature[0] = t;
    e.temperature[1] = sun;
    e.temperature[2] = shade;
    e.three_temperature = pair ? 1 : 0;
    e.emissivity = 0.9f;
    e.valid = valid ? 1 : 0;
    return e;
}

TEST(LeafTemperatures, MaterialOrInstanceState) {
    // Instance 0 has two distinct temperatures. Instance 1 has equal ones and a share above 1,
    // which must be passed on as stored.
    const std::vector<float> sun{300, 310}, shade{290, 310}, share{0.25f, 2.0f}, eps{0.5f, 1.0f};
    const InstanceThermalView state{sun.data(), shade.data(), share.data(), eps.data(), 2};
    const InstanceThermalView none{};
    struct Case {
        const char* what;
        ThermalEvaluation m;
        InstanceThermalView s;
        int32_t instance;
        LeafTemperatures expected;
    };
    // Expected values are sunlit K, shaded K, sunlit share, emissivity, needs_sun_test and
    // from_instance. A sun test is needed only when the two temperatures differ. Valid instance
    // state wins even over an invalid material, while an index of 2 or -1 falls back to the
    // material.
    const Case cases[] = {
        {"single temperature", material(295, 0, 0, false), none, 0, {295, 295, 0, 0, 0, 0}},
        {"sunlit/shaded pair", material(0, 305, 285, true), none, 0, {305, 285, 0.5f, 0, 1, 0}},
        {"invalid material", material(295, 0, 0, false, false), none, 0, {0, 0, 0, 0, 0, 0}},
        {"instance state replaces the material", material(295, 0, 0, false), state, 0, {300, 290, 0.25f, 0.5f, 1, 1}},
        {"instance with equal temperatures", material(0, 0, 0, false, false), state, 1, {310, 310, 2.0f, 1.0f, 0, 1}},
        {"instance outside the state", material(295, 0, 0, false), state, 2, {295, 295, 0, 0, 0, 0}},
        {"no boundary instance", material(295, 0, 0, false), state, -1, {295, 295, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const LeafTemperatures t = orvik::leaf_temperatures(c.m, c.s, c.instance);
        EXPECT_EQ(t.sunlit_k, c.expected.sunlit_k) << c.what;
        EXPECT_EQ(t.shaded_k, c.expected.shaded_k) << c.what;
        EXPECT_EQ(t.sunlit_share, c.expected.sunlit_share) << c.what;
        // Stays 0 when the temperatures come from the material; only instance state fills it in.
        EXPECT_EQ(t.emissivity, c.expected.emissivity) << c.what;
        EXPECT_EQ(t.needs_sun_test, c.expected.needs_sun_test) << c.what;
        EXPECT_EQ(t.from_instance, c.expected.from_instance) << c.what;
    }
}

TEST(LeafTemperatures, SunlitWeightAndRadiance) {
    // The wavelength is in nanometres, so the radiance is per nanometre: 9.924 per um becomes
    // 0.009924.
    const float b290 = orvik::planck_radiance(10000.0f, 290.0f);
    const float b300 = orvik::planck_radiance(10000.0f, 300.0f);
    // B(10 um, 300 K) = 9.924 W m-2 sr-1 um-1; 1e-4 relative is the
    // single-precision Planck function's accuracy margin.
    EXPECT_NEAR(b300, 0.0099240f, 0.0099240f * 1e-4f);

    LeafTemperatures distinct{300, 290, 0.25f, 1.0f, 1, 1};
    // Two temperatures: the visibility is the weight, not the stored share.
    EXPECT_EQ(orvik::leaf_sunlit_weight(distinct, 0.75f), 0.75f);
    // Visibility 0.75 weights the 300 K term and the remaining 0.25 the 290 K term.
    EXPECT_NEAR(orvik::leaf_thermal_radiance(10000.0f, distinct, 0.75f, 1.0f), 0.25 * b290 + 0.75 * b300, 1e-9);
    LeafTemperatures equal{300, 300, 7.0f, 1.0f, 0, 1};
    // The stored share of 7 is limited to 1, and the visibility of 0 is ignored because no sun
    // test is needed.
    EXPECT_EQ(orvik::leaf_sunlit_weight(equal, 0.0f), 1.0f);  // share clamped; both terms equal anyway
    // The last argument scales the result: 0.5 halves it, although the record's own emissivity is
    // 1.
    EXPECT_NEAR(orvik::leaf_thermal_radiance(10000.0f, equal, 1.0f, 0.5f), 0.5 * b300, 1e-9);
    // A shaded temperature of 0 K gives no radiance at all, even with full visibility and a valid
    // sunlit temperature.
    LeafTemperatures cold{300, 0, 0, 1.0f, 1, 1};
    EXPECT_EQ(orvik::leaf_thermal_radiance(10000.0f, cold, 1.0f, 1.0f), 0.0);
}

// Two instances, two bands, a 2 x 1 x 1 grid and 2 x 2 orientation bins.
struct SifFixture {
    std::vector<float> base{0.002f, 0.004f, 0.02f, 0.04f};  // [band][instance]
    std::vector<float> spatial, orientation, joint, direct;
    // Three values per instance; both instances have the same box, 2 x 1 x 1, so each grid cell is
    // a unit cube.
    std::vector<float> lo{0, 0, 0, 0, 0, 0}, hi{2, 1, 1, 2, 1, 1};
    std::vector<int32_t> dims{2, 1, 1, 2, 1, 1};

    SifFixture() {
        // value = 1000 (band) + 100 (instance) + 10 (cell) + bin, so every
        // index is visible in the result.
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < 2; ++i)
                for (int c = 0; c < 2; ++c) spatial.push_back(1000.0f * b + 100.0f * i + 10.0f * c);
        // The last index runs fastest. In the joint table below, band 1, instance 1, cell 1, bin 2
        // is entry ((1 * 2 + 1) * 2 + 1) * 4 + 2 = 30 and holds 1112.
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < 2; ++i)
                for (int o = 0; o < 4; ++o) orientation.push_back(1000.0f * b + 100.0f * i + o);
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < 2; ++i)
                for (int c = 0; c < 2; ++c)
                    for (int o = 0; o < 4; ++o) joint.push_back(1000.0f * b + 100.0f * i + 10.0f * c + o);
        // One constant for all entries, so that the hotspot term is simply -5 times the excess.
        direct.assign(joint.size(), -5.0f);
    }

    // Tables that are not asked for keep the view's defaults. The view points into this fixture,
    // which must outlive it and must not have its vectors resized meanwhile.
    InstanceSifView view(bool with_grid, bool with_joint, bool with_direct) const {
        InstanceSifView v;
        v.base = base.data();
        v.base_count = static_cast<int64_t>(base.size());
        v.instances = 2;
        if (with_grid) {
            v.spatial = spatial.data();
            v.spatial_count = static_cast<int64_t>(spatial.size());
            v.orientation = orientation.data();
            v.orientation_count = static_cast<int64_t>(orientation.size());
            v.bounds_min = lo.data();
            v.bounds_min_count = 6;
            v.bounds_max = hi.data();
            v.bounds_max_count = 6;
            v.grid_dims = dims.data();
            v.grid_dims_count = 6;
            // Matches the two cells stored per instance in the spatial and joint tables.
            v.stride = 2;
            v.theta_bins = 2;
            v.phi_bins = 2;
        }
        if (with_joint) {
            v.joint = joint.data();
            v.joint_count = static_cast<int64_t>(joint.size());
        }
        if (with_direct) {
            v.direct_joint = direct.data();
            v.direct_joint_count = static_cast<int64_t>(direct.size());
        }
        return v;
    }
};

TEST(LeafSif, GridCellAndOrientationBin) {
    const SifFixture f;
    const InstanceSifView v = f.view(true, false, false);
    struct Case {
        const char* what;
        Vec3f p, n;
        int64_t cell, orientation;
    };
    // The orientation index is theta bin * 2 + phi bin. The steep normal has zenith 64 degrees and
    // azimuth 270 degrees, so bins 1 and 1 give 3. The horizontal normal has zenith 90 degrees,
    // the upper end of the range, which still belongs to theta bin 1; with azimuth 0 that gives 2.
    const Case cases[] = {
        {"low cell, normal up", {0.5f, 0.5f, 0.5f}, {0, 0, 1}, 0, 0},
        {"high cell, steep normal towards -y", {1.5f, 0.5f, 0.5f}, {0, -0.9f, 0.43588989f}, 1, 3},
        {"outside the bounds clamps to the border", {9, -3, 7}, {1, 0, 0}, 1, 2},
        // (0.3, 0.4, -0.866) turns into (-0.3, -0.4, 0.866): zenith 30 degrees,
        // azimuth 233 degrees, so theta bin 0 and phi bin 1.
        {"downward normal turned up", {-1, 0, 0}, {0.3f, 0.4f, -0.8660254f}, 0, 1},
    };
    for (const Case& c : cases) {
        const orvik::SifSourceBin bin = orvik::sif_source_bin(v, 1, c.p, c.n);
        EXPECT_EQ(bin.cell, c.cell) << c.what;
        EXPECT_EQ(bin.orientation, c.orientation) << c.what;
    }
    // Without grid tables there is no bin to choose, and the result says so instead of pointing at
    // cell 0.
    EXPECT_FALSE(orvik::sif_source_bin(f.view(false, false, false), 0, {0, 0, 0}, {0, 0, 1}).valid());
    EXPECT_FALSE(orvik::sif_source_bin(v, 2, {0, 0, 0}, {0, 0, 1}).valid());  // no bounds for instance 2
}

TEST(LeafSif, BaseSeparableAndJointEstimates) {
    const SifFixture f;
    const orvik::SifSourceBin bin{1, 2};  // cell 1, orientation bin 2
    struct Case {
        const char* what;
        bool grid, joint, direct;
        int32_t instance, band;
        float excess;
        double expected;
    };
    // The hotspot cases read the joint value 10 + 2 = 12 of instance 0, band 0. An excess of 2
    // adds 2 * -5 and leaves 2; an excess of 10 would give -38, which is cut off at 0.
    const Case cases[] = {
        {"base only", false, false, false, 1, 0, 0, 0.004},
        {"base, band 1", false, false, false, 0, 1, 0, 0.02},
        // spatial (100 + 10) + orientation (100 + 2) - base 0.004
        {"separable", true, false, false, 1, 0, 0, 212 - 0.004},
        {"joint", true, true, false, 1, 1, 0, 1000 + 100 + 10 + 2},
        {"joint with hotspot excess", true, true, true, 0, 0, 2.0f, 12 - 10},
        {"joint plus excess never negative", true, true, true, 0, 0, 10.0f, 0},
    };
    for (const Case& c : cases) {
        const InstanceSifView v = f.view(c.grid, c.joint, c.direct);
        // The cases without a grid pass a default bin, so the base spectrum alone decides the
        // result.
        const orvik::LeafSifValue s =
            orvik::leaf_sif_value(v, c.instance, c.band, c.grid ? bin : orvik::SifSourceBin{}, c.excess);
        EXPECT_TRUE(s.present) << c.what;
        EXPECT_NEAR(s.radiance, c.expected, 1e-4) << c.what;
    }
    // Negative separable estimate: spatial and orientation below the base.
    SifFixture low;
    // For instance 1, band 0 the estimate is 0 + 0.001 - 0.004 = -0.003, which has to be returned
    // as exactly 0.
    for (float& x : low.spatial) x = 0.0f;
    for (float& x : low.orientation) x = 0.001f;
    EXPECT_EQ(orvik::leaf_sif_value(low.view(true, false, false), 1, 0, bin, 0).radiance, 0.0);
    // Band 2 lies outside the base spectra: the caller stops there.
    EXPECT_FALSE(orvik::leaf_sif_value(f.view(false, false, false), 0, 2, {}, 0).present);
}

}  // namespace
