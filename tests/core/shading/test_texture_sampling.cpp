// Texture lookups at a shading context: texel fetches (nearest, bilinear,
// masks, wraps, world mapping), MIP selection, spectral and RGB2Spec values,
// and texture-bound material properties with their fallbacks.
#include "core/shading/material_closure.h"
#include "core/shading/texture_sampling.h"
#include "tests/core/shading/material_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orvik {
namespace {

using test::MaterialFixture;

TextureInput texture(std::int32_t w, std::int32_t h, std::vector<float> values, std::int32_t filter = 0,
                     std::int32_t channels = 1) {
    TextureInput t;
    t.width = w;
    t.height = h;
    t.channels = channels;
    t.values = std::move(values);
    t.sampling.filter = filter;
    return t;
}

ShadingContext at_uv(float u, float v, std::int32_t band = 0) {
    ShadingContext c;
    c.uv[0] = u;
    c.uv[1] = v;
    c.has_uv = 1;
    c.band = band;
    return c;
}

// Returns channel `channel` of texture `index` at the context, level 0 or MIP-selected.
PropertyValue fetch(const MaterialFixture& s, std::uint32_t index, const ShadingContext& c, std::int32_t channel = 0) {
    const MaterialTablesView v = s.view();
    return texture_sample(v.textures, v.textures.resources[index], c, channel);
}

// A 2 x 1 texture (0.2, 0.8) bound to both reflectances of a Lambertian: the
// left half of the uv square reads 0.2, the right 0.8; a masked right texel
// takes the explicit fallback, or leaves the closure invalid without one.
TEST(TextureBinding, NearestTexelsAndFallbacks) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> validity;
        std::int32_t fallback_kind;
        float left;
        float right;  // < 0: invalid closure
    };
    const std::vector<Case> cases = {
        {"all valid", {}, 0, 0.2f, 0.8f},
        {"masked, explicit fallback", {1, 0}, 2, 0.2f, 0.5f},
        {"masked, material's own value", {1, 0}, 1, 0.2f, 0.35f},
        {"masked, no fallback", {1, 0}, 0, 0.2f, -1.0f},
    };
    for (const Case& c : cases) {
        MaterialFixture s;
        s.params = {0.35f};
        const std::int32_t m = s.add(14, 0, {}, 0, "surface.lambertian");
        TextureInput t = texture(2, 1, {0.2f, 0.8f});
        t.sampling.validity = c.validity;
        const std::uint32_t tex = s.textures.add_texture(t);
        s.textures.bind_material_texture(m, 1, static_cast<std::int32_t>(tex), c.fallback_kind, 0.5f);
        s.textures.bind_material_texture(m, 2, static_cast<std::int32_t>(tex), c.fallback_kind, 0.5f);
        s.compile();
        const ClosureEvaluation left = evaluate_surface_closure(s.view(), s.material(m), at_uv(0.25f, 0.5f));
        const ClosureEvaluation right = evaluate_surface_closure(s.view(), s.material(m), at_uv(0.75f, 0.5f));
        ASSERT_TRUE(left.valid) << c.name;
        EXPECT_FLOAT_EQ(left.reflectance, c.left) << c.name;
        if (c.right < 0.0f) {
            EXPECT_FALSE(right.valid) << c.name;
        } else {
            ASSERT_TRUE(right.valid) << c.name;
            EXPECT_FLOAT_EQ(right.reflectance, c.right) << c.name;
            EXPECT_FLOAT_EQ(right.back_reflectance, c.right) << c.name;
        }
    }
}

