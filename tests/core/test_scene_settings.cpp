/*
 * Checks three small scene settings: the sensor description, the sky offsets and the repetition
 * tile. The sky setters depend on call order, since a later one can switch off an earlier one; the
 * other two are plain functions of their arguments.
 */
#include "core/scene/settings.h"

#include <gtest/gtest.h>

namespace {

using orvik::SkySettings;

TEST(SensorDescription, StoresFovInSinglePrecisionRadiansAndAtMost16CameraValues) {
    float cam[20];
    for (int k = 0; k < 20; ++k) cam[k] = static_cast<float>(k + 1);
    const auto full = orvik::make_sensor_description(1, 64, 48, 2, 3, cam, 20, 60.0f, 2);
    // 60 degrees * pi / 180 is 1.0471976 in single precision. Of the 20 camera values only the
    // first 16 are kept; the shorter camera below leaves its last four at zero.
    EXPECT_EQ(full.fov, 1.0471976f);
    EXPECT_EQ(full.cam_xform[15], 16.0f);
    EXPECT_EQ(full.ortho_width, 2.0f);
    EXPECT_EQ(full.ortho_height, 3.0f);
    EXPECT_EQ(full.projection_type, 2);

    const auto short_cam = orvik::make_sensor_description(0, 1, 1, 0, 0, cam, 12, 90.0f, 0);
    EXPECT_EQ(short_cam.fov, 1.5707964f);
    EXPECT_EQ(short_cam.cam_xform[11], 12.0f);
    for (int k = 12; k < 16; ++k) EXPECT_EQ(short_cam.cam_xform[k], 0.0f);
}

TEST(SkySettings, HosekWilkieExcludesTheOthersWhileIsotropicAndDirectionalCoexist) {
    struct Case {
        const char* steps;
        int32_t isotropic, directional, hosek_wilkie;
    };
    // Each letter is one setter: i = set_sky(5), d = set_directional_sky(3), h = set_hw_sky(7, ...).
    for (const Case& c : {Case{"hi", 5, -1, -1}, Case{"ih", -1, -1, 7}, Case{"id", 5, 3, -1}, Case{"di", 5, -1, -1},
                          Case{"hd", -1, 3, -1}, Case{"", -1, -1, -1}}) {
        // An offset of -1 means that sky is off. The isotropic setter also clears a directional
        // sky, but not the reverse: "id" ends with 5 and 3, "di" with 5 alone.
        SkySettings sky;
        for (const char* s = c.steps; *s; ++s) {
            if (*s == 'i') sky.set_isotropic(5);
            if (*s == 'd') sky.set_directional(3);
            if (*s == 'h') sky.set_hosek_wilkie(7, 0.f, 0.6f, 0.8f);
        }
        EXPECT_EQ(sky.isotropic_offset, c.isotropic) << c.steps;
        EXPECT_EQ(sky.directional_offset, c.directional) << c.steps;
        EXPECT_EQ(sky.hosek_wilkie_offset, c.hosek_wilkie) << c.steps;
    }
}

TEST(RepetitionSettings, NeedsTwoPositiveExtentsForATile) {
    EXPECT_FALSE((orvik::RepetitionSettings{3, 10, 0}.has_tile()));
    EXPECT_FALSE((orvik::RepetitionSettings{3, -1, 5}.has_tile()));
    EXPECT_TRUE((orvik::RepetitionSettings{0, 10, 20}.has_tile()));
}

}  // namespace
