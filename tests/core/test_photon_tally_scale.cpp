#include "core/photon_tally_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/device/fixed_point_tally.h"
#include "core/shading/emission.h"
#include "core/shading/sky.h"

namespace orvik {
namespace {

constexpr std::int32_t kBands = 2;

// A scene of two bands: sun irradiance at 0, an isotropic sky at 2, a
// directional table at 4 and a Hosek-Wilkie sky after it.
struct Sources {
    std::vector<float> values;
    SceneTables tables;

    Sources(float sun_scale, int sky, float dz, bool repetitive) {
        values = {3.0f * sun_scale, 7.0f * sun_scale, 0.2f, 0.5f};
        for (int b = 0; b < kBands; ++b) {
            for (int i = 0; i < kSkyTableValuesPerBand; ++i) values.push_back(0.01f * static_cast<float>(i % 37) + b);
        }
        const std::int32_t hosek_wilkie = static_cast<std::int32_t>(values.size());
        for (int b = 0; b < kBands; ++b) {
            for (float k : {-1.0f, -0.32f, 10.0f, -3.0f, 0.45f, 0.6f, -0.5f, 0.3f, 0.2f, 0.8f + b}) values.push_back(k);
        }
        SceneTables& t = tables;
        t.spectral_params = values.data();
        t.spectral_param_count = static_cast<std::int64_t>(values.size());
        const float direction[3] = {0.5f, 0.0f, 0.8660254f};
        std::copy(direction, direction + 3, t.emitter.direction);
        t.emitter.spectral_offset = 0;
        if (sky == 1) t.sky.set_isotropic(2);
        if (sky == 2) t.sky.set_directional(4);
        if (sky == 3) {
            t.sky.hosek_wilkie_offset = hosek_wilkie;
            t.sky.hw_sun_direction = {0.5f, 0.0f, 0.8660254f};
        }
        t.bounds_min = {0.0f, 0.0f, 0.0f};
        t.bounds_max = {10.0f, 4.0f, dz};
        t.repetition.num_repetitions = repetitive ? 3 : 0;
        t.repetition.scene_x_size = repetitive ? 10.0f : 0.0f;
        t.repetition.scene_y_size = repetitive ? 4.0f : 0.0f;
    }