TEST(TextureSampleLevel, BilinearMaskAndWraps) {
    MaterialFixture s;
    // Row 0 (v = 1): 0, 1; row 1 (v = 0): 2, 3.
    const std::uint32_t plain = s.textures.add_texture(texture(2, 2, {0, 1, 2, 3}, 1));
    TextureInput masked_input = texture(2, 2, {0, 1, 2, 3}, 1);
    masked_input.sampling.validity = {1, 1, 1, 0};
    const std::uint32_t masked = s.textures.add_texture(masked_input);
    TextureInput repeat_input = texture(2, 2, {0, 1, 2, 3}, 1);
    repeat_input.sampling.wrap = 1;
    const std::uint32_t repeat = s.textures.add_texture(repeat_input);
    TextureInput odd_wrap = texture(2, 2, {0, 1, 2, 3}, 1);
    const std::uint32_t odd = s.textures.add_texture(odd_wrap);
    s.textures.add_texture(texture(1, 1, {0.0f}));  // shifts nothing; keeps the tables non-trivial

    struct Case {
        std::string name;
        std::uint32_t tex;
        ShadingContext ctx;
        float value;  // NaN: invalid
    };
    ShadingContext no_uv = at_uv(0.5f, 0.5f);
    no_uv.has_uv = 0;
    const std::vector<Case> cases = {
        {"centre blends all four", plain, at_uv(0.5f, 0.5f), 1.5f},
        {"v = 1 is the first row", plain, at_uv(0.0f, 1.0f), 0.0f},
        {"quarter", plain, at_uv(0.25f, 0.75f), 0.25f + 0.5f},
        {"masked texel drops out", masked, at_uv(0.5f, 0.5f), 1.0f},
        {"only the masked texel", masked, at_uv(1.0f, 0.0f), NAN},
        {"clamp beyond 1", plain, at_uv(1.25f, 1.0f), 1.0f},
        // Repeat wraps v = 1 to 0, the last row (2, 3).
        {"repeat beyond 1", repeat, at_uv(1.25f, 1.0f), 2.25f},
        {"repeat below 0", repeat, at_uv(-0.75f, 0.75f), 0.75f},
        {"no uv", plain, no_uv, NAN},
    };
    for (const Case& c : cases) {
        const PropertyValue v = fetch(s, c.tex, c.ctx);
        if (std::isnan(c.value)) {
            EXPECT_FALSE(v.valid) << c.name;
        } else {
            ASSERT_TRUE(v.valid) << c.name;
            EXPECT_NEAR(v.value, c.value, 1e-6f) << c.name;
        }
    }
    // A wrap mode the lookup does not know, a channel or level outside the
    // texture are invalid.
    MaterialTablesView v = s.view();
    TextureResource bad = v.textures.resources[odd];
    bad.wrap = 7;
    EXPECT_FALSE(texture_sample_level(v.textures, bad, at_uv(0.5f, 0.5f), 0, 0).valid);
    EXPECT_FALSE(texture_sample_level(v.textures, v.textures.resources[plain], at_uv(0.5f, 0.5f), 1, 0).valid);
    EXPECT_FALSE(texture_sample_level(v.textures, v.textures.resources[plain], at_uv(0.5f, 0.5f), 0, 1).valid);
    // Values that do not fit the value table are refused, not read.
    v.textures.value_count = 3;
    EXPECT_FALSE(texture_sample_level(v.textures, v.textures.resources[plain], at_uv(0.5f, 0.5f), 0, 0).valid);
}

TEST(TextureSampleLevel, WorldMapping) {
    MaterialFixture s;
    // Texels of 2 world units, four along x, two levels (4 x 1 and 2 x 1).
    TextureInput t = texture(4, 1, {0, 1, 2, 3, 10, 20});
    t.sampling.mapping = 1;
    t.sampling.world_to_texel = {0.5f, 0, 0, 0, 0.5f, 0};
    t.sampling.mip_level_count = 2;
    const std::uint32_t tex = s.textures.add_texture(t);
    const MaterialTablesView v = s.view();
    const TextureResource& r = v.textures.resources[tex];
    ShadingContext c;  // world mapping needs no uv
    struct Case {
        float x;
        std::int32_t level;
        float value;
    };
    const Case cases[] = {
        {2.0f, 0, 1.0f},     // texel 1
        {2.9f, 0, 1.0f},     // f = 0.95 rounds to texel 1
        {3.1f, 0, 2.0f},     // f = 1.05 rounds to 1... plus 0.5 gives 2
        {-40.0f, 0, 0.0f},   // clamped to the first texel
        {400.0f, 0, 3.0f},   // and to the last
        {2.0f, 1, 10.0f},    // level 1: f = (1 + 0.5) / 2 - 0.5 = 0.25
        {6.0f, 1, 20.0f},    // f = (3 + 0.5) / 2 - 0.5 = 1.25
    };
    for (const Case& k : cases) {
        c.position = Vec3f{k.x, 5.0f, 0.0f};
        const PropertyValue p = texture_sample_level(v.textures, r, c, 0, k.level);
        ASSERT_TRUE(p.valid) << k.x;
        EXPECT_EQ(p.value, k.value) << k.x << " level " << k.level;
    }
}

