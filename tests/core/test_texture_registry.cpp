/*
 * Checks how textures enter the registry, how identical ones are found again by content, and how
 * bindings connect them to material properties. A texture is validated, stored in shared value,
 * wavelength and validity tables, and addressed by offsets into them; RGB input is first converted
 * to three spectral coefficients per texel. A binding is checked alone when it is made, and
 * against the materials only when the material tables are compiled. Then it adds rows to the field
 * table and points a closure slot at them. Many tests start from a valid input and change one
 * thing, so the expected message belongs to that change.
 */
#include "core/device/rgb_spectrum_model.h"
#include "core/material_compile.h"
#include "core/texture_content_hash.h"
#include "core/texture_mip.h"
#include "core/texture_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace orvik;

// Runs f and returns the std::invalid_argument message, or "" when it did
// not throw.
std::string invalid_argument_of(const std::function<void()>& f) {
    // Only std::invalid_argument is caught. Any other exception escapes and fails the test, so a
    // wrong exception type isn't mistaken for a wrong message.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(PackedMipTexelCount, LevelsAndLimits) {
    // Halving rounds up: 5 x 3 goes to 3 x 2, 2 x 1 and 1 x 1, which gives 15 + 6 + 2 + 1 texels
    // in 4 levels. The pyramid is complete at 1 x 1, and asking for one more level is refused.
    const struct {
        int w, h, levels;
        std::uint64_t texels;  // 0: refused with `error`
        const char* error;
    } cases[] = {
        {4, 4, 3, 16 + 4 + 1, nullptr},
        {5, 3, 4, 15 + 6 + 2 + 1, nullptr},
        {1, 1, 1, 1, nullptr},
        {7, 1, 4, 7 + 4 + 2 + 1, nullptr},  // one axis stays at 1 while the other halves
        {4, 4, 4, 0, "texture MIP level count exceeds the complete pyramid"},
        {1, 1, 2, 0, "texture MIP level count exceeds the complete pyramid"},
        {0, 4, 1, 0, "texture dimensions and MIP level count must be positive"},
        {4, -1, 1, 0, "texture dimensions and MIP level count must be positive"},
        {4, 4, 0, 0, "texture dimensions and MIP level count must be positive"},
    };
    for (const auto& c : cases) {
        // A null error marks an accepted size, so the texel count is compared only in the other
        // branch.
        if (c.error) {
            EXPECT_EQ(invalid_argument_of([&] { packed_mip_texel_count(c.w, c.h, c.levels); }), c.error)
                << c.w << "x" << c.h << "/" << c.levels;
        } else {
            EXPECT_EQ(packed_mip_texel_count(c.w, c.h, c.levels), c.texels) << c.w << "x" << c.h << "/" << c.levels;
        }
    }
    // The largest texture: no overflow and no wrap of the halving.
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    // The first level has nearly 2^62 texels and the second, 2^30 on a side, adds 2^60; the sum
    // fits in 64 bits. Rounding up as (n + 1) / 2 in 32 bits would overflow at this size.
    EXPECT_GT(packed_mip_texel_count(big, big, 2), static_cast<std::uint64_t>(big) * big);
}

// A valid 2 x 2, 1-level, 3-channel spectral texture; cases change one thing.
TextureInput spectral_texture() {
    TextureInput t;
    t.width = 2;
    t.height = 2;
    t.channels = 3;
    // 2 * 2 texels * 3 channels make 12 values. The three wavelengths below match the channels.
    t.values = std::vector<float>(12, 0.25f);
    t.wavelengths = {450, 550, 650};
    t.sampling.outside_spectral_value = 0.0f;
    return t;
}