    EmissionSceneView view() const {
        const SceneTables& t = tables;
        EmissionSceneView v;
        v.params = SpectralParamsView{t.spectral_params, t.spectral_param_count};
        v.sun_direction = Vec3f{t.emitter.direction[0], t.emitter.direction[1], t.emitter.direction[2]};
        v.sun_spectral_offset = t.emitter.spectral_offset;
        v.sky.isotropic_offset = t.sky.isotropic_offset;
        v.sky.directional_offset = t.sky.directional_offset;
        v.sky.hosek_wilkie_offset = t.sky.hosek_wilkie_offset;
        v.sky.hosek_wilkie_sun = Vec3f{t.sky.hw_sun_direction[0], t.sky.hw_sun_direction[1], t.sky.hw_sun_direction[2]};
        v.num_repetitions = t.repetition.num_repetitions;
        v.scene_x_size = t.repetition.scene_x_size;
        v.scene_y_size = t.repetition.scene_y_size;
        v.bounds_min = Vec3f{t.bounds_min[0], t.bounds_min[1], t.bounds_min[2]};
        v.bounds_max = Vec3f{t.bounds_max[0], t.bounds_max[1], t.bounds_max[2]};
        return v;
    }
};

TEST(PhotonTallyScale, NoPhotonCarriesMoreThanTheBoundAndTheBoundIsNearTheMost) {
    // Every sky, a flat and a tall box, tiled or not, at sun scales from
    // 1e-20 to 1e20: each band's bound holds every emitted photon's power in
    // that band and lies within a factor the tallies' margin covers of the
    // most drawn there.
    for (float sun_scale : {1e-20f, 1.0f, 1e20f}) {
        for (int sky = 0; sky < 4; ++sky) {
            for (float dz : {0.5f, 30.0f}) {
                for (bool repetitive : {false, true}) {
                    for (float prob_sun : {1.0f, 0.7f, 0.0f}) {
                        const Sources s(sun_scale, sky, dz, repetitive);
                        const double area = 40.0 / 2000.0;
                        const EmissionSceneView view = s.view();
                        double most[kBands] = {};
                        for (std::uint64_t photon = 0; photon < 4000; ++photon) {
                            double spectrum[kBands];
                            PhotonStart start;
                            start.spectrum = spectrum;
                            Pcg32 stream;
                            if (!emit_photon(view, photon, 10.0f, 4.0f, area, prob_sun, kBands, stream, start))
                                continue;
                            for (int b = 0; b < kBands; ++b)
                                most[b] = std::max(most[b], std::fabs(spectrum[b]) * start.weight);
                        }
                        for (int b = 0; b < kBands; ++b) {
                            const double bound = largest_band_photon_power(s.tables, b, prob_sun, area);
                            EXPECT_LE(most[b], bound) << sun_scale << " " << sky << " " << dz << " " << prob_sun;
                            if (most[b] > 0.0) {
                                EXPECT_LT(bound, most[b] * std::ldexp(1.0, kFixedPointTallyMargin))
                                    << sun_scale << " " << sky << " " << dz << " " << prob_sun << " band " << b;
                            }
                        }
                        EXPECT_EQ(largest_photon_power(s.tables, kBands, prob_sun, area),
                                  std::max(largest_band_photon_power(s.tables, 0, prob_sun, area),
                                           largest_band_photon_power(s.tables, 1, prob_sun, area)));
                    }
                }
            }
        }
    }
}

TEST(PhotonTallyScale, EachBandsExponentFollowsItsPowerAndThePhotons) {
    const Sources s(1.0f, 0, 0.5f, true);
    // Suns 3 and 7: the bands' largest powers lie one binade apart.
    const std::vector<std::int32_t> base = photon_tally_exponents(s.tables, kBands, 1.0f, 0.01, 1000, 16);
    ASSERT_EQ(base.size(), 2u);
    EXPECT_EQ(base[0], base[1] + 1);
    // Ten times the power, the same words ten times smaller in value; twice
    // the photons at half the area, the same exponent but one bit of headroom.
    const Sources brighter(1024.0f, 0, 0.5f, true);
    EXPECT_EQ(photon_tally_exponents(brighter.tables, kBands, 1.0f, 0.01, 1000, 16),
              (std::vector<std::int32_t>{base[0] - 10, base[1] - 10}));
    EXPECT_EQ(photon_tally_exponents(s.tables, kBands, 1.0f, 0.005, 2000, 16), base);
    EXPECT_EQ(photon_tally_exponents(s.tables, kBands, 1.0f, 0.01, 4000, 16),
              (std::vector<std::int32_t>{base[0] - 2, base[1] - 2}));
}

TEST(PhotonTallyScale, AFaintBandKeepsItsDepositsWholeBesideABrightOne) {
    // The second sun 1e-30 of the first (2^-100, where one scale for both
    // kept none of its bits): each band's largest photon power is held
    // exactly at its own exponent, the sum of every photon's deposits (1000
    // photons, 17 deposits) fits, and the bright band's exponent is the one
    // it has alone.
    Sources s(1.0f, 0, 0.5f, true);
    const std::vector<std::int32_t> alone = photon_tally_exponents(s.tables, kBands, 1.0f, 0.01, 1000, 16);
    s.values[1] = 3e-30f;
    const std::vector<std::int32_t> exponents = photon_tally_exponents(s.tables, kBands, 1.0f, 0.01, 1000, 16);
    EXPECT_EQ(exponents[0], alone[0]);
    for (int b = 0; b < kBands; ++b) {
        const double power = largest_band_photon_power(s.tables, b, 1.0f, 0.01);
        bool past = false;
        EXPECT_EQ(fixed_point_value(fixed_point_words(power, exponents[b], past), exponents[b]), power) << b;
        fixed_point_words(power * 1000.0 * 17.0, exponents[b], past);
        EXPECT_FALSE(past) << b;
    }
}

}  // namespace
}  // namespace orvik
