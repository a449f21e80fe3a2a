// Material evaluation over the compiled tables: property resolution
// (constants, parameter blocks, StateFields), optical and thermal closures,
// band averages and the registered Surface functions.
#include "core/diffuse_surface_table.h"
#include "core/shading/field_surface.h"
#include "core/shading/material_closure.h"
#include "tests/core/shading/material_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik {
namespace {

using test::MaterialFixture;

// Sets only the band and the hit face; primitive ids, uv and shading normal keep their defaults. A
// test that depends on one of those sets it on the returned context before evaluating.
ShadingContext at_band(std::int32_t band, std::uint8_t back_face = 0) {
    ShadingContext c;
    c.band = band;
    c.back_face = back_face;
    return c;
}

// Evaluates one material with constant_profile off and then on, so both roads to the properties
// must give the same numbers. One reflectance serves both faces and nothing is transmitted, which
// leaves 1 - 0.3 = 0.7 as absorptance.
TEST(SurfaceClosure, LambertianReflectsRhoOverPi) {
    MaterialFixture s;
    s.params = {0.3f};
    const std::int32_t m = s.add(14, 0, {}, 0, "surface.lambertian");
    s.compile();
    for (const bool constant : {false, true}) {
        // The flag changes after compile() and before each view(), so both passes read the same
        // compiled tables and differ only in the road taken.
        s.constant_profile = constant;
        const ClosureEvaluation e = evaluate_surface_closure(s.view(), s.material(m), at_band(0));
        ASSERT_TRUE(e.valid) << constant;
        EXPECT_FLOAT_EQ(e.reflectance, 0.3f);
        EXPECT_FLOAT_EQ(e.back_reflectance, 0.3f);
        EXPECT_EQ(e.transmittance, 0.0f);
        EXPECT_FLOAT_EQ(e.absorptance, 0.7f);
        const Vec3f up{0, 0, 1};
        const Vec3f out = normalize(Vec3f{0.5f, 0.1f, 0.7f});
        // The outgoing direction is oblique on purpose: a Lambertian value has no cosine in it and
        // stays at 0.3 / pi, about 0.0955, for any direction above the surface.
        EXPECT_FLOAT_EQ(evaluate_field_surface(s.view(), s.material(m), 0, up, out, 0, false, ShadingContext{}, false),
                        0.3f / kPiF);
    }
}

// R = R_back = T = 0.6 overfills both faces (1.2): policy 1 rescales to
// 0.5 each, any other policy refuses the material, on both roads.
TEST(SurfaceClosure, DiffuseTransmitterEnergyPolicy) {
    for (const bool constant : {false, true}) {
        for (const std::int32_t policy : {0, 1, 2}) {
            MaterialFixture s;
            s.params = {0.6f, 0.6f, 0.6f};
            const std::int32_t m = s.add(14, 0, {}, policy, "surface.diffuse_transmitter");
            s.compile();
            s.constant_profile = constant;
            const ClosureEvaluation e = evaluate_surface_closure(s.view(), s.material(m), at_band(0, 1));
            SCOPED_TRACE("constant " + std::to_string(constant) + " policy " + std::to_string(policy));
            // A refused closure comes back with defaults, not with the 0.6 it was given:
            // reflectance 0 and refractive index 1.34. Callers therefore have to look at valid,
            // since the remaining fields still hold plausible numbers.
            if (policy != 1) {
                EXPECT_FALSE(e.valid);
                EXPECT_EQ(e.reflectance, 0.0f);
                EXPECT_EQ(e.refractive_index, 1.34f);
                continue;
            }
            ASSERT_TRUE(e.valid);
            EXPECT_FLOAT_EQ(e.reflectance, 0.5f);
            EXPECT_FLOAT_EQ(e.back_reflectance, 0.5f);
            EXPECT_FLOAT_EQ(e.transmittance, 0.5f);
            EXPECT_FLOAT_EQ(e.side_reflectance, 0.5f);
            // Absorptance is what is left of 1 after R and T, here 1 - 0.5 - 0.5. The rescaling
            // may leave a rounding residue, and EXPECT_FLOAT_EQ against zero would accept next to
            // none, hence the absolute tolerance.
            EXPECT_NEAR(e.absorptance, 0.0f, 1e-7f);
        }
    }
}

TEST(SurfaceClosure, ParameterTableLambertianIgnoresLaterBlocks) {
    MaterialFixture s;
    s.bands = 2;
    // Band 1 of the first block is 0.25; the next block holds garbage that a
    // two-sided model would read as back reflectance and transmittance.
    s.params = {0.4f, 0.25f, 0.9f, 0.9f, 0.9f, 0.9f};
    const std::int32_t m = s.add(14, 0, {}, 0, "surface.lambertian");
    s.compile();
    s.constant_profile = true;
    // With two bands a block, band 1 of the first block is params[1] = 0.25. Asking for the back
    // face makes a wrong two-sided reading visible: it would take params[2 + 1] = 0.9 as side
    // reflectance.
    const ClosureEvaluation e = evaluate_surface_closure(s.view(), s.material(m), at_band(1, 1));
    ASSERT_TRUE(e.valid);
    EXPECT_FLOAT_EQ(e.reflectance, 0.25f);
    EXPECT_FLOAT_EQ(e.back_reflectance, 0.25f);
    EXPECT_FLOAT_EQ(e.side_reflectance, 0.25f);
    EXPECT_EQ(e.transmittance, 0.0f);
    // Index 2 exists in params and holds 0.9, so a check against the array length would let this
    // pass. The band has to be checked against the band count.
    EXPECT_FALSE(evaluate_surface_closure(s.view(), s.material(m), at_band(2)).valid);  // band out of range
}

// Built-in material types must not render black in a constant-profile scene:
// they take the compiled road there, as in the thermal path.
TEST(SurfaceClosure, BuiltinTypesAreServedUnderAConstantProfile) {
    MaterialFixture s;
    s.params = {0.3f, 0.2f, 0.1f, 0.4f, 1.0f, 0.0f, 1.0f};
    // The second argument of add is where the material's blocks start in the shared params. The
    // first two materials start at 0, so the transmitter reads R 0.3, R_back 0.2 and T 0.1, while
    // the RPV starts at 3 and reads 0.4, 1, 0, 1.
    const std::int32_t lambert = s.add(0, 0);
    const std::int32_t transmitter = s.add(13, 0);
    const std::int32_t rpv = s.add(1, 3);
    s.compile();
    s.constant_profile = true;
    const ClosureEvaluation a = evaluate_surface_closure(s.view(), s.material(lambert), at_band(0));
    ASSERT_TRUE(a.valid);
    EXPECT_FLOAT_EQ(a.reflectance, 0.3f);
    const ClosureEvaluation b = evaluate_surface_closure(s.view(), s.material(transmitter), at_band(0, 1));
    ASSERT_TRUE(b.valid);
    // The context names the back face, so side_reflectance has to be R_back = 0.2 and not the
    // front's 0.3.
    EXPECT_FLOAT_EQ(b.side_reflectance, 0.2f);
    EXPECT_FLOAT_EQ(b.transmittance, 0.1f);
    const ClosureEvaluation c = evaluate_surface_closure(s.view(), s.material(rpv), at_band(0));
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.kind, kClosureKindRpv);
    EXPECT_FLOAT_EQ(c.rpv_rho0, 0.4f);
}