TEST(TextureSample, MipLevelFromTheFootprint) {
    MaterialFixture s;
    // 4 x 4, 3 levels; every texel of level L holds 2^L.
    std::vector<float> values(16, 1.0f);
    values.insert(values.end(), 4, 2.0f);
    values.push_back(4.0f);
    TextureInput t = texture(4, 4, values, 2);
    t.sampling.mip_level_count = 3;
    const std::uint32_t mip = s.textures.add_texture(t);
    t.sampling.filter = 1;
    const std::uint32_t bilinear = s.textures.add_texture(t);
    struct Case {
        std::string name;
        float dudx;  // footprint along x in uv units; 4 dudx texels
        float value;
    };
    const std::vector<Case> cases = {
        {"no footprint", 0.0f, 1.0f},
        {"one texel", 0.25f, 1.0f},
        {"two texels", 0.5f, 2.0f},
        {"2^1.5 texels", std::pow(2.0f, 1.5f) / 4.0f, 3.0f},
        {"four texels: the last level", 1.0f, 4.0f},
        {"beyond the pyramid", 100.0f, 4.0f},
        {"not finite", INFINITY, 1.0f},
    };
    for (const Case& c : cases) {
        ShadingContext ctx = at_uv(0.3f, 0.6f);
        ctx.dudx = c.dudx;
        ctx.dvdy = c.dudx * 0.5f;  // the shorter axis does not decide
        const PropertyValue v = fetch(s, mip, ctx);
        ASSERT_TRUE(v.valid) << c.name;
        EXPECT_NEAR(v.value, c.value, 1e-5f) << c.name;
        EXPECT_EQ(fetch(s, bilinear, ctx).value, 1.0f) << c.name;  // filter 1 ignores the footprint
    }
}

// With a level above the footprint's, a footprint of exactly 4 texels still
// reads level 2 alone (blend weight 0), and 6 texels blend levels 2 and 3.
TEST(TextureSample, FourTexelFootprintWithALevelAbove) {
    MaterialFixture s;
    // 8 x 8, 4 levels: 64, 16, 4 and 1 texels holding 1, 2, 4 and 8.
    std::vector<float> values(64, 1.0f);
    values.insert(values.end(), 16, 2.0f);
    values.insert(values.end(), 4, 4.0f);
    values.push_back(8.0f);
    TextureInput t = texture(8, 8, values, 2);
    t.sampling.mip_level_count = 4;
    const std::uint32_t mip = s.textures.add_texture(t);
    ShadingContext four = at_uv(0.5f, 0.5f);
    four.dudx = 0.5f;  // 8 x 0.5 = 4 texels: lambda 2
    EXPECT_FLOAT_EQ(fetch(s, mip, four).value, 4.0f);
    ShadingContext six = four;
    six.dudx = 0.75f;  // 6 texels: lambda log2 6
    EXPECT_NEAR(fetch(s, mip, six).value, 4.0f + (std::log2(6.0f) - 2.0f) * 4.0f, 1e-5f);
}

// The footprint reaches the context only when the hit carries a valid one;
// it then drives the MIP level.
TEST(TextureSample, HitContextCarriesTheFootprint) {
    ClosestHit hit;
    hit.position[0] = 1.0f;
    hit.uv[0] = 0.3f;
    hit.uv[1] = 0.6f;
    hit.has_uv = 1;
    hit.du[0] = 0.5f;  // du/dx after the projection
    hit.du[1] = 0.25f;
    hit.dv[0] = 0.125f;
    hit.dv[1] = 0.0625f;
    hit.footprint_xy[2] = 3.0f;
    hit.global_primitive_id = 7;
    hit.back_face = 1;
    const ShadingContext plain = make_hit_context(hit, 2, 550.0f);
    EXPECT_EQ(plain.dudx, 0.0f);
    EXPECT_EQ(plain.footprint_xy[2], 0.0f);
    EXPECT_EQ(plain.position.x, 1.0f);
    EXPECT_EQ(plain.global_primitive_id, 7);
    EXPECT_EQ(plain.band, 2);
    EXPECT_EQ(plain.band_wavelength_nm, 550.0f);
    EXPECT_EQ(plain.back_face, 1);
    hit.footprint_valid = 1;
    const ShadingContext c = make_hit_context(hit, 0, 0.0f);
    EXPECT_EQ(c.dudx, 0.5f);
    EXPECT_EQ(c.dvdx, 0.25f);
    EXPECT_EQ(c.dudy, 0.125f);
    EXPECT_EQ(c.dvdy, 0.0625f);
    EXPECT_EQ(c.footprint_xy[2], 3.0f);

    MaterialFixture s;
    std::vector<float> values(16, 1.0f);
    values.insert(values.end(), 4, 2.0f);
    values.push_back(4.0f);
    TextureInput t = texture(4, 4, values, 2);
    t.sampling.mip_level_count = 3;
    const std::uint32_t mip = s.textures.add_texture(t);
    EXPECT_EQ(fetch(s, mip, plain).value, 1.0f);  // no footprint: level 0
    // Footprint (4 x 0.5, 4 x 0.25) is sqrt(5) texels long: lambda = log2
    // sqrt(5), between level 1 (2) and level 2 (4).
    const float lambda = std::log2(std::sqrt(5.0f));
    EXPECT_NEAR(fetch(s, mip, c).value, 2.0f + (lambda - 1.0f) * 2.0f, 1e-5f);
}

