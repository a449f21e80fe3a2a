// The texture twins against their C++ functions over one texture registry:
// a masked MIP pyramid with repeat wrap, three tabulated channels at listed
// wavelengths, a world-mapped texture with one listed wavelength, RGB2Spec
// coefficients, and texture fields with and without fallbacks, resolved at
// contexts inside, outside and without texture coordinates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/shading/property_resolution.h"
#include "core/shading/texture_sampling.h"
#include "backends/vulkan/scene/material_records.h"
#include "core/texture_registry.h"
#include "tests/backends/vulkan/twins/texture_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

// Quantity ids. Each field row carries one and each case asks for one, so a case can name a field
// that holds the other quantity.
constexpr uint32_t kReflectance = 1;
constexpr uint32_t kTemperature = 5;

// The order of the add_texture calls matters: the field rows and the cases refer to these textures
// by index, 0 to 3. A new texture belongs at the end, and the modulus that picks a case's texture
// has to grow with it.
TextureRegistry make_textures() {
    TextureRegistry registry;
    // 0: 4 x 4, 2 x 2, 1 x 1, MIP-filtered, repeat, two masked texels.
    TextureInput pyramid;
    pyramid.width = 4;
    pyramid.height = 4;
    pyramid.channels = 1;
    // The levels lie one after another, 16 + 4 + 1 = 21 texels: level 0 at 0 to 15, level 1 at 16
    // to 19, level 2 at 20. The modulus makes the ramp restart at texel 17, so level 1 begins
    // 0.81, 0.01.
    for (int i = 0; i < 21; ++i) pyramid.values.push_back(0.05f * static_cast<float>(i % 17) + 0.01f);
    pyramid.sampling.filter = kTextureFilterMipBilinear;
    pyramid.sampling.wrap = kTextureWrapRepeat;
    pyramid.sampling.mip_level_count = 3;
    // The mask has one entry per texel over all levels, and starts all valid so that just the two
    // cleared below are masked.
    pyramid.sampling.validity.assign(21, 1);
    pyramid.sampling.validity[5] = 0;
    pyramid.sampling.validity[17] = 0;  // level 1
    registry.add_texture(pyramid);
    // 1: 3 x 2, three channels at 500, 600 and 700 nm, bilinear, clamp.
    TextureInput spectral;
    spectral.width = 3;
    spectral.height = 2;
    spectral.channels = 3;
    // 3 x 2 texels of 3 channels give 18 values, falling from 0.9 to 0.22. None equals the outside
    // value 0.25, so the two can be told apart.
    for (int i = 0; i < 18; ++i) spectral.values.push_back(0.9f - 0.04f * static_cast<float>(i));
    spectral.wavelengths = {500.0f, 600.0f, 700.0f};
    spectral.sampling.filter = kTextureFilterBilinear;
    spectral.sampling.outside_spectral_value = 0.25f;
    registry.add_texture(spectral);
    // 2: world x, y mapped, nearest, one channel listed at 550 nm.
    TextureInput world;
    world.width = 4;
    world.height = 4;
    world.channels = 1;
    for (int i = 0; i < 16; ++i) world.values.push_back(0.02f * static_cast<float>(i) + 0.1f);
    world.wavelengths = {550.0f};
    world.sampling.mapping = kTextureMappingWorldXy;
    // Two rows of three: column = 2x + 1, row = -2y + 3. World (0.3, 0.7) lands at (1.6, 1.6),
    // inside the 4 x 4 texels, while (-2, 9) lands at (-3, -15), far outside.
    world.sampling.world_to_texel = {2.0f, 0.0f, 1.0f, 0.0f, -2.0f, 3.0f};
    world.sampling.outside_spectral_value = 0.5f;
    registry.add_texture(world);
    // 3: 2 x 2 RGB2Spec coefficients, bilinear.
    TextureInput rgb;
    rgb.width = 2;
    rgb.height = 2;
    rgb.channels = 3;
    // Three polynomial coefficients per texel, quadratic term first. The third texel has only a
    // constant term, so its spectrum is flat.
    rgb.values = {1e-5f, -0.01f, 2.0f, -2e-5f, 0.02f, -4.0f, 0.0f, 0.0f, 8192.0f, 3e-5f, -0.03f, 5.0f};
    rgb.encoding = kTextureEncodingRgb2Spec;
    rgb.sampling.filter = kTextureFilterBilinear;
    registry.add_texture(rgb);
    return registry;
}