// Parameter ranges of the RPV and water closures; any miss invalidates.
TEST(SurfaceClosure, ParameterRanges) {
    struct Case {
        std::string name;
        const char* surface;
        std::vector<float> params;
        bool valid;
    };
    // RPV rows list rho0, k, Theta and rho_c; water rows list specular weight, the two
    // roughnesses, orientation in degrees and refractive index. Theta = 1, orientation 360 and
    // zero roughness show limits that are themselves excluded. The NaN row needs tests that accept
    // only what lies inside a range, because comparisons such as k > 2 are false for NaN. The
    // short table has four values where water reads five.
    const std::vector<Case> cases = {
        {"rpv typical", "surface.rpv", {0.3f, 0.8f, -0.1f, 0.3f}, true},
        {"rpv k above 2", "surface.rpv", {0.3f, 2.5f, -0.1f, 0.3f}, false},
        {"rpv theta 1", "surface.rpv", {0.3f, 0.8f, 1.0f, 0.3f}, false},
        {"rpv rho0 above 1", "surface.rpv", {1.1f, 0.8f, 0.0f, 0.3f}, false},
        {"rpv NaN k", "surface.rpv", {0.3f, NAN, 0.0f, 0.3f}, false},
        {"water typical", "surface.water", {0.05f, 0.02f, 0.03f, 45.0f, 1.34f}, true},
        {"water orientation 360", "surface.water", {0.05f, 0.02f, 0.03f, 360.0f, 1.34f}, false},
        {"water index 2", "surface.water", {0.05f, 0.02f, 0.03f, 0.0f, 2.0f}, false},
        {"water zero roughness", "surface.water", {0.05f, 0.0f, 0.03f, 0.0f, 1.34f}, false},
        {"transmitter negative", "surface.diffuse_transmitter", {-0.1f, 0.2f, 0.2f}, false},
        {"table too short", "surface.water", {0.05f, 0.02f, 0.03f, 0.0f}, false},
    };
    for (const Case& c : cases) {
        for (const bool constant : {false, true}) {
            MaterialFixture s;
            s.params = c.params;
            const std::int32_t m = s.add(14, 0, {}, 0, c.surface);
            s.compile();
            s.constant_profile = constant;
            const ClosureEvaluation e = evaluate_surface_closure(s.view(), s.material(m), at_band(0));
            EXPECT_EQ(e.valid != 0, c.valid) << c.name << " constant " << constant;
            // Only the typical water row gets here, which is why its numbers can be written out. A
            // second valid water row would need expectations of its own.
            if (e.valid && e.kind == kClosureKindRoughSpecular) {
                EXPECT_FLOAT_EQ(e.specular_weight, 0.05f);
                EXPECT_FLOAT_EQ(e.roughness_u, 0.02f);
                EXPECT_FLOAT_EQ(e.roughness_v, 0.03f);
                EXPECT_FLOAT_EQ(e.orientation, 45.0f);
                EXPECT_FLOAT_EQ(e.refractive_index, 1.34f);
            }
        }
    }
}