// The RGB2Spec model table is only read for colours; grays take the exact
// closed form, so a table of zeros serves these tests.
RgbTextureInput gray_texture(float g, bool decode, float outside) {
    RgbTextureInput t;
    t.width = 1;
    t.height = 1;
    t.rgb_values = {g, g, g};
    t.decode_srgb = decode;
    t.model_scale = {0.0f, 1.0f};
    t.model_data.assign(9 * 8, 0.0f);
    t.sampling.outside_spectral_value = outside;
    return t;
}

TEST(TextureSpectralValue, Rgb2Spec) {
    struct Case {
        std::string name;
        float gray;
        bool decode;
        float outside;
        float wavelength;
        float value;  // NaN: no value
    };
    const std::vector<Case> cases = {
        {"gray 0.5 at 550 nm", 0.5f, false, 0.25f, 550.0f, 0.5f},
        {"sRGB 0.5 decodes to 0.214", 0.5f, true, 0.25f, 550.0f, 0.21404114f},
        {"below 360 nm", 0.5f, false, 0.25f, 350.0f, 0.25f},
        {"above 830 nm", 0.5f, false, 0.25f, 900.0f, 0.25f},
        {"at 830 nm", 0.5f, false, 0.25f, 830.0f, 0.5f},
        {"no outside value", 0.5f, false, -1.0f, 350.0f, NAN},
        {"band without wavelength", 0.5f, false, 0.25f, 0.0f, NAN},
    };
    for (const Case& c : cases) {
        MaterialFixture s;
        s.params = {0.9f};
        s.band_wavelengths = {c.wavelength};
        const std::int32_t m = s.add(14, 0, {}, 0, "surface.lambertian");
        const std::uint32_t tex = s.textures.add_rgb2spec_texture(gray_texture(c.gray, c.decode, c.outside));
        // The explicit fallback must not stand in for a missing wavelength
        // or outside value.
        s.textures.bind_material_texture(m, 1, static_cast<std::int32_t>(tex), 2, 0.75f);
        s.compile();
        ShadingContext ctx = at_uv(0.5f, 0.5f);
        ctx.band_wavelength_nm = c.wavelength;
        const std::int32_t slot =
            s.compiled.surface_closures[static_cast<size_t>(s.material(m).closure_index)].slots[0];
        const PropertyValue v = resolve_spectral_property(s.view(), slot, ctx, 1);
        if (std::isnan(c.value)) {
            EXPECT_FALSE(v.valid) << c.name;
        } else {
            ASSERT_TRUE(v.valid) << c.name;
            EXPECT_NEAR(v.value, c.value, 1e-6f) << c.name;
        }
    }
}