// The last column is the row index of the fallback: 5 is the constant 0.77, 6 the constant 300.
// Inserting a row above those two shifts them and breaks the references.
std::vector<PropertyField> texture_fields() {
    return {
        {kFieldSourceTexture, kFieldValueSpectral, kReflectance, 0, 1, 0.0f, 5},  // masked pyramid, fallback
        {kFieldSourceTexture, kFieldValueSpectral, kReflectance, 1, 3, 0.0f, -1},
        {kFieldSourceTexture, kFieldValueSpectral, kReflectance, 2, 1, 0.0f, 5},
        {kFieldSourceTexture, kFieldValueSpectral, kReflectance, 3, 3, 0.0f, 5},
        {kFieldSourceTexture, kFieldValueScalar, kTemperature, 0, 1, 0.0f, 6},
        {kFieldSourceConstant, kFieldValueSpectral, kReflectance, -1, 1, 0.77f, -1},
        {kFieldSourceConstant, kFieldValueScalar, kTemperature, -1, 1, 300.0f, -1},
        {kFieldSourceTexture, kFieldValueSpectral, kReflectance, 1, 1, 0.0f, 5},   // channel count differs
        {kFieldSourceTexture, kFieldValueSpectral, kReflectance, 99, 1, 0.0f, 5},  // no such texture
        {kFieldSourceTexture, kFieldValueSpectral, kReflectance, 0, 1, 0.0f, 6},   // fallback of another quantity
    };
}