TEST(SurfaceClosure, MaterialWithoutClosureIsInvalid) {
    MaterialFixture s;
    s.params = {0.3f};
    s.add(0, 0);
    // The copy has to be taken before compile(): it keeps closure_index -1, while the fixture's
    // own material receives a real index. Both evaluators must notice the -1 before they use it to
    // index the closure table.
    SceneMaterial uncompiled = s.materials.materials()[0];  // closure_index -1
    s.compile();
    EXPECT_FALSE(evaluate_surface_closure(s.view(), uncompiled, at_band(0)).valid);
    EXPECT_FALSE(band_average_closure(s.view(), uncompiled, at_band(0)).valid);
}

TEST(BandAverage, MeansOverBandsOfTheHitFace) {
    MaterialFixture s;
    s.bands = 2;
    s.params = {0.2f, 0.4f, 0.6f, 0.0f, 0.1f, 0.3f};  // R, R_back, T blocks of 2 bands
    const std::int32_t m = s.add(13, 0);
    s.compile();
    // The band in the context does not select anything here. The front mean is (0.2 + 0.4) / 2 =
    // 0.3 and the transmittance mean (0.1 + 0.3) / 2 = 0.2, where band 0 alone would give 0.2 and
    // 0.1.
    const BandAverage front = band_average_closure(s.view(), s.material(m), at_band(0));
    ASSERT_TRUE(front.valid);
    EXPECT_FLOAT_EQ(front.side_reflectance, 0.3f);
    EXPECT_FLOAT_EQ(front.transmittance, 0.2f);
    // The back block is 0.6 and 0.0, so its mean is 0.3: a black band still counts in the divisor.
    const BandAverage back = band_average_closure(s.view(), s.material(m), at_band(0, 1));
    EXPECT_FLOAT_EQ(back.side_reflectance, 0.3f);

    // With no reflectance and no transmittance in any band the average is reported as invalid,
    // although each parameter is in range. Code that samples by these means has to handle that
    // case before dividing by their sum.
    MaterialFixture black;
    black.params = {0.0f};
    const std::int32_t b = black.add(0, 0);
    black.compile();
    EXPECT_FALSE(band_average_closure(black.view(), black.material(b), at_band(0)).valid);
}