TEST(TextureSpectralValue, TabulatedChannels) {
    MaterialFixture s;
    s.params = {0.9f, 0.9f};
    const std::int32_t three = s.add(14, 0, {}, 0, "surface.lambertian");
    const std::int32_t single = s.add(14, 0, {}, 0, "surface.lambertian");
    const std::int32_t anyband = s.add(14, 0, {}, 0, "surface.lambertian");
    TextureInput t3 = texture(1, 1, {0.1f, 0.3f, 0.7f}, 0, 3);
    t3.wavelengths = {500.0f, 600.0f, 700.0f};
    t3.sampling.outside_spectral_value = 0.05f;
    TextureInput t1 = texture(1, 1, {0.4f});
    t1.wavelengths = {550.0f};
    t1.sampling.outside_spectral_value = 0.06f;
    TextureInput t0 = texture(1, 1, {0.45f});
    s.textures.bind_material_texture(three, 1, static_cast<std::int32_t>(s.textures.add_texture(t3)), 0, 0.0f);
    s.textures.bind_material_texture(single, 1, static_cast<std::int32_t>(s.textures.add_texture(t1)), 0, 0.0f);
    s.textures.bind_material_texture(anyband, 1, static_cast<std::int32_t>(s.textures.add_texture(t0)), 0, 0.0f);
    s.compile();
    struct Case {
        std::int32_t material;
        float wavelength;
        float value;  // NaN: no value
    };
    const Case cases[] = {
        {three, 500.0f, 0.1f},     {three, 550.0f, 0.2f},   {three, 600.0f, 0.3f},  {three, 650.0f, 0.5f},
        {three, 700.0f, 0.7f},     {three, 450.0f, 0.05f},  {three, 701.0f, 0.05f}, {three, 0.0f, NAN},
        {single, 550.0f, 0.4f},    {single, 560.0f, 0.06f}, {single, 0.0f, NAN},    {anyband, 0.0f, 0.45f},
        {anyband, 1234.0f, 0.45f},
    };
    for (const Case& c : cases) {
        ShadingContext ctx = at_uv(0.5f, 0.5f);
        ctx.band_wavelength_nm = c.wavelength;
        const std::int32_t slot =
            s.compiled.surface_closures[static_cast<size_t>(s.material(c.material).closure_index)].slots[0];
        const PropertyValue v = resolve_spectral_property(s.view(), slot, ctx, 1);
        if (std::isnan(c.value)) {
            EXPECT_FALSE(v.valid) << c.material << " at " << c.wavelength;
        } else {
            ASSERT_TRUE(v.valid) << c.material << " at " << c.wavelength;
            EXPECT_NEAR(v.value, c.value, 1e-6f) << c.material << " at " << c.wavelength;
        }
    }
    // A field asked for another quantity than its own gives nothing.
    const std::int32_t slot =
        s.compiled.surface_closures[static_cast<size_t>(s.material(three).closure_index)].slots[0];
    EXPECT_FALSE(resolve_spectral_property(s.view(), slot, at_uv(0.5f, 0.5f), 2).valid);
}

TEST(TextureBinding, ScalarTemperatureAndQuantity6) {
    MaterialFixture s;
    s.thermal_mode = true;
    s.params = {0.9f};
    const std::int32_t m = s.add(14, 0, {0, 0, 300.0f}, 0, "surface.lambertian");
    TextureInput temps = texture(2, 1, {290.0f, 310.0f});
    temps.sampling.validity = {1, 0};
    s.textures.bind_material_texture(m, 5, static_cast<std::int32_t>(s.textures.add_texture(temps)), 2, 305.0f);
    s.compile();
    const ThermalEvaluation left = evaluate_thermal_material(s.view(), s.material(m), at_uv(0.0f, 0.5f));
    ASSERT_TRUE(left.valid);
    EXPECT_EQ(left.temperature[0], 290.0f);
    EXPECT_EQ(left.temperature[2], 290.0f);
    const ThermalEvaluation right = evaluate_thermal_material(s.view(), s.material(m), at_uv(1.0f, 0.5f));
    ASSERT_TRUE(right.valid);
    EXPECT_EQ(right.temperature[1], 305.0f);  // masked texel: the explicit fallback

    MaterialFixture q;
    q.params = {0.3f};
    const std::int32_t a = q.add(0, 0);
    q.textures.bind_material_texture(a, 6, static_cast<std::int32_t>(q.textures.add_texture(texture(1, 1, {0.125f}))),
                                     2, 0.5f);
    q.compile();
    const PropertyValue v = evaluate_quantity6_field(q.view(), q.material(a), at_uv(0.5f, 0.5f));
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.value, 0.125f);
    MaterialFixture none;
    none.params = {0.3f};
    const std::int32_t b = none.add(0, 0);
    none.compile();
    EXPECT_FALSE(evaluate_quantity6_field(none.view(), none.material(b), at_uv(0.5f, 0.5f)).valid);
}

}  // namespace
}  // namespace orvik