// Twin test: every field, quantity and texture over contexts with texture
// coordinates inside, beyond and without them, footprints of one to eight
// texels, and wavelengths on, between and beyond the listed ones.
TEST_F(TwinTest, TextureFieldsResolveAsOnTheHost) {
    const TextureRegistry registry = make_textures();
    const std::vector<PropertyField> fields = texture_fields();
    const int32_t field_count = static_cast<int32_t>(fields.size());
    // x and y are the texture coordinates, z and w the world position. The last two rows put a NaN
    // in one pair and leave the other finite.
    const std::vector<glsl::vec4> uvs{{0.1f, 0.2f, 0.3f, 0.7f},    {0.55f, 0.9f, 1.2f, 1.3f},
                                      {1.7f, -0.35f, -2.0f, 9.0f}, {0.0f, 1.0f, 0.76f, 1.49f},
                                      {0.3f, 0.62f, kNaN, 0.0f},   {kNaN, 0.5f, 0.26f, 0.74f}};
    // In the order dudx, dvdx, dudy, dvdy. On the 4-texel-wide pyramid a derivative of 2 spans 8
    // texels, and log2(8) = 3 is past its last level, 2.
    const std::vector<glsl::vec4> footprints{
        {0.0f, 0.0f, 0.0f, 0.0f}, {0.3f, 0.05f, -0.02f, 0.4f}, {2.0f, 0.0f, 0.0f, 1.5f}, {kInf, 0.0f, 0.0f, 0.0f}};
    const std::vector<float> wavelengths{0.0f, 350.0f, 500.0f, 550.0f, 640.0f, 700.0f, 720.0f, 900.0f};
    std::vector<TextureCase> cases;
    // Runs one index past either end of the fields, so 12 indices x 6 coordinates x 4 footprints x
    // 8 wavelengths make 2304 cases.
    for (int32_t field = -1; field <= field_count; ++field) {
        for (const glsl::vec4& uv : uvs) {
            for (size_t f = 0; f < footprints.size(); ++f) {
                for (float wl : wavelengths) {
                    TextureCase c{};
                    c.uv_position = uv;
                    c.derivatives = footprints[f];
                    // Shifted by one entry, so the world footprint differs from the texture one;
                    // the infinite derivatives go with a zero world footprint.
                    c.footprint_xy = footprints[(f + 1) % footprints.size()];
                    c.field = field;
                    // cases.size() is the index of the case being built, since it is pushed last.
                    // The periods 5, 7 and 11 share no factor with the loop lengths, so these
                    // choices don't lock onto one wavelength or footprint.
                    c.quantity = cases.size() % 5 == 0 ? kTemperature : kReflectance;
                    c.wavelength_nm = wl;
                    c.has_uv = cases.size() % 7 == 3 ? 0u : 1u;
                    // Texture, channel and level are successive base-4 digits of the case index:
                    // case 37 takes texture 1, channel 1, level 2. Channel and level also run out
                    // of range (channel -1 in case 0, level 3 past the pyramid), but the texture
                    // must not, because the host indexes resources() with it directly.
                    c.texture = static_cast<int32_t>(cases.size() % 4);
                    c.channel = static_cast<int32_t>(cases.size() / 4 % 4) - (cases.size() % 11 == 0 ? 1 : 0);
                    c.level = static_cast<int32_t>(cases.size() / 16 % 4);
                    c.field_count = field_count;
                    cases.push_back(c);
                }
            }
        }
    }
    const auto [device_fields, device_closures] = pack_property_and_surface_records(fields, {});
    // One float for tables with no content, as a Vulkan buffer cannot have size zero.
    const std::vector<float> none{0.0f};
    const std::vector<float> texture_wavelengths = registry.wavelengths().empty() ? none : registry.wavelengths();
    const std::vector<TextureResult> device = run_twin<TextureResult>(
        *context, twin_program("twin_texture_sampling"), cases,
        {table_bytes(device_fields), table_bytes(pack_texture_records(registry)),
         table_bytes(copy_texture_texels(registry)), table_bytes(texture_wavelengths), table_bytes(none),
         table_bytes(device_closures), table_bytes(pack_thermal_closure_records({}))});

    // The view holds bare pointers into fields and registry, so neither may change or go away
    // while the loop below runs.
    MaterialTablesView view;
    view.fields = fields.data();
    view.field_count = field_count;
    view.textures =
        TextureTablesView{registry.resources().data(),   static_cast<int32_t>(registry.resources().size()),
                          registry.values().data(),      static_cast<int64_t>(registry.values().size()),
                          registry.wavelengths().data(), static_cast<int64_t>(registry.wavelengths().size()),
                          registry.validity().data(),    static_cast<int64_t>(registry.validity().size())};
    // log2 and the blends it weighs may round differently on the device.
    const FloatBound blended{16, 1e-5f, 1e-6f};
    TwinComparison cmp;
    int resolved = 0;
    int fell_back = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const TextureCase& c = cases[i];
        // Unpacks the record by the same layout the cases were filled with; a component swapped
        // here would show up as a device mismatch.
        ShadingContext ctx;
        ctx.uv[0] = c.uv_position.x;
        ctx.uv[1] = c.uv_position.y;
        ctx.position = Vec3f{c.uv_position.z, c.uv_position.w, 0.0f};
        ctx.has_uv = static_cast<uint8_t>(c.has_uv);
        ctx.dudx = c.derivatives.x;
        ctx.dvdx = c.derivatives.y;
        ctx.dudy = c.derivatives.z;
        ctx.dvdy = c.derivatives.w;
        ctx.footprint_xy[0] = c.footprint_xy.x;
        ctx.footprint_xy[1] = c.footprint_xy.y;
        ctx.footprint_xy[2] = c.footprint_xy.z;
        ctx.footprint_xy[3] = c.footprint_xy.w;
        ctx.band_wavelength_nm = c.wavelength_nm;
        const PropertyValue s = resolve_spectral_property(view, c.field, ctx, c.quantity);
        cmp.exact("spectral valid", i, device[i].spectral_valid, uint32_t{s.valid});
        // Validity must agree in every case, but a value is compared only where the host found
        // one.
        if (s.valid) cmp.close("spectral value", i, device[i].spectral_value, s.value, blended);
        const PropertyValue r = resolve_scalar_property(view, c.field, ctx, c.quantity);
        cmp.exact("scalar valid", i, device[i].scalar_valid, uint32_t{r.valid});
        if (r.valid) cmp.close("scalar value", i, device[i].scalar_value, r.value, blended);
        const TextureResource& texture = registry.resources()[static_cast<size_t>(c.texture)];
        cmp.close("lambda", i, device[i].lambda, texture_mip_lambda(texture, ctx), blended);
        const PropertyValue a = texture_sample(view.textures, texture, ctx, c.channel);
        cmp.exact("sample valid", i, device[i].sample_valid, uint32_t{a.valid});
        if (a.valid) cmp.close("sample value", i, device[i].sample_value, a.value, blended);
        const PropertyValue b = texture_sample_level(view.textures, texture, ctx, c.channel, c.level);
        cmp.exact("level valid", i, device[i].level_valid, uint32_t{b.valid});
        // The level is given, so no log2 enters and the default bound is used instead of the wider
        // one.
        if (b.valid) cmp.close("level value", i, device[i].level_value, b.value);
        resolved += int{s.valid} + int{r.valid};
        // Fallbacks are recognised by their constants, which no texel equals. Cases that name a
        // constant field directly count too.
        fell_back += int{s.valid && (s.value == 0.77f)} + int{r.valid && r.value == 300.0f};
    }
    // The table reaches values and fallbacks alike.
    EXPECT_GT(resolved, 200);
    // Without these minimums the test could pass with both sides merely agreeing that nothing
    // resolves.
    EXPECT_GT(fell_back, 20);
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