// Runs each row over both roads. The emissivity comes from the same params entry that serves as
// reflectance in the optical tests; thermal_mode makes it an emissivity. The temperatures come
// from the material's scalars, starting at index 2.
TEST(ThermalMaterial, CompiledAndParameterTableRoads) {
    struct Case {
        std::string name;
        std::vector<float> scalars;  // params[0..4]
        float emissivity;
        bool valid;
        float t0, t1, t2;
        std::uint8_t three;
    };
    // A single temperature is copied to all three entries and leaves three_temperature at 0; only
    // a row that gives all three sets it to 1. A temperature of zero and an emissivity above 1
    // each invalidate the whole evaluation.
    const std::vector<Case> cases = {
        {"one temperature", {0, 0, 300.0f}, 0.95f, true, 300.0f, 300.0f, 300.0f, 0},
        {"three temperatures", {0, 0, 300.0f, 310.0f, 290.0f}, 0.9f, true, 300.0f, 310.0f, 290.0f, 1},
        {"zero temperature", {0, 0, 0.0f}, 0.9f, false, 0, 0, 0, 0},
        {"emissivity above 1", {0, 0, 300.0f}, 1.2f, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (const bool constant : {false, true}) {
            MaterialFixture s;
            s.thermal_mode = true;
            s.params = {c.emissivity};
            const std::int32_t m = s.add(14, 0, c.scalars, 0, "surface.lambertian");
            s.compile();
            s.constant_profile = constant;
            const ThermalEvaluation t = evaluate_thermal_material(s.view(), s.material(m), at_band(0));
            SCOPED_TRACE(c.name + (constant ? " (table)" : " (compiled)"));
            ASSERT_EQ(t.valid != 0, c.valid);
            // Rows that are refused hold zeros only as fillers, so nothing beyond valid is
            // compared for them.
            if (!c.valid) continue;
            EXPECT_EQ(t.temperature[0], c.t0);
            EXPECT_EQ(t.temperature[1], c.t1);
            EXPECT_EQ(t.temperature[2], c.t2);
            EXPECT_EQ(t.three_temperature, c.three);
            EXPECT_FLOAT_EQ(t.emissivity, c.emissivity);
            // The thermal lobe reflects 1 - emissivity.
            EXPECT_NEAR(evaluate_field_surface(s.view(), s.material(m), 0, Vec3f{0, 0, 1}, Vec3f{0, 0, 1}, 0, true,
                                               ShadingContext{}, false),
                        (1.0f - c.emissivity) / kPiF, 1e-6f);
        }
    }
}

// Per-primitive StateField rows: the element is the global primitive id (the
// mesh-local id when the global one is absent), laid out element-major
// (topology 0) or band-major (topology 1).
TEST(StateFieldProperty, ReadsThePrimitiveAndBand) {
    MaterialFixture s;
    s.bands = 2;
    s.params = {0.5f, 0.5f};
    const std::int32_t m = s.add(0, 0);
    s.compile();
    // Two rows over 3 primitives x 2 bands: values 10 x element + band.
    const float element_major[] = {0, 1, 10, 11, 20, 21};
    // The same six values in the other order. Element 2 in band 1 is at 2 x 2 + 1 = 5 in the first
    // layout and at 1 x 3 + 2 = 5 in this one, 21 both times; element 1 in band 1 is at 3 and at
    // 4, 11 both times.
    const float band_major[] = {0, 10, 20, 1, 11, 21};
    s.state_values.assign(std::begin(element_major), std::end(element_major));
    s.state_values.insert(s.state_values.end(), std::begin(band_major), std::end(band_major));
    // The last four numbers of a row are topology, offset into state_values, element count and
    // band count. The second row starts at 6, right behind the first one's 3 x 2 values.
    s.state_rows = {turbid::StateFieldResource{1, 6, 0, 0, 0, 3, 2}, turbid::StateFieldResource{1, 6, 0, 1, 6, 3, 2}};
    // A quantity-6 field on each row, put into the material's slot 14.
    for (std::int32_t row = 0; row < 2; ++row) {
        // The field is added by hand after compile(), because the closure to patch is found
        // through closure_index, which is -1 before. The slot stores the index of the field just
        // pushed, so the push has to come first.
        s.compiled.fields.push_back(PropertyField{kFieldSourceStateField, kFieldValueSpectral, 6, row, 2, 0.0f, -1});
        s.compiled.surface_closures[static_cast<size_t>(s.material(m).closure_index)].slots[14] =
            static_cast<std::int32_t>(s.compiled.fields.size()) - 1;
        ShadingContext c = at_band(1);
        c.global_primitive_id = 2;
        PropertyValue v = evaluate_quantity6_field(s.view(), s.material(m), c);
        ASSERT_TRUE(v.valid) << row;
        EXPECT_EQ(v.value, 21.0f) << row;
        // Without a global id the mesh-local id 1 is used and gives 11. Above, the global id 2 was
        // present and decided alone.
        c.global_primitive_id = -1;
        c.primitive_id = 1;
        EXPECT_EQ(evaluate_quantity6_field(s.view(), s.material(m), c).value, 11.0f) << row;
        c.primitive_id = 3;  // beyond the row's elements
        // For the first row, element 3 in band 1 would be at 3 x 2 + 1 = 7, inside state_values
        // but already in the second row, where it would read 10. The id must therefore be checked
        // against the row's element count and not against the table's size.
        EXPECT_FALSE(evaluate_quantity6_field(s.view(), s.material(m), c).valid) << row;
    }
    // A row of another quantity, a row outside the value table and a row
    // whose band count differs from the field's are refused.
    s.state_rows[1].quantity = 7;
    // After the loop slot 14 refers to the field on row 1, so changes to state_rows[1] are what
    // the evaluations below see. The context asks for element 0 in band 0, which exists in every
    // variant; only the row's description can be the reason for refusal.
    ShadingContext c = at_band(0);
    c.global_primitive_id = 0;
    EXPECT_FALSE(evaluate_quantity6_field(s.view(), s.material(m), c).valid);
    // The row would span 7 + 3 x 2 = 13 values in a table of 12. The value asked for, at index 7,
    // does exist, so the whole extent has to be tested and not just the one read.
    s.state_rows[1] = turbid::StateFieldResource{1, 6, 0, 1, 7, 3, 2};
    EXPECT_FALSE(evaluate_quantity6_field(s.view(), s.material(m), c).valid);
    // Three elements by three bands need 9 values and fit the table, which leaves the mismatch
    // with the field's two bands as the only reason to refuse.
    s.state_rows[1] = turbid::StateFieldResource{1, 6, 0, 1, 0, 3, 3};
    EXPECT_FALSE(evaluate_quantity6_field(s.view(), s.material(m), c).valid);
}

// The published field is one row of two elements and one band, attached to the scene's tables
// through published_temperature_field and not through a slot of the material.
TEST(ThermalMaterial, PublishedTemperaturesOverrideTheMaterial) {
    MaterialFixture s;
    s.thermal_mode = true;
    s.params = {0.9f};
    const std::int32_t m = s.add(0, 0, {0, 0, 300.0f});
    s.compile();
    s.state_values = {280.0f, 320.0f};
    s.state_rows = {turbid::StateFieldResource{0, 5, 0, 0, 0, 2, 1}};
    s.compiled.fields.push_back(PropertyField{kFieldSourceStateField, kFieldValueScalar, 5, 0, 1, 0.0f, -1});
    s.published_temperature_field = static_cast<std::int32_t>(s.compiled.fields.size()) - 1;
    ShadingContext c = at_band(0);
    c.global_primitive_id = 1;
    const ThermalEvaluation t = evaluate_thermal_material(s.view(), s.material(m), c);
    ASSERT_TRUE(t.valid);
    // Primitive 1 takes 320 from the field, but only in the first entry; the second keeps the
    // material's own 300.
    EXPECT_EQ(t.temperature[0], 320.0f);
    EXPECT_EQ(t.temperature[1], 300.0f);
    // A published field that has no value for the primitive leaves it invalid.
    c.global_primitive_id = 5;
    // Element 5 is outside the row of two. The result is invalid and does not fall back to the
    // material's 300, so a gap in the published data cannot pass for a real temperature.
    EXPECT_FALSE(evaluate_thermal_material(s.view(), s.material(m), c).valid);
}

TEST(FieldSurface, ValueAlbedoAndSampling) {
    MaterialFixture s;
    s.bands = 2;
    s.params = {0.2f, 0.4f, 0.1f, 0.3f, 0.5f, 0.1f};  // transmitter: R, R_back, T blocks
    const std::int32_t m = s.add(14, 0, {}, 0, "surface.diffuse_transmitter");
    const std::int32_t builtin = s.add(13, 0);
    s.compile();
    const MaterialTablesView v = s.view();
    const Vec3f up{0, 0, 1};
    const Vec3f down{0, 0, -1};
    // Equal directions on one side of the surface give reflection, opposite ones transmission.
    // Band 1 on the front is 0.4, on the back 0.3; band 0 through the surface is 0.5.
    EXPECT_FLOAT_EQ(evaluate_field_surface(v, s.material(m), 1, up, up, 0, false, ShadingContext{}, false),
                    0.4f / kPiF);
    EXPECT_FLOAT_EQ(evaluate_field_surface(v, s.material(m), 1, up, up, 1, false, ShadingContext{}, false),
                    0.3f / kPiF);
    EXPECT_FLOAT_EQ(evaluate_field_surface(v, s.material(m), 0, up, down, 0, false, ShadingContext{}, false),
                    0.5f / kPiF);
    // Only registered Surfaces answer.
    EXPECT_EQ(evaluate_field_surface(v, s.material(builtin), 0, up, up, 0, false, ShadingContext{}, false), 0.0f);
    // The albedo is what leaves on both sides: back reflectance plus transmittance of band 0, 0.6
    // in all.
    EXPECT_FLOAT_EQ(field_surface_albedo(v, s.material(m), 0, 1, ShadingContext{}), 0.1f + 0.5f);
    EXPECT_EQ(field_surface_albedo(v, s.material(builtin), 0, 0, ShadingContext{}), 0.0f);

    // Sampling mixes reflection and transmission by the band-averaged
    // front reflectance (0.3) and transmittance (0.3): u0 below 0.5 reflects.
    ShadingContext site;
    // The request holds plain pointers to the view, the material and the site, so those three have
    // to outlive each call made with it.
    FieldScatteringRequest r;
    r.view = &v;
    r.material = &s.material(m);
    r.site = &site;
    r.first = up;
    r.uniforms[0] = 0.49f;
    r.uniforms[1] = 0.25f;
    r.uniforms[2] = 0.5f;
    sample_field_surface_scattering(r);
    ASSERT_TRUE(r.sample.valid);
    EXPECT_GT(r.sample.direction.z, 0.0f);
    // The pdf is that of the whole mixture: the cosine density z / pi times the probability 0.5 of
    // having chosen reflection.
    EXPECT_NEAR(r.pdf, r.sample.direction.z / kPiF * 0.5f, 1e-6f);
    r.uniforms[0] = 0.51f;
    sample_field_surface_scattering(r);
    EXPECT_LT(r.sample.direction.z, 0.0f);
    // Band 0 alone (direction only) has R 0.2, T 0.5: reflection below 2/7.
    r.direction_only = 1;
    // 0.3 lies between 2/7 = 0.286 and the averaged threshold 0.5. It transmits only if band 0
    // alone sets the weights; the band means would still reflect.
    r.uniforms[0] = 0.3f;
    sample_field_surface_scattering(r);
    EXPECT_LT(r.sample.direction.z, 0.0f);
    EXPECT_NEAR(r.pdf, -r.sample.direction.z / kPiF * (5.0f / 7.0f), 1e-6f);
    r.site = nullptr;
    sample_field_surface_scattering(r);
    // The request still carries the pdf of the previous call, so the early exit for a missing site
    // has to clear it.
    EXPECT_EQ(r.pdf, 0.0f);
}

// Energy bookkeeping from closure to lobe: the flux a registered Surface
// scatters (the integral of its value times |cos| over the sphere) is the
// albedo its closure reports, so absorptance = 1 - albedo holds for the
// lobes the kernels sample. A constant RPV (k = 1, Theta = 0, rho_c = 1)
// scatters rho0, not pi rho0.
TEST(FieldSurface, ScatteredFluxEqualsTheClosureAlbedo) {
    struct Case {
        const char* surface;
        std::vector<float> params;
        std::uint8_t side;
    };
    // The expected albedos are 0.4, 0.3 + 0.5 = 0.8, 0.2 + 0.5 = 0.7 on the back, and 0.7 for the
    // constant RPV.
    const std::vector<Case> cases = {
        {"surface.lambertian", {0.4f}, 0},
        {"surface.diffuse_transmitter", {0.3f, 0.2f, 0.5f}, 0},
        {"surface.diffuse_transmitter", {0.3f, 0.2f, 0.5f}, 1},
        {"surface.rpv", {0.7f, 1.0f, 0.0f, 1.0f}, 0},
    };
    for (const Case& c : cases) {
        MaterialFixture s;
        s.params = c.params;
        const std::int32_t m = s.add(14, 0, {}, 0, c.surface);
        s.compile();
        const MaterialTablesView v = s.view();
        const Vec3f wi = normalize(Vec3f{0.3f, 0.1f, 0.8f});
        // Midpoint rule over (z, phi), 200 x 64 cells: the integrands are
        // constant in phi and |z| in z, so the rule is exact to rounding.
        constexpr int kZ = 200;
        constexpr int kPhi = 64;
        double flux = 0.0;
        for (int i = 0; i < kZ; ++i) {
            // Midpoints run from -0.995 to 0.995. The even cell count puts the kink of |z| at z =
            // 0, and the jump from transmission to reflection, on a cell border; an odd count
            // would break the exactness.
            const double z = -1.0 + (i + 0.5) * 2.0 / kZ;
            const double r = std::sqrt(1.0 - z * z);
            for (int j = 0; j < kPhi; ++j) {
                const double phi = (j + 0.5) * 2.0 * M_PI / kPhi;
                const Vec3f wo{static_cast<float>(r * std::cos(phi)), static_cast<float>(r * std::sin(phi)),
                               static_cast<float>(z)};
                // wi stays fixed while wo covers the full sphere, so reflected and transmitted
                // flux are both collected. The sum is kept in double because 12800 float additions
                // could add visible rounding.
                flux += evaluate_field_surface(v, s.material(m), 0, wi, wo, c.side, false, ShadingContext{}, false) *
                        std::fabs(z);
            }
        }
        // Each cell has the solid angle dz x dphi, 0.01 x 2 pi / 64. For the Lambertian the upper
        // half gives 0.4 / pi x pi = 0.4.
        flux *= (2.0 / kZ) * (2.0 * M_PI / kPhi);
        EXPECT_NEAR(flux, field_surface_albedo(v, s.material(m), 0, c.side, ShadingContext{}), 1e-4)
            << c.surface << " side " << int(c.side);
    }
}

TEST(FieldSurface, InvalidLambertianSamplesAsWhiteForDirectionsOnly) {
    MaterialFixture s;
    s.params = {1.5f};  // out of range: invalid closure
    const std::int32_t m = s.add(14, 0, {}, 0, "surface.lambertian");
    s.compile();
    const MaterialTablesView v = s.view();
    ShadingContext site;
    FieldScatteringRequest r;
    r.view = &v;
    r.material = &s.material(m);
    r.site = &site;
    r.first = Vec3f{0, 0, 1};
    r.uniforms[0] = 0.3f;
    r.uniforms[1] = 0.6f;
    sample_field_surface_scattering(r);
    // A sample that would carry energy gets pdf 0 when the closure is invalid, even though the
    // uniforms are usable.
    EXPECT_EQ(r.pdf, 0.0f);
    r.direction_only = 1;
    sample_field_surface_scattering(r);
    EXPECT_TRUE(r.sample.valid);
    EXPECT_GT(r.pdf, 0.0f);
}

TEST(FieldSurface, WaterOrientationFollowsTheShadingFrame) {
    MaterialFixture s;
    // Anisotropic water, rougher along the orientation at 90 degrees.
    s.params = {0.0f, 0.2f, 0.01f, 90.0f, 1.34f};
    const std::int32_t m = s.add(14, 0, {}, 0, "surface.water");
    s.compile();
    ShadingContext site;
    site.shading_normal = Vec3f{0, 0, 1};
    const ClosureEvaluation e = evaluate_surface_closure(s.view(), s.material(m), at_band(0));
    ASSERT_TRUE(e.valid);
    // With a hit the orientation is expressed in the shading frame: its two entries are the dot
    // products of the world direction with tangent and bitangent. As that direction is (1, 0, 0),
    // these reduce to the x components of the two axes.
    const LobeState hit = lobe_state_from_closure(kSurfaceWaterId, e, site, true);
    const ShadingFrame f = make_frame(site.shading_normal);
    // d = (sin 90, -cos 90, 0) = (1, 0, 0) in world space.
    EXPECT_NEAR(hit.orientation[0], f.tangent.x, 1e-6f);
    EXPECT_NEAR(hit.orientation[1], f.bitangent.x, 1e-6f);
    // Without a hit no frame is applied and the pair is exactly (1, 0), hence the exact
    // comparisons where the case above needs a tolerance.
    const LobeState point = lobe_state_from_closure(kSurfaceWaterId, e, site, false);
    EXPECT_EQ(point.orientation[0], 1.0f);
    EXPECT_EQ(point.orientation[1], 0.0f);
    // Seen from below, water neither reflects nor samples.
    EXPECT_EQ(evaluate_field_surface(s.view(), s.material(m), 0, Vec3f{0, 0, 1}, Vec3f{0, 0, 1}, 1, false, site, true),
              0.0f);
}

// The first uniform of a request chooses between reflection and transmission, so that choice is
// made by the third number of the draw. Changing the order would alter every sampled path without
// any error.
TEST(FieldSurface, UniformsComeFromOneJumpInReverseOrder) {
    FieldScatteringRequest r;
    set_scattering_uniforms(r, Uniform3{0.1f, 0.2f, 0.3f});
    EXPECT_EQ(r.uniforms[0], 0.3f);
    EXPECT_EQ(r.uniforms[1], 0.2f);
    EXPECT_EQ(r.uniforms[2], 0.1f);
}

// The local z axis must land on the normal, and a unit vector off the axis must keep its length,
// since results are used as directions without being normalised again here.
TEST(FieldSurface, RotateToNormalFrame) {
    const Vec3f n = normalize(Vec3f{0.3f, -0.2f, 0.9f});
    const Vec3f w = rotate_to_normal_frame(Vec3f{0, 0, 1}, n);
    EXPECT_NEAR(dot(w, n), 1.0f, 1e-6f);
    EXPECT_NEAR(length(rotate_to_normal_frame(Vec3f{0.6f, 0.0f, 0.8f}, n)), 1.0f, 1e-6f);
}

// A run resolves the registered Lambertian and diffuse-transmitter surfaces
// of constant fields once (resolve_diffuse_surfaces); the surface functions
// then read the records. They must answer bit for bit as the closures do,
// for both faces, every band and directions on either side, and materials
// whose answer may depend on the hit (a texture, a StateField) or another
// model must keep the general path.
TEST(DiffuseSurfaceRecords, AnswerAsTheGeneralPathOrAreNotResolved) {
    struct Case {
        std::string name;
        const char* surface;
        std::vector<float> params;  // two bands a block
        std::int32_t policy;
        bool resolved;
        std::function<void(MaterialFixture&, std::int32_t)> setup;  // after add, before compile
        std::function<void(MaterialFixture&, std::int32_t)> after;   // after compile
    };
    const std::function<void(MaterialFixture&, std::int32_t)> none;
    // Bound before compile(). The two texels are centred at u = 0.25 and u = 0.75, the two
    // coordinates used below, so each lookup falls on one texel's own value.
    const auto texture_on_front = [](MaterialFixture& s, std::int32_t m) {
        TextureInput t;
        t.width = 2;
        t.height = 1;
        t.channels = 1;
        t.values = {0.2f, 0.8f};
        const auto tex = static_cast<std::int32_t>(s.textures.add_texture(t));
        s.textures.bind_material_texture(m, quantity::kFrontReflectance, tex, 0, 0.0f);
    };
    // Has to run after compile(), since it patches the closure found through closure_index. The
    // row has two elements of two bands, element-major: in band 0 element 0 reads 0.1 and element
    // 1 reads 0.3.
    const auto state_field_on_front = [](MaterialFixture& s, std::int32_t m) {
        s.state_values = {0.1f, 0.2f, 0.3f, 0.4f};
        s.state_rows = {turbid::StateFieldResource{1, quantity::kFrontReflectance, 0, 0, 0, 2, 2}};
        s.compiled.fields.push_back(
            PropertyField{kFieldSourceStateField, kFieldValueSpectral, quantity::kFrontReflectance, 0, 2, 0.0f, -1});
        s.compiled.surface_closures[static_cast<size_t>(s.material(m).closure_index)].slots[0] =
            static_cast<std::int32_t>(s.compiled.fields.size()) - 1;
    };
    const char* lambertian = "surface.lambertian";
    const char* transmitter = "surface.diffuse_transmitter";
    const std::vector<float> grey = {0.3f, 0.6f};
    // Band 0 overfills both faces (0.7 + 0.6 and 0.6 + 0.6) while band 1 stays at 0.7 on each. A
    // record thus has to keep the rescaling or refusal per band.
    const std::vector<float> overfilled = {0.7f, 0.5f, 0.6f, 0.5f, 0.6f, 0.2f};
    // Band 0 is black but the band means are not (0.25, 0.25 and 0.1), so sampling still has
    // weights where the value in band 0 is zero.
    const std::vector<float> black_in_band_0 = {0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.2f};
    // Resolved does not mean valid: the refused transmitter and the out-of-range Lambertian band
    // get records too, and those must repeat the general path's answers for a refused closure.
    const std::vector<Case> cases = {
        {"lambertian", lambertian, grey, 0, true, none, none},
        {"transmitter", transmitter, {0.3f, 0.1f, 0.2f, 0.4f, 0.25f, 0.35f}, 0, true, none, none},
        {"transmitter rescaled", transmitter, overfilled, 1, true, none, none},
        {"transmitter refused", transmitter, overfilled, 0, true, none, none},
        {"lambertian, band 1 out of range", lambertian, {0.3f, 1.5f}, 0, true, none, none},
        {"black transmitter in band 0", transmitter, black_in_band_0, 0, true, none, none},
        {"textured lambertian", lambertian, grey, 0, false, texture_on_front, none},
        {"state-field lambertian", lambertian, grey, 0, false, none, state_field_on_front},
        {"rpv", "surface.rpv", {0.3f, 0.3f, 0.9f, 0.9f, -0.1f, -0.1f, 0.5f, 0.5f}, 0, false, none, none},
    };
    // One oblique direction on either side of z = 0, one lying in that plane and both poles; the
    // pairs reach each combination of sides and the zero cosine between them.
    const std::vector<Vec3f> directions = {normalize(Vec3f{0.3f, -0.2f, 0.9f}), normalize(Vec3f{-0.5f, 0.1f, -0.7f}),
                                           Vec3f{1.0f, 0.0f, 0.0f}, Vec3f{0.0f, 0.0f, 1.0f}, Vec3f{0.0f, 0.0f, -1.0f}};
    // Compares bit patterns because == would treat 0 and -0 as equal, and would call two identical
    // NaNs different.
    const auto same = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MaterialFixture s;
        s.bands = 2;
        s.params = c.params;
        const std::int32_t m = s.add(14, 0, {}, c.policy, c.surface);
        if (c.setup) c.setup(s, m);
        s.compile();
        if (c.after) c.after(s, m);
        const MaterialTablesView general = s.view();
        // Resolved only after the case's patches, so that the table sees the StateField. The
        // records are attached to a copy of the view; the general view must stay without them to
        // serve as the reference.
        const DiffuseSurfaceTable table = resolve_diffuse_surfaces(general, s.compiled.materials);
        MaterialTablesView resolved = general;
        table.attach(resolved);
        const SceneMaterial& material = s.material(m);
        // A null record is how a view says that the material takes the general path.
        ASSERT_EQ(resolved.diffuse_surface(material) != nullptr, c.resolved);
        ShadingContext site;
        site.has_uv = 1;
        site.uv[0] = 0.75f;
        site.global_primitive_id = 1;
        for (std::uint8_t side = 0; side < 2; ++side) {
            for (std::int32_t band = 0; band < s.bands; ++band) {
                EXPECT_TRUE(same(field_surface_albedo(resolved, material, band, side, site),
                                 field_surface_albedo(general, material, band, side, site)))
                    << int(side) << " " << band;
                for (const Vec3f first : directions) {
                    for (const Vec3f second : directions) {
                        EXPECT_TRUE(same(
                            evaluate_field_surface(resolved, material, band, first, second, side, false, site, true),
                            evaluate_field_surface(general, material, band, first, second, side, false, site, true)))
                            << int(side) << " " << band;
                    }
                }
            }
            // For the plain transmitter reflection is chosen below 0.2 / (0.2 + 0.3) = 0.4 on the
            // front and 0.3 / (0.3 + 0.3) = 0.5 on the back, so two of these values reflect and
            // two transmit on either face. u = 0 also drives the second uniform to its upper end,
            // 1.
            for (const float u : {0.0f, 0.2f, 0.55f, 0.9f}) {
                FieldScatteringRequest a;
                a.view = &resolved;
                a.material = &material;
                a.site = &site;
                a.has_hit = true;
                a.side = side;
                a.first = directions[0];
                a.uniforms[0] = u;
                a.uniforms[1] = 1.0f - u;
                a.uniforms[2] = 0.5f * u;
                // Copied before either request is sampled, so the two differ in nothing but the
                // view.
                FieldScatteringRequest b = a;
                b.view = &general;
                sample_field_surface_scattering(a);
                sample_field_surface_scattering(b);
                EXPECT_TRUE(same(a.pdf, b.pdf) && same(a.sample.direction.x, b.sample.direction.x) &&
                            same(a.sample.direction.y, b.sample.direction.y) &&
                            same(a.sample.direction.z, b.sample.direction.z) && a.sample.valid == b.sample.valid)
                    << int(side) << " " << u;
            }
        }
        // The RPV case has neither hook and is left out: its parameters are the same at each hit,
        // so no difference could be expected.
        if (!c.resolved && (c.setup || c.after)) {
            // Another hit reads another texel or StateField element: the answer depends on the hit.
            ShadingContext other = site;
            other.uv[0] = 0.25f;
            other.global_primitive_id = 0;
            const Vec3f up{0.0f, 0.0f, 1.0f};
            // Both calls go through the resolved view. With the texture the two hits read 0.8 and
            // 0.2, with the StateField 0.3 and 0.1; a record resolved once could only give one
            // answer for both.
            EXPECT_NE(evaluate_field_surface(resolved, material, 0, up, up, 0, false, other, true),
                      evaluate_field_surface(resolved, material, 0, up, up, 0, false, site, true));
        }
    }
}

}  // namespace
}  // namespace orvik