TEST(TextureRegistry, AddTextureChecks) {
    // The counts follow from the base texture. A second level adds one texel, so (4 + 1) * 3 = 15
    // values are needed. The validity mask counts texels, not values, so it needs 4 entries and
    // not 12. The wavelength cases cover the edges of a strictly increasing positive list: equal
    // neighbours, zero and NaN are refused.
    const struct {
        const char* name;
        std::function<void(TextureInput&)> change;
        const char* error;  // "" accepted
    } cases[] = {
        {"valid", [](TextureInput&) {}, ""},
        {"two of three wavelengths", [](TextureInput& t) { t.wavelengths = {450, 550}; },
         "spectral texture wavelengths must match channel count"},
        {"scalar without wavelength",
         [](TextureInput& t) { t.channels = 1, t.values.resize(4), t.wavelengths.clear(); }, ""},
        {"scalar with one wavelength",
         [](TextureInput& t) { t.channels = 1, t.values.resize(4), t.wavelengths = {500}; }, ""},
        {"scalar with two wavelengths",
         [](TextureInput& t) { t.channels = 1, t.values.resize(4), t.wavelengths = {500, 600}; },
         "scalar texture accepts at most one wavelength"},
        {"mip levels beyond the pyramid", [](TextureInput& t) { t.sampling.mip_level_count = 3; },
         "texture MIP level count exceeds the complete pyramid"},
        {"two levels need 15 values", [](TextureInput& t) { t.sampling.mip_level_count = 2; },
         "texture values must match all packed MIP levels and channels"},
        {"two levels with 15 values", [](TextureInput& t) { t.sampling.mip_level_count = 2, t.values.resize(15); }, ""},
        {"zero channels", [](TextureInput& t) { t.channels = 0, t.values.clear(); },
         "texture values must match all packed MIP levels and channels"},
        {"one value short", [](TextureInput& t) { t.values.pop_back(); },
         "texture values must match all packed MIP levels and channels"},
        {"validity of 3 texels", [](TextureInput& t) { t.sampling.validity = {1, 1, 1}; },
         "texture validity must contain one entry per packed MIP texel"},
        {"validity entry 2", [](TextureInput& t) { t.sampling.validity = {1, 0, 2, 1}; },
         "texture validity entries must be zero or one"},
        {"decreasing wavelengths", [](TextureInput& t) { t.wavelengths = {450, 440, 650}; },
         "texture wavelengths must be positive and increasing"},
        {"repeated wavelength", [](TextureInput& t) { t.wavelengths = {450, 450, 650}; },
         "texture wavelengths must be positive and increasing"},
        {"zero wavelength", [](TextureInput& t) { t.wavelengths = {0, 450, 650}; },
         "texture wavelengths must be positive and increasing"},
        {"NaN wavelength", [](TextureInput& t) { t.wavelengths = {450, NAN, 650}; },
         "texture wavelengths must be positive and increasing"},
        {"outside value -1 means none", [](TextureInput& t) { t.sampling.outside_spectral_value = -1.0f; }, ""},
        {"outside value 1", [](TextureInput& t) { t.sampling.outside_spectral_value = 1.0f; }, ""},
        {"outside value 1.5", [](TextureInput& t) { t.sampling.outside_spectral_value = 1.5f; },
         "texture outside-spectral fallback must lie in [0, 1]"},
        {"outside value NaN", [](TextureInput& t) { t.sampling.outside_spectral_value = NAN; },
         "texture outside-spectral fallback must lie in [0, 1]"},
        {"mapping 64", [](TextureInput& t) { t.sampling.mapping = 64; },
         "texture mapping must be 0 (mesh texture coordinates) or 1 (world x, y): mapping = 64"},
        {"filter 3", [](TextureInput& t) { t.sampling.filter = 3; },
         "texture filter must be 0 (nearest), 1 (bilinear) or 2 (bilinear with MIP levels): filter = 3"},
        {"wrap -1", [](TextureInput& t) { t.sampling.wrap = -1; },
         "texture wrap must be 0 (clamp) or 1 (repeat): wrap = -1"},
        {"world-XY with repeat",
         [](TextureInput& t) { t.sampling.mapping = kTextureMappingWorldXy, t.sampling.wrap = kTextureWrapRepeat; },
         "world-XY textures currently require clamp sampling"},
        {"world-XY with infinite map",
         [](TextureInput& t) {
             // The coefficients are checked only under this mapping. The next case puts the same
             // infinity in the same place under mesh coordinates and is accepted.
             t.sampling.mapping = kTextureMappingWorldXy;
             t.sampling.world_to_texel[4] = INFINITY;
         },
         "world-to-texel coefficients must be finite"},
        {"UV mapping ignores the map", [](TextureInput& t) { t.sampling.world_to_texel[4] = INFINITY; }, ""},
        {"RGB2Spec with wavelengths", [](TextureInput& t) { t.encoding = kTextureEncodingRgb2Spec; },
         "RGB2Spec texture must contain three coefficient channels"},
        {"RGB2Spec with coefficients only",
         [](TextureInput& t) { t.encoding = kTextureEncodingRgb2Spec, t.wavelengths.clear(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextureRegistry registry;
        TextureInput t = spectral_texture();
        c.change(t);
        // A refused call throws before the inner comparison runs, so its message is all that comes
        // back. An accepted one must return index 0, because each case has its own registry.
        const std::string error = invalid_argument_of([&] { EXPECT_EQ(registry.add_texture(t), 0u); });
        EXPECT_EQ(error, c.error);
        const std::size_t stored = error.empty() ? 1 : 0;
        EXPECT_EQ(registry.size(), stored);
        // A refused texture must leave no values behind. Otherwise later offsets would be shifted
        // by data that no resource describes.
        EXPECT_EQ(registry.values().size(), stored * t.values.size());
    }
}

TEST(TextureRegistry, StoresOffsetsOfEachTable) {
    TextureRegistry registry;
    TextureInput scalar = spectral_texture();
    scalar.channels = 1;
    // One channel on 2 x 2 texels takes 4 values, so the next texture's values start at offset 4.
    scalar.values = {0.1f, 0.2f, 0.3f, 0.4f};
    scalar.wavelengths.clear();
    EXPECT_EQ(registry.add_texture(scalar), 0u);
    TextureInput masked = spectral_texture();
    masked.sampling.validity = {1, 0, 1, 1};
    EXPECT_EQ(registry.add_texture(masked), 1u);
    const TextureResource& a = registry.resources()[0];
    const TextureResource& b = registry.resources()[1];
    EXPECT_EQ(a.values_offset, 0);
    // -1 marks a table this texture doesn't use. Offset 0 can't serve for that, since the second
    // texture really does start at 0 in both the wavelength and the validity table.
    EXPECT_EQ(a.wavelengths_offset, -1);
    EXPECT_EQ(a.validity_offset, -1);
    EXPECT_EQ(b.values_offset, 4);
    // Each table keeps its own position: the scalar texture added no wavelengths, so these start
    // at 0 although the values start at 4.
    EXPECT_EQ(b.wavelengths_offset, 0);
    EXPECT_EQ(b.wavelength_count, 3);
    EXPECT_EQ(b.validity_offset, 0);
    EXPECT_EQ(registry.validity(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
    EXPECT_EQ(registry.content_hashes().size(), 2u);
}

TEST(TextureRegistry, IdenticalTexturesAreStoredOnce) {
    TextureRegistry registry;
    const TextureInput base = spectral_texture();
    ASSERT_EQ(registry.add_texture(base), 0u);
    // The second call returns the first index and appends nothing: the value table stays at 12
    // entries.
    EXPECT_EQ(registry.add_texture(base), 0u);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.values().size(), 12u);

    TextureInput negative_zero = base;
    // Texel value 5 is +0 in this texture and -0 in the next. Their bit patterns differ though
    // they compare equal, so the content hash has to treat both zeros alike for the second one to
    // be found.
    negative_zero.values[5] = 0.0f;
    TextureInput positive_zero = base;
    positive_zero.values[5] = -0.0f;
    const std::uint32_t zero_index = registry.add_texture(negative_zero);
    EXPECT_EQ(registry.add_texture(positive_zero), zero_index) << "+0 and -0 texels are equal";

    // Each variant differs from the base in a single property. A mask of all ones is a different
    // texture from one without a mask, and the world map counts as content even where the mapping
    // doesn't use it.
    const struct {
        const char* name;
        std::function<void(TextureInput&)> change;
    } variants[] = {
        {"one texel", [](TextureInput& t) { t.values[7] = 0.5f; }},
        {"one wavelength", [](TextureInput& t) { t.wavelengths[2] = 651; }},
        {"filter", [](TextureInput& t) { t.sampling.filter = kTextureFilterBilinear; }},
        {"outside value", [](TextureInput& t) { t.sampling.outside_spectral_value = -1; }},
        {"world_to_texel", [](TextureInput& t) { t.sampling.world_to_texel[2] = 0.5f; }},
        {"all-valid mask versus none", [](TextureInput& t) { t.sampling.validity = {1, 1, 1, 1}; }},
        {"one validity byte", [](TextureInput& t) { t.sampling.validity = {1, 1, 0, 1}; }},
    };
    // The registry holds 2 textures at this point, the base and the one with a zero texel. The
    // seven variants take indices 2 to 8, so the final size is 9.
    std::size_t expected = registry.size();
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        TextureInput t = base;
        v.change(t);
        const std::uint32_t index = registry.add_texture(t);
        EXPECT_EQ(index, expected) << "a changed texture is new";
        // Adding the same variant again shows that it was stored with its own hash, and not merely
        // taken for new every time.
        EXPECT_EQ(registry.add_texture(t), index) << "and is found again";
        ++expected;
    }
    EXPECT_EQ(registry.size(), expected);
}

TEST(TextureContentHash, Elements) {
    // FNV-1a-64 over the four little-endian bytes, written out byte by byte.
    auto reference = [](std::uint32_t v) {
        std::uint64_t h = 0xCBF29CE484222325ull;
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        // Each byte is mixed in by XOR before the multiplication; the other way round would be
        // FNV-1 and give different hashes.
        for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
        return h;
    };
    EXPECT_EQ(hash_int32_bits(0x01020304u), reference(0x01020304u));
    // The same four bytes in reverse order must hash differently, which a plain sum or XOR of the
    // bytes would not achieve.
    EXPECT_NE(hash_int32_bits(0x01020304u), hash_int32_bits(0x04030201u));
    // -0.0f has the bits 0x80000000, so its sign has to be dropped before hashing. This is what
    // makes the two zero textures above equal.
    EXPECT_EQ(hash_float_bits(-0.0f), hash_float_bits(0.0f));
    EXPECT_EQ(hash_float_bits(1.0f), reference(0x3F800000u));
    // With seed 0 both shifted terms vanish, which leaves the value plus the constant.
    EXPECT_EQ(hash_combine(0, 5), 5 + 0x9E3779B9ull);
    // Wrapping arithmetic and the logical right shift of a high seed.
    const std::uint64_t seed = 0xFFFFFFFFFFFFFFFFull;
    EXPECT_EQ(hash_combine(seed, 1), seed ^ (1 + 0x9E3779B9ull + (seed << 6) + (seed >> 2)));
}

TEST(TextureContentHash, FoldsTheFieldsInTheirFixedOrder) {
    // The GPU backends and stored digests depend on this order; fold it by
    // hand from the element hashes.
    TextureResource r;
    // Two levels of a 2 x 1 texture have 2 + 1 = 3 texels, hence three values and three validity
    // bytes below.
    r.width = 2;
    r.height = 1;
    r.channels = 1;
    r.mip_level_count = 2;
    r.mapping = 1;
    r.filter = 2;
    r.wrap = 0;
    r.encoding = 0;
    r.outside_spectral_value = -1.0f;
    r.world_to_texel[2] = 3.0f;
    r.values_offset = 77;  // offsets are not content
    const std::vector<float> values = {0.1f, 0.2f, 0.3f};
    const std::vector<float> wavelengths = {500.0f};
    const std::vector<std::uint8_t> validity = {1, 0, 1};
    std::uint64_t seed = 0;
    // The numbers are width, height, channels, level count, mapping, filter, wrap and encoding, in
    // that order. Each step feeds on the seed before it, so swapping two unequal entries changes
    // the result.
    for (std::int32_t v : {2, 1, 1, 2, 1, 2, 0, 0})
        seed = hash_combine(seed, hash_int32_bits(static_cast<std::uint32_t>(v)));
    seed = hash_combine(seed, hash_float_bits(-1.0f));
    for (float v : values) seed = hash_combine(seed, hash_float_bits(v));
    seed = hash_combine(seed, hash_float_bits(500.0f));
    // A validity entry is hashed as a single byte, one XOR and one multiplication, and not widened
    // to the four bytes that hash_int32_bits() uses.
    for (std::uint8_t b : validity) seed = hash_combine(seed, (0xCBF29CE484222325ull ^ b) * 0x100000001B3ull);
    // The map comes last, after the data, and all its coefficients are folded, including the ones
    // left at their defaults.
    for (float c : r.world_to_texel) seed = hash_combine(seed, hash_float_bits(c));
    EXPECT_EQ(texture_content_hash(r, values, wavelengths, validity), seed);
}

// A 3 x 3 x 3 RGB2Spec model whose coefficients are linear in the grid
// coordinates, so the trilinear blend must reproduce the linear function.
struct LinearModel {
    // The first index of the grid steps through these values, not through whole numbers, so the
    // lookup has to find its place in the scale before it can blend.
    std::vector<float> scale = {0.0f, 0.5f, 1.0f};
    std::vector<float> data;
    // The weights differ for each axis, so exchanging two axes changes the result. The
    // largest-component index i adds 100 and the coefficient index j adds 1000, which makes a
    // wrong table or a wrong coefficient obvious.
    static float value(int i, float z, float y, float x, int j) {
        return 100.0f * i + 10.0f * z + 2.0f * y + x + 1000.0f * j;
    }
    LinearModel() {
        const int res = 3;
        // 3 tables * 27 grid points * 3 coefficients make 243 floats, written here as 9 * 27.
        data.resize(9 * res * res * res);
        // The coefficient index j runs fastest, followed by x, y, z and the table i. The entry for
        // i = 1 with everything else 0 is therefore at 81, one whole table of 27 * 3 values
        // further on.
        for (int i = 0; i < 3; ++i)
            for (int zi = 0; zi < res; ++zi)
                for (int yi = 0; yi < res; ++yi)
                    for (int xi = 0; xi < res; ++xi)
                        for (int j = 0; j < 3; ++j)
                            data[((((i * res + zi) * res + yi) * res) + xi) * 3 + j] =
                                value(i, scale[zi], static_cast<float>(yi), static_cast<float>(xi), j);
    }
};

RgbTextureInput rgb_texture(std::vector<float> rgb, bool decode = false) {
    // The model is built once and copied into each input, so the cases in Checks can shorten or
    // replace their copy without affecting other tests.
    static const LinearModel model;
    RgbTextureInput t;
    // The width has to be taken before rgb is moved from below, since a moved-from vector no
    // longer has a known size. Six values give a texture of 2 x 1.
    t.width = static_cast<std::int32_t>(rgb.size() / 3);
    t.height = 1;
    t.rgb_values = std::move(rgb);
    t.decode_srgb = decode;
    t.model_scale = model.scale;
    t.model_data = model.data;
    return t;
}

std::vector<float> coefficients_of(const RgbTextureInput& input) {
    TextureRegistry registry;
    const std::uint32_t index = registry.add_rgb2spec_texture(input);
    const TextureResource& r = registry.resources()[index];
    // A function that returns a value can't use ASSERT, so these are EXPECT checks and the copy
    // below is made even if one fails.
    EXPECT_EQ(r.encoding, kTextureEncodingRgb2Spec);
    EXPECT_EQ(r.channels, 3);
    EXPECT_EQ(r.wavelengths_offset, -1);
    // The registry is local, so the coefficients are copied out before it goes away. 3 * width
    // covers them all because the helper's textures are one row high with a single level.
    return {registry.values().begin() + r.values_offset, registry.values().begin() + r.values_offset + 3 * r.width};
}

TEST(Rgb2SpecTexture, GrayTexels) {
    // Grays don't go through the model table, whose second coefficient would be above 1000 here;
    // the first two coefficients are zero and only the third is set. Its formula (g - 0.5) /
    // sqrt(g * (1 - g)) is 0 at 0.5 and grows without limit towards black and white, so these two
    // end at -8192 and 8192.
    EXPECT_EQ(coefficients_of(rgb_texture({0.5f, 0.5f, 0.5f, 1, 1, 1, 0, 0, 0})),
              (std::vector<float>{0, 0, 0, 0, 0, 8192, 0, 0, -8192}));
    // sRGB 0.5 decodes to about 0.214 (IEC 61966-2-1); the tolerance is float rounding.
    const std::vector<float> c = coefficients_of(rgb_texture({0.5f, 0.5f, 0.5f}, true));
    const float g = srgb_to_linear(0.5f);
    EXPECT_NEAR(g, 0.21404f, 1e-5f);
    // For g of about 0.214 this is -0.286 / 0.410, or about -0.697. Without the decoding step g
    // would be 0.5 and the coefficient 0.
    EXPECT_FLOAT_EQ(c[2], (g - 0.5f) / std::sqrt(g * (1 - g)));
    // A gray's coefficients describe that gray at every wavelength.
    for (float gray : {0.05f, 0.3f, 0.5f, 0.9f}) {
        const std::vector<float> k = coefficients_of(rgb_texture({gray, gray, gray}));
        // With the first two coefficients at zero the wavelength has no influence, so testing at
        // 550 is enough.
        EXPECT_NEAR(rgb2spec_reflectance(k.data(), 550.0f), gray, 1e-6f) << gray;
    }
}

TEST(Rgb2SpecTexture, TrilinearLookupPicksTheLargestComponent) {
    const struct {
        float r, g, b;
        int largest;
    } cases[] = {
        {0.2f, 0.6f, 0.6f, 2},  // a tie goes to the later component
        {0.6f, 0.6f, 0.2f, 1}, {0.7f, 0.1f, 0.3f, 0}, {0.1f, 0.9f, 0.4f, 1}, {0.3f, 0.0f, 0.35f, 2},
    };
    for (const auto& c : cases) {
        const float rgb[3] = {c.r, c.g, c.b};
        const float z = rgb[c.largest];
        // Scales the other two components from the range 0 to z onto the grid range 0 to 2. For
        // (0.7, 0.1, 0.3) the largest is component 0, so z = 0.7, x = 0.1 * 2 / 0.7 = 0.286 and y
        // = 0.857. The first coefficient is then 10 * 0.7 + 2 * 0.857 + 0.286 = 9.
        const float s = 2.0f / z;  // (res - 1) / z
        // x and y are the components that follow the largest one in cyclic order: with blue
        // largest, x is red and y is green.
        const float x = rgb[(c.largest + 1) % 3] * s;
        const float y = rgb[(c.largest + 2) % 3] * s;
        const std::vector<float> k = coefficients_of(rgb_texture({c.r, c.g, c.b}));
        for (int j = 0; j < 3; ++j) {
            // Tolerance: float rounding of values up to about 2300.
            EXPECT_NEAR(k[j], LinearModel::value(c.largest, z, y, x, j), 2e-3f) << c.r << "," << c.g << "," << c.b;
        }
    }
}

TEST(Rgb2SpecTexture, Checks) {
    const LinearModel model;
    // Each case alters a valid 2 x 1 texture of 6 values; a second level would need one more
    // texel, 9 values in all. The single-entry scale comes with 9 data values, which is the
    // matching size for a 1 x 1 x 1 grid, so it is refused for the grid itself: there is no
    // interval to blend over.
    const struct {
        const char* name;
        std::function<void(RgbTextureInput&)> change;
        const char* error;
    } cases[] = {
        {"two values short", [](RgbTextureInput& t) { t.rgb_values.resize(4); },
         "RGB texture values must match all packed MIP levels * 3"},
        {"no second level values", [](RgbTextureInput& t) { t.sampling.mip_level_count = 2; },
         "RGB texture values must match all packed MIP levels * 3"},
        {"one scale entry", [](RgbTextureInput& t) { t.model_scale = {0}, t.model_data.resize(9); },
         "RGB2Spec model scale/data dimensions are invalid"},
        {"data short", [](RgbTextureInput& t) { t.model_data.pop_back(); },
         "RGB2Spec model scale/data dimensions are invalid"},
        {"scale not increasing", [](RgbTextureInput& t) { t.model_scale = {0, 0.5f, 0.5f}; },
         "RGB2Spec model scale must be finite and increasing"},
        {"scale not finite", [](RgbTextureInput& t) { t.model_scale = {0, 0.5f, INFINITY}; },
         "RGB2Spec model scale must be finite and increasing"},
        {"sample above 1", [](RgbTextureInput& t) { t.rgb_values[4] = 1.01f; },
         "RGB texture samples must lie in [0, 1]"},
        {"negative sample", [](RgbTextureInput& t) { t.rgb_values[0] = -0.01f; },
         "RGB texture samples must lie in [0, 1]"},
        {"NaN sample", [](RgbTextureInput& t) { t.rgb_values[0] = NAN; }, "RGB texture samples must lie in [0, 1]"},
        {"settings go through the texture checks", [](RgbTextureInput& t) { t.sampling.outside_spectral_value = 2; },
         "texture outside-spectral fallback must lie in [0, 1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RgbTextureInput t = rgb_texture({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
        c.change(t);
        TextureRegistry registry;
        EXPECT_EQ(invalid_argument_of([&] { registry.add_rgb2spec_texture(t); }), c.error);
        // A refusal at any stage, in the RGB checks or later in the ordinary texture checks, must
        // leave the registry empty.
        EXPECT_EQ(registry.size(), 0u);
    }
}

// A registry with one 1-channel texture and three materials.
struct BindingFixture : ::testing::Test {
    TextureRegistry registry;
    // googletest calls this before each test of the fixture, so each one starts with the texture
    // at index 0 and no bindings. Resource 0 is then the only valid one.
    void SetUp() override {
        TextureInput t;
        t.width = 1;
        t.height = 1;
        t.channels = 1;
        t.values = {0.5f};
        registry.add_texture(t);
    }
};

TEST_F(BindingFixture, BindChecks) {
    const struct {
        // Kind 0 means no fallback, kind 1 takes the material's own constant and kind 2 takes the
        // explicit value, the only kind for which the value is checked.
        int material, quantity, resource, kind;
        float value;
        const char* error;
    } cases[] = {
        {0, 1, 0, 0, 0.0f, ""},
        {0, 7, 0, 0, 0.0f, "texture binding quantity is not a Property parameter"},
        {0, 14, 0, 0, 0.0f, "texture binding quantity is not a Property parameter"},  // water is not bindable
        {0, 0, 0, 0, 0.0f, "texture binding quantity is not a Property parameter"},
        {-1, 1, 0, 0, 0.0f, "texture binding references an invalid material or resource"},
        {0, 1, 1, 0, 0.0f, "texture binding references an invalid material or resource"},
        {0, 1, -1, 0, 0.0f, "texture binding references an invalid material or resource"},
        {0, 99, 1, 0, 0.0f, "texture binding references an invalid material or resource"},  // checked first
        {0, 12, 0, 2, 1.0f, "spectral texture fallback must lie in [0, 1]"},
        {0, 12, 0, 2, -0.99f, ""},
        {0, 11, 0, 2, 1.5f, ""},
        {0, 11, 0, 2, 2.01f, "spectral texture fallback must lie in [0, 1]"},
        {0, 1, 0, 2, 1.0f, ""},
        {0, 6, 0, 2, -0.1f, "spectral texture fallback must lie in [0, 1]"},
        {0, 5, 0, 2, 0.0f, "temperature texture fallback must be positive"},
        {0, 5, 0, 2, 350.0f, ""},
        {0, 5, 0, 2, NAN, "explicit texture fallback must be finite"},
        {0, 1, 0, 2, INFINITY, "explicit texture fallback must be finite"},
        {0, 1, 0, 3, 0.0f, "texture fallback kind is invalid"},
        {0, 1, 0, -1, 0.0f, "texture fallback kind is invalid"},
        {0, 1, 0, 1, 5.0f, ""},   // a component default ignores the value
        {7, 13, 0, 0, 0.0f, ""},  // the material's upper bound waits for the compile
    };
    for (const auto& c : cases) {
        // Each case binds into a copy of the fixture's registry, so an accepted binding doesn't
        // carry over and the count afterwards is 1 or 0.
        TextureRegistry r = registry;
        EXPECT_EQ(
            invalid_argument_of([&] { r.bind_material_texture(c.material, c.quantity, c.resource, c.kind, c.value); }),
            c.error)
            << c.material << " " << c.quantity << " " << c.resource << " " << c.kind << " " << c.value;
        EXPECT_EQ(r.bindings().size(), std::string(c.error).empty() ? 1u : 0u);
    }
}

TEST_F(BindingFixture, RebindingReplacesInPlace) {
    registry.bind_material_texture(0, 1, 0, 0, 0.0f);
    registry.bind_material_texture(0, 2, 0, 0, 0.0f);
    // A binding is identified by material and quantity together. This call repeats the first pair,
    // so it overwrites entry 0 and leaves the entry for quantity 2 behind it. Position matters,
    // because compiling adds field rows in binding order.
    registry.bind_material_texture(0, 1, 0, 2, 0.25f);
    ASSERT_EQ(registry.bindings().size(), 2u);
    EXPECT_EQ(registry.bindings()[0].quantity, 1);
    EXPECT_EQ(registry.bindings()[0].fallback_kind, 2);
    EXPECT_EQ(registry.bindings()[0].fallback_value, 0.25f);
}

std::vector<SceneMaterial> three_materials() {
    std::vector<SceneMaterial> m(3);
    m[0].type = kMaterialDiffuseTransmitter;
    m[1].type = kMaterialRpv;
    m[2].type = kMaterialLambertian;
    // Three different temperatures, so that the thermal test can tell when one texture has
    // replaced them all.
    m[2].params[2] = 300.0f;
    m[2].params[3] = 290.0f;
    m[2].params[4] = 310.0f;
    return m;
}

CompiledMaterialTables compile(const TextureRegistry& registry, bool thermal = false) {
    // The registry is read only, so one registry can be compiled repeatedly, and a failed compile
    // leaves its bindings as they were.
    return compile_material_tables(three_materials(), std::vector<std::int32_t>{0, 0, 0}, registry, 2, thermal);
}

TEST_F(BindingFixture, ResolveComponentDefaultAndExplicitFallbacks) {
    registry.bind_material_texture(0, 3, 0, 1, 0.0f);   // transmittance, default = the material's own field
    registry.bind_material_texture(1, 11, 0, 2, 1.5f);  // RPV k, explicit
    registry.bind_material_texture(1, 6, 0, 0, 0.0f);   // radiation-field extra, no fallback
    const CompiledMaterialTables t = compile(registry);
    // 3 + 4 + 3 material fields, then: texture q3, explicit constant q11,
    // texture q11, texture q6.
    constexpr std::size_t kMaterialFields = 10;
    // Three bindings add four rows, because an explicit fallback needs a constant row of its own
    // placed before its texture row: 10 is the first texture, 11 the constant 1.5, 12 its texture
    // and 13 the last texture.
    ASSERT_EQ(t.fields.size(), kMaterialFields + 4u);
    const PropertyField& tex3 = t.fields[kMaterialFields];
    EXPECT_EQ(tex3.source, kFieldSourceTexture);
    EXPECT_EQ(tex3.quantity, 3u);
    EXPECT_EQ(tex3.offset, 0);
    EXPECT_EQ(tex3.count, 1u);
    // Row 2 is kept when the texture takes over its slot. The closure now points at row 10, and
    // row 10 points back at the constant as its fallback.
    EXPECT_EQ(tex3.fallback_field, 2) << "the transmittance field it replaces";
    EXPECT_EQ(t.surface_closures[0].slots[surface_slot::kTransmittance], 10);

    const PropertyField& constant = t.fields[kMaterialFields + 1];
    EXPECT_EQ(constant.source, kFieldSourceConstant);
    // The constant is stored in the row itself, so there is no offset into a value table.
    EXPECT_EQ(constant.offset, -1);
    EXPECT_EQ(constant.constant, 1.5f);
    EXPECT_EQ(constant.value_type, kFieldValueSpectral);
    EXPECT_EQ(t.fields[kMaterialFields + 2].fallback_field, 11);
    EXPECT_EQ(t.surface_closures[1].slots[surface_slot::kRpvFirst + 1], 12);

    // -1 because the binding was made without a fallback; the slot still gets its texture row.
    EXPECT_EQ(t.fields[kMaterialFields + 3].fallback_field, -1);
    EXPECT_EQ(t.surface_closures[1].slots[surface_slot::kRadiationFieldExtra], 13);
}

TEST_F(BindingFixture, TemperatureTextureFillsAllThreeSlots) {
    registry.bind_material_texture(2, 5, 0, 1, 0.0f);
    const CompiledMaterialTables t = compile(registry, true);
    const ThermalClosure& th = t.thermal_closures[2];
    // There is just one binding and its default reuses an existing constant, so the texture row is
    // the last one in the table.
    const std::int32_t texture = static_cast<std::int32_t>(t.fields.size()) - 1;
    EXPECT_EQ(th.temperature_fields[0], texture);
    EXPECT_EQ(th.temperature_fields[1], texture);
    EXPECT_EQ(th.temperature_fields[2], texture);
    // The material had 300, 290 and 310, but all three slots now read the same texture, so the
    // closure no longer counts as having three temperatures.
    EXPECT_EQ(th.three_temperature, 0);
    EXPECT_EQ(t.fields[texture].value_type, kFieldValueScalar);
    EXPECT_EQ(t.fields[texture].fallback_field, 0) << "the first temperature constant";
}

TEST_F(BindingFixture, ResolveErrors) {
    // Each of these bindings is accepted when it is made; whether the material has the property is
    // known only at compile time. A component default needs a constant already in the slot, and
    // that is missing for quantity 6, for optical quantities in thermal mode and for an RPV
    // quantity on another material type. An explicit value brings its own constant, so quantity 6
    // works that way.
    const struct {
        const char* name;
        int material, quantity, kind;
        bool thermal;
        const char* error;
    } cases[] = {
        {"quantity 6 has no component default", 0, 6, 1, false,
         "component-default texture fallback requires an existing constant Property field"},
        {"quantity 6 with an explicit value", 0, 6, 2, false, ""},
        {"no optical field in thermal mode", 0, 1, 1, true,
         "component-default texture fallback requires an existing constant Property field"},
        {"RPV quantity on a diffuse material", 0, 10, 1, false,
         "component-default texture fallback requires an existing constant Property field"},
        {"material 5 of 3", 5, 1, 0, false, "texture binding material is outside the material table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextureRegistry r = registry;
        r.bind_material_texture(c.material, c.quantity, 0, c.kind, 0.5f);
        // The binding call sits outside the checked lambda, so the expected message can come only
        // from the compile.
        EXPECT_EQ(invalid_argument_of([&] { compile(r, c.thermal); }), c.error);
        EXPECT_EQ(r.bindings().size(), 1u) << "the binding list stays";
    }
}

TEST_F(BindingFixture, MaterialWithoutClosureIsOutsideTheTables) {
    registry.bind_material_texture(0, 1, 0, 0, 0.0f);
    std::vector<SceneMaterial> materials(1);  // closure_index -1: never compiled
    std::vector<PropertyField> fields;
    std::vector<SurfaceClosure> surface;
    std::vector<ThermalClosure> thermal;
    // Resolves directly against empty tables. The material index 0 is valid, but its closure index
    // of -1 must be refused before it is used to reach into the closure tables.
    EXPECT_EQ(invalid_argument_of([&] { registry.resolve_bindings(materials, fields, surface, thermal); }),
              "texture binding property is outside the closure tables");
}

}  // namespace
