// The property-value and closure twins against their C++ functions over one
// set of constant material tables: every closure kind through the compiled
// fields and through the parameter blocks of a constant-profile scene,
// energy policies, values beyond the table, fields of the wrong quantity or
// source, materials without a registered model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/shading/field_surface.h"
#include "core/shading/material_closure.h"
#include "core/shading/pcg32.h"
#include "core/shading/property_resolution.h"
#include "core/shading/property_values.h"
#include "backends/vulkan/scene/material_records.h"
#include "core/surface_model_id.h"
#include "tests/backends/vulkan/twins/closure_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

// The blocks in kParams, the 3 * i steps in fields() and the length of kWavelengths all assume
// three bands. Changing this number alone would put the band index out of step with them.
constexpr int32_t kClosureBands = 3;

// Blocks of three bands: Lambertian 0.3 (0), diffuse transmitter front,
// back and transmittance (3, 6, 9; band 2 reflects and transmits 1.05), RPV
// (12 to 21), water (24 to 36), emissivity (39, band 2 out of range), a NaN
// and an infinity (42, 43) and a temperature (44).
const std::vector<float> kParams{0.3f,  0.3f,  0.3f, 0.4f,  0.5f, 0.6f,   0.2f,  0.1f, 0.0f,   0.3f, 0.5f, 0.45f,
                                 0.1f,  0.2f,  0.3f, 0.6f,  1.0f, 1.4f,   -0.2f, 0.0f, 0.3f,   0.5f, 1.0f, 0.0f,
                                 0.05f, 0.02f, 1.0f, 0.01f, 0.1f, 0.003f, 0.02f, 0.1f, 0.003f, 0.0f, 45.f, 359.f,
                                 1.33f, 1.5f,  1.1f, 0.95f, 1.0f, 1.2f,   kNaN,  kInf, 300.0f};
// The device reads these from the end of the spectral table, behind kParams, while the host gets
// them through a pointer of their own. Both sides therefore have to be given the same values in
// the same band order.
const std::vector<float> kWavelengths{450.0f, 550.0f, 650.0f};

// An entry either points into kParams with an offset and a count, or passes offset -1 with count 1
// and carries its value in constant. For a StateField source the same offset slot holds the index
// of a resource row instead, as the last test of this file uses it.
PropertyField field(uint32_t source, uint32_t value_type, int32_t q, int32_t offset, uint32_t count,
                    float constant = 0.0f) {
    return PropertyField{source, value_type, static_cast<uint32_t>(q), offset, count, constant, -1};
}

// The position in this list is the field's identity: the closures below, the thermal closures and
// the published temperature field 17 all refer to fields by number. Add new entries at the end,
// since inserting one shifts every number after it. The list has 24 entries, 0 to 23.
std::vector<PropertyField> fields() {
    using namespace quantity;
    // Fields 0 to 2 are the Lambertian set, with reflectance from the table in front and inline
    // constants for the back and the transmittance. Fields 3 to 5 are the diffuse transmitter, all
    // three from the table.
    std::vector<PropertyField> f{field(kFieldSourceConstant, kFieldValueSpectral, kFrontReflectance, 0, 3),
                                 field(kFieldSourceConstant, kFieldValueSpectral, kBackReflectance, -1, 1, 0.3f),
                                 field(kFieldSourceConstant, kFieldValueSpectral, kTransmittance, -1, 1, 0.0f),
                                 field(kFieldSourceConstant, kFieldValueSpectral, kFrontReflectance, 3, 3),
                                 field(kFieldSourceConstant, kFieldValueSpectral, kBackReflectance, 6, 3),
                                 field(kFieldSourceConstant, kFieldValueSpectral, kTransmittance, 9, 3)};
    // Fields 6 to 9. The loop relies on the four RPV quantities being numbered consecutively from
    // kRpvRho0, in the order of their blocks: i = 2 takes the block at 18, which holds -0.2, 0.0
    // and 0.3.
    for (int i = 0; i < 4; ++i)
        f.push_back(field(kFieldSourceConstant, kFieldValueSpectral, kRpvRho0 + i, 12 + 3 * i, 3));
    // Fields 10 to 14, again with consecutive quantity numbers. For i = 3 the offset is 33, the
    // block 0, 45 and 359 that holds the orientation angles.
    for (int i = 0; i < 5; ++i) {
        f.push_back(field(kFieldSourceConstant, kFieldValueSpectral, kWaterSpecularWeight + i, 24 + 3 * i, 3));
    }
    f.push_back(field(kFieldSourceConstant, kFieldValueSpectral, kEmissivity, 39, 3));       // 15
    f.push_back(field(kFieldSourceConstant, kFieldValueScalar, kTemperature, 44, 1));        // 16
    f.push_back(field(kFieldSourceConstant, kFieldValueScalar, kTemperature, -1, 1, 290.f));  // 17
    f.push_back(field(kFieldSourceConstant, kFieldValueScalar, kTemperature, -1, 1, kNaN));  // 18
    f.push_back(field(kFieldSourceConstant, kFieldValueSpectral, kFrontReflectance, 42, 2));  // 19: NaN, inf
    // Only the first of the three elements lies in kParams, at index 44. Elements 1 and 2 fall on
    // 45 and 46, where the device's buffer goes on with the wavelengths, so the limit has to come
    // from the parameter count and not from the size of the buffer.
    f.push_back(field(kFieldSourceConstant, kFieldValueSpectral, kFrontReflectance, 44, 3));  // 20: beyond
    // This entry and the next equal field 0 in everything but the source, so a difference in the
    // result can come only from how the source is handled.
    f.push_back(field(kFieldSourceTexture, kFieldValueSpectral, kFrontReflectance, 0, 3));    // 21
    f.push_back(field(kFieldSourceStateField, kFieldValueSpectral, kFrontReflectance, 0, 3)); // 22
    f.push_back(field(kFieldSourceConstant, kFieldValueScalar, kTemperature, 100, 1));        // 23: beyond
    return f;
}

// Slots not listed keep what empty_surface_closure() puts there, so a closure names just the
// fields its kind needs. Each pair is a slot number and an index into fields(); a slot listed
// twice keeps the later index.
SurfaceClosure closure(int32_t kind, int32_t policy, std::initializer_list<std::pair<int, int32_t>> slots) {
    SurfaceClosure c = empty_surface_closure();
    c.slots[surface_slot::kKind] = kind;
    c.slots[surface_slot::kEnergyPolicy] = policy;
    for (const auto& [slot, f] : slots) c.slots[slot] = f;
    return c;
}

std::vector<SurfaceClosure> surface_closures() {
    // Materials pick these rows by index. Rows 1 and 2 differ only in the energy policy: in band 2
    // their front reflectance 0.6 and transmittance 0.45 add up to 1.05, so the policy has
    // something to act on. Row 5 has the bare kind number 7 with the Lambertian fields, and row 6
    // takes its front reflectance from the NaN and the infinity of field 19.
    return {closure(kClosureDiffuse, 0, {{0, 0}, {1, 1}, {2, 2}}),
            closure(kClosureDiffuse, 0, {{0, 3}, {1, 4}, {2, 5}}),
            closure(kClosureDiffuse, kEnergyPolicyRescale, {{0, 3}, {1, 4}, {2, 5}}),
            closure(kClosureRpv, 0, {{4, 6}, {5, 7}, {6, 8}, {7, 9}}),
            closure(kClosureWater, 0, {{8, 10}, {9, 11}, {10, 12}, {11, 13}, {12, 14}}),
            closure(7, 0, {{0, 0}, {1, 1}, {2, 2}}),
            closure(kClosureDiffuse, 0, {{0, 19}, {1, 1}, {2, 2}}),
            closure(kClosureDiffuse, 0, {{0, 3}, {1, 3}, {2, 5}})};  // back reflectance of the wrong quantity
}

std::vector<ThermalClosure> thermal_closures() {
    // Each row holds three temperature fields, then the emissivity field and a flag. Row 0 takes
    // 300 from field 16 three times, and row 1 mixes 300, 290 and 300 with the flag set. Row 2
    // starts with the NaN of field 18 and row 3 with field 23, whose offset 100 is past the table.
    // Row 5 names field 0, a reflectance, as its emissivity. There are eight rows, as many as in
    // surface_closures().
    return {{{16, 16, 16}, 15, 0, {}}, {{16, 17, 16}, 15, 1, {}}, {{18, 16, 16}, 15, 0, {}}, {{23, 16, 16}, 15, 0, {}},
            {{17, 17, 17}, 15, 0, {}}, {{17, 17, 17}, 0, 0, {}},  {{17, 17, 17}, 15, 0, {}}, {{17, 17, 17}, 15, 0, {}}};
}

// The three temperatures go to params[2] to params[4]. The default of 305 differs from the 300 and
// 290 that the temperature fields hold, so a result shows whether it came from the material or
// from a field.
SceneMaterial material(int32_t type, uint32_t model, int32_t closure_index, int32_t offset, float t0 = 305.0f,
                       float t1 = 0.0f, float t2 = 0.0f) {
    SceneMaterial m;
    m.type = type;
    m.surface_model_id = model;
    m.closure_index = closure_index;
    m.spectral_offset = offset;
    m.params[2] = t0;
    m.params[3] = t1;
    m.params[4] = t2;
    return m;
}

std::vector<SceneMaterial> materials() {
    constexpr int32_t kSurface = kMaterialRegisteredSurface;
    // The tests address materials by position. The first six pair a closure with the parameter
    // block that holds the same numbers, so the compiled fields and the constant profile describe
    // one surface. From the seventh on, each entry breaks something: the model id, the closure
    // row, the closure index or the parameter offset. Offset 43 covers infinity, 300 and one index
    // past the 45 values, and four RPV blocks from offset 40 would run to 51.
    return {material(0, kNoSurfaceModelId, 0, 0),
            material(kSurface, kSurfaceLambertianId, 0, 0),
            material(kSurface, kSurfaceDiffuseTransmitterId, 1, 3),
            material(kSurface, kSurfaceDiffuseTransmitterId, 2, 3, 300.0f, 310.0f, 320.0f),
            material(kSurface, kSurfaceRpvId, 3, 12),
            material(kSurface, kSurfaceWaterId, 4, 24),
            material(kSurface, kNoSurfaceModelId, 0, 0),  // no registered model
            material(kSurface, 0x1234u, 0, 0),
            material(0, kNoSurfaceModelId, 5, 0),
            material(0, kNoSurfaceModelId, 6, 0),
            material(0, kNoSurfaceModelId, 7, 0),
            material(kSurface, kSurfaceLambertianId, -1, 0),
            material(kSurface, kSurfaceLambertianId, 99, 0),
            material(kSurface, kSurfaceLambertianId, 0, 43),
            material(kSurface, kSurfaceLambertianId, 0, -1, -5.0f),
            material(kSurface, kSurfaceRpvId, 3, 40, kNaN)};
}

// A case over the tables of this file, evaluating `material` in `band`.
ClosureCase table_case(int32_t surface_closures, int32_t thermal_closures, int32_t material, int32_t band) {
    // The braces zero every member not set below, which leaves the profile, the face and the
    // offset at 0. The two fields set to -1 need it spelled out, because 0 would name a real entry
    // of fields().
    ClosureCase c{};
    // This is the length of kParams alone, 45, although the buffer uploaded with it holds 48
    // floats. The three extra ones are the wavelengths and must not count as parameters.
    c.param_count = static_cast<int32_t>(kParams.size());
    c.field_count = static_cast<int32_t>(fields().size());
    c.surface_closure_count = surface_closures;
    c.thermal_closure_count = thermal_closures;
    c.band_count = kClosureBands;
    c.band_wavelength_count = static_cast<int32_t>(kWavelengths.size());
    c.published_temperature_field = -1;
    c.material = material;
    c.band = band;
    c.field = -1;
    return c;
}

// The host's material tables and the records the device reads for them.
struct MaterialTables {
    // Members are initialised in the order they are declared, so the host tables must stay above
    // the device tables packed from them. The tests also unpack this struct with structured
    // bindings, which go by position: adding, removing or moving a member means changing those
    // lists as well.
    std::vector<PropertyField> host_fields = fields();
    std::vector<SurfaceClosure> host_closures = surface_closures();
    std::vector<ThermalClosure> host_thermal = thermal_closures();
    std::vector<SceneMaterial> host_materials = materials();
    std::vector<DevicePropertyField> device_fields =
        pack_property_and_surface_records(host_fields, host_closures).first;
    std::vector<DeviceSurfaceClosure> device_closures =
        pack_property_and_surface_records(host_fields, host_closures).second;
    std::vector<BackwardOpticalMaterialRecord> device_materials = pack_materials(host_materials);
    std::vector<float> spectral_table = with_wavelengths(kParams);

    static std::vector<BackwardOpticalMaterialRecord> pack_materials(const std::vector<SceneMaterial>& materials) {
        std::vector<BackwardOpticalMaterialRecord> records;
        for (const SceneMaterial& m : materials) records.push_back(pack_backward_optical_material(m));
        return records;
    }
    // The table is taken by value, so the wavelengths are appended to a copy and kParams keeps its
    // 45 entries. The first wavelength lands at index 45, which equals param_count.
    static std::vector<float> with_wavelengths(std::vector<float> table) {
        table.insert(table.end(), kWavelengths.begin(), kWavelengths.end());
        return table;
    }
};

// Builds one list of cases, runs the device program over all of them at once, then repeats each
// case with the host functions and compares field by field. Mismatches collect in cmp and are
// reported together at the end, so one failure does not hide the rest.
TEST_F(TwinTest, ConstantClosuresAndPropertyValuesMatchTheHost) {
    const MaterialTables tables;
    // The names bind to the members of tables by reference. The views built below keep raw
    // pointers into these vectors, so tables has to outlive the comparison loop.
    const auto& [host_fields, host_closures, host_thermal, host_materials, device_fields, device_closures,
                 device_materials, spectral_table] = tables;

    std::vector<ClosureCase> cases;
    const int32_t offsets[] = {-1, 0, 42, 44, 45, 3};
    for (int32_t m = 0; m < static_cast<int32_t>(host_materials.size()); ++m) {
        // The range takes in -1 and 3, one step outside the valid bands on either side. With 16
        // materials, 5 bands and 8 variants this makes 640 cases.
        for (int32_t band = -1; band <= kClosureBands; ++band) {
            for (uint32_t variant = 0; variant < 8; ++variant) {
                ClosureCase c = table_case(static_cast<int32_t>(host_closures.size()),
                                           static_cast<int32_t>(host_thermal.size()), m, band);
                c.constant_profile = variant & 1;
                c.back_face = (variant >> 1) & 1;
                // Field 17 is the inline temperature of 290, so with the third bit set a published
                // temperature competes with those of the material and its thermal closure.
                c.published_temperature_field = variant & 4 ? 17 : -1;
                const size_t k = cases.size();
                // The running number k also drives the property lookups, which do not depend on
                // the material. For k = 27 the field is 27 % 26 - 1 = 0 with its own quantity, the
                // element is 1 and the offset 44. For k = 28 the field is 1, but 28 is a multiple
                // of 7, so the quantity becomes 28 % 19 = 9 instead of the field's own. The range
                // test comes first because host_fields[c.field] may only be read for an existing
                // field.
                c.field = static_cast<int32_t>(k % (host_fields.size() + 2)) - 1;  // -1 to one past the end
                c.quantity = c.field >= 0 && c.field < c.field_count && k % 7 ? host_fields[c.field].quantity
                                                                              : static_cast<uint32_t>(k % 19);
                c.element = static_cast<int32_t>(k % 5) - 1;
                c.offset = offsets[k % 6];
                cases.push_back(c);
            }
        }
    }
    // The tables are passed by position: parameters with wavelengths, fields, surface closures,
    // thermal closures, materials. The twin_field_surface program below gets the same order.
    // Results come back one per case, at the same index.
    const std::vector<ClosureResult> device = run_twin<ClosureResult>(
        *context, twin_program("twin_material_closure"), cases,
        {table_bytes(spectral_table), table_bytes(device_fields), table_bytes(device_closures),
         table_bytes(pack_thermal_closure_records(host_thermal)), table_bytes(device_materials)});

    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const ClosureCase& c = cases[i];
        const ClosureResult& d = device[i];
        // The view is built from the counts in the case, so host and device work with the same
        // limits. Its params cover kParams without the wavelengths, matching param_count.
        MaterialTablesView view;
        view.fields = host_fields.data();
        view.field_count = c.field_count;
        view.surface_closures = host_closures.data();
        view.surface_closure_count = c.surface_closure_count;
        view.thermal_closures = host_thermal.data();
        view.thermal_closure_count = c.thermal_closure_count;
        view.band_count = kClosureBands;
        view.band_wavelengths_nm = kWavelengths.data();
        view.band_wavelength_count = c.band_wavelength_count;
        view.params = SpectralParamsView{kParams.data(), static_cast<int64_t>(kParams.size())};
        view.constant_profile = static_cast<uint8_t>(c.constant_profile);
        view.published_temperature_field = c.published_temperature_field;
        ShadingContext ctx;
        ctx.band = c.band;
        // This has to follow the setup of the view, whose wavelength table it reads. It is called
        // for bands -1 and 3 too, and the value it gives there is compared with the device's
        // further down.
        ctx.band_wavelength_nm = view.band_wavelength(c.band);
        ctx.back_face = static_cast<uint8_t>(c.back_face);
        const SceneMaterial& m = host_materials[c.material];

        const ClosureEvaluation e = evaluate_surface_closure(view, m, ctx);
        // The order here is the layout of closure[] in the device result. The next test reads it
        // by number as well: 0 is the reflectance, 4 the absorptance and 13 the refractive index.
        const float closure[14] = {e.reflectance, e.back_reflectance, e.transmittance, e.side_reflectance,
                                   e.absorptance, e.rpv_rho0,         e.rpv_k,         e.rpv_theta,
                                   e.rpv_rho_c,   e.specular_weight,  e.roughness_u,   e.roughness_v,
                                   e.orientation, e.refractive_index};
        for (int k = 0; k < 14; ++k) cmp.close("evaluate_surface_closure", i, d.closure[k], closure[k]);
        cmp.exact("closure kind", i, d.kind, e.kind);
        cmp.exact("closure valid", i, d.valid, uint32_t{e.valid});
        const BandAverage a = band_average_closure(view, m, ctx);
        cmp.close("band_average_closure side", i, d.average[0], a.side_reflectance);
        cmp.close("band_average_closure transmittance", i, d.average[1], a.transmittance);
        cmp.exact("band average valid", i, d.average_valid, uint32_t{a.valid});
        const ThermalEvaluation t = evaluate_thermal_material(view, m, ctx);
        for (int k = 0; k < 3; ++k) cmp.bits("thermal temperature", i, d.thermal[k], t.temperature[k]);
        cmp.bits("thermal emissivity", i, d.thermal[3], t.emissivity);
        cmp.exact("three temperatures", i, d.three_temperature, uint32_t{t.three_temperature});
        cmp.exact("thermal valid", i, d.thermal_valid, uint32_t{t.valid});
        // constant_property_value takes the field itself, so the host can be asked only when the
        // index exists. The two resolvers below take the index and are compared for -1 and one
        // past the end as well.
        if (c.field >= 0 && c.field < c.field_count) {
            const PropertyValue v = constant_property_value(view, host_fields[c.field], c.element);
            cmp.bits("constant_property_value", i, d.constant_value, v.value);
            cmp.exact("constant valid", i, d.constant_valid, uint32_t{v.valid});
        }
        const PropertyValue s = resolve_spectral_property(view, c.field, ctx, c.quantity);
        cmp.bits("resolve_spectral_property", i, d.spectral_value, s.value);
        cmp.exact("spectral valid", i, d.spectral_valid, uint32_t{s.valid});
        const PropertyValue r = resolve_scalar_property(view, c.field, ctx, c.quantity);
        cmp.bits("resolve_scalar_property", i, d.scalar_value, r.value);
        cmp.exact("scalar valid", i, d.scalar_valid, uint32_t{r.valid});
        cmp.bits("band_value", i, d.band_value, static_cast<float>(view.params.band_value(c.offset, c.band)));
        cmp.bits("band_wavelength", i, d.wavelength, ctx.band_wavelength_nm);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// A constant Lambertian closure of 0.3 through the device's closure path
// gives 0.3 in every band, and a registered Surface without a built-in
// model gives no closure, as on the host.
TEST_F(TwinTest, AConstantLambertianClosureReflectsItsValueInEveryBand) {
    const std::vector<PropertyField> host_fields = fields();
    const auto [device_fields, device_closures] = pack_property_and_surface_records(host_fields, surface_closures());
    std::vector<float> spectral_table = kParams;
    spectral_table.insert(spectral_table.end(), kWavelengths.begin(), kWavelengths.end());
    // This table has its own numbering: 0 is the Lambertian material and 1 the one without a
    // model. Both use closure 0 and parameter offset 0, so nothing but the model id separates
    // them.
    const std::vector<BackwardOpticalMaterialRecord> device_materials{
        pack_backward_optical_material(material(kMaterialRegisteredSurface, kSurfaceLambertianId, 0, 0)),
        pack_backward_optical_material(material(kMaterialRegisteredSurface, kNoSurfaceModelId, 0, 0))};
    std::vector<ClosureCase> cases;
    for (int32_t m = 0; m < 2; ++m) {
        for (uint32_t profile = 0; profile < 2; ++profile) {
            for (int32_t band = 0; band < kClosureBands; ++band) {
                // Counts of 1 expose only the first surface and thermal closure, although the
                // buffers hold all eight. The two materials need no more than closure 0.
                ClosureCase c = table_case(1, 1, m, band);
                c.constant_profile = profile;
                cases.push_back(c);
            }
        }
    }
    const std::vector<ClosureResult> device = run_twin<ClosureResult>(
        *context, twin_program("twin_material_closure"), cases,
        {table_bytes(spectral_table), table_bytes(device_fields), table_bytes(device_closures),
         table_bytes(pack_thermal_closure_records(thermal_closures())), table_bytes(device_materials)});
    for (size_t i = 0; i < cases.size(); ++i) {
        const bool lambertian = cases[i].material == 0;
        // Without a registered model only the constant profile reads the
        // blocks, and refuses; the compiled road serves any material.
        const bool expected = lambertian || cases[i].constant_profile == 0;
        // The results are held against literal numbers and not against the host, so an error
        // shared by both sides would still show. The absorptance of 0.7 is what 0.3 reflected and
        // nothing transmitted leave of 1, and 1.0f - 0.3f is exactly 0.7f, which lets the
        // comparison be exact. The refractive index keeps its default even where the closure is
        // refused and the other two values are 0.
        EXPECT_EQ(device[i].valid, expected ? 1u : 0u) << i;
        EXPECT_EQ(device[i].closure[0], expected ? 0.3f : 0.0f) << i;
        EXPECT_EQ(device[i].closure[4], expected ? 0.7f : 0.0f) << i;
        EXPECT_EQ(device[i].closure[13], kDefaultRefractiveIndex) << i;
    }
}

// Registered Surfaces through the closure path: lobe values (thermal ones
// too), albedos and sampled directions, at hits with a tilted shading normal
// (the water's orientation turns with it) and at bare points.
TEST_F(TwinTest, RegisteredSurfacesEvaluateAndSampleAsOnTheHost) {
    const MaterialTables tables;
    const auto& [host_fields, host_closures, host_thermal, host_materials, device_fields, device_closures,
                 device_materials, spectral_table] = tables;
    std::vector<FieldSurfaceCase> cases;
    Pcg32 draw;
    // The fixed seed gives the same sequence of random numbers on each run, so a failing case
    // index can be looked up again.
    draw.seed(14, 14);
    for (int32_t m = 0; m < static_cast<int32_t>(host_materials.size()); ++m) {
        for (int k = 0; k < 48; ++k) {
            FieldSurfaceCase c{};
            const Vec3f wi = testing::unit_vector(draw.next_float(), 0.5f * draw.next_float());
            const Vec3f wo = testing::unit_vector(draw.next_float(), draw.next_float());
            // The first two cases of each material look straight along the normal. wi has been
            // drawn by then all the same, so replacing it does not shift the random numbers of the
            // later cases.
            c.first = testing::v4(k < 2 ? Vec3f{0, 0, 1} : wi);
            c.second = testing::v4(k % 3 == 0 ? Vec3f{wo.x, wo.y, std::fabs(wo.z)} : wo);
            c.uniforms = {draw.next_float(), draw.next_float(), draw.next_float(), 0.0f};
            c.shading_normal = testing::v4(k % 2 ? normalize(Vec3f{0.3f, -0.4f, 1.0f}) : Vec3f{0, 0, 1});
            c.param_count = static_cast<int32_t>(kParams.size());
            c.field_count = static_cast<int32_t>(host_fields.size());
            c.surface_closure_count = static_cast<int32_t>(host_closures.size());
            c.thermal_closure_count = static_cast<int32_t>(host_thermal.size());
            c.material = m;
            // Every setting derives from k with its own period, so they combine without nested
            // loops. For k = 29 the band is 29 % 3 = 2, the side is 0, and the thermal, hit,
            // direction-only and constant-profile flags are all set. For k = 7 the band is -1,
            // since 7 % 4 is 3.
            c.band = k % 4 == 3 ? -1 : k % 3;
            c.side = (k / 2) % 2;
            c.thermal = k % 5 == 4;
            c.has_hit = (k / 4) % 2;
            c.direction_only = (k / 8) % 2;
            c.constant_profile = (k / 16) % 2;
            cases.push_back(c);
        }
    }
    const std::vector<FieldSurfaceResult> device = run_twin<FieldSurfaceResult>(
        *context, twin_program("twin_field_surface"), cases,
        {table_bytes(spectral_table), table_bytes(device_fields), table_bytes(device_closures),
         table_bytes(pack_thermal_closure_records(host_thermal)), table_bytes(device_materials)});
    TwinComparison cmp;
    // The lobes' bounds (see the lobe twins); the water's orientation goes
    // through sin and cos of its angle.
    const FloatBound lobe_bound{64, 2e-5f, 1e-7f};
    // Applies to the sampled direction both before and after it is turned into the frame of the
    // shading normal.
    const FloatBound direction_bound{16, 4e-6f, 1e-6f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const FieldSurfaceCase& c = cases[i];
        const FieldSurfaceResult& d = device[i];
        MaterialTablesView view;
        view.fields = host_fields.data();
        view.field_count = c.field_count;
        view.surface_closures = host_closures.data();
        view.surface_closure_count = c.surface_closure_count;
        view.thermal_closures = host_thermal.data();
        view.thermal_closure_count = c.thermal_closure_count;
        view.band_count = kClosureBands;
        view.band_wavelengths_nm = kWavelengths.data();
        view.band_wavelength_count = static_cast<int32_t>(kWavelengths.size());
        view.params = SpectralParamsView{kParams.data(), static_cast<int64_t>(kParams.size())};
        view.constant_profile = static_cast<uint8_t>(c.constant_profile);
        ShadingContext site;
        site.shading_normal = testing::v3(c.shading_normal);
        const SceneMaterial& m = host_materials[c.material];
        const uint8_t side = static_cast<uint8_t>(c.side);
        cmp.close("evaluate_field_surface", i, d.value,
                  evaluate_field_surface(view, m, c.band, testing::v3(c.first), testing::v3(c.second), side,
                                         c.thermal != 0, site, c.has_hit != 0),
                  lobe_bound);
        cmp.close("field_surface_albedo", i, d.albedo, field_surface_albedo(view, m, c.band, side, site));
        // The request is input and output at once: sampling writes the sample and the pdf back
        // into it, so they are read only after the call. It holds pointers to the view, the
        // material and the site, which must stay alive until then.
        FieldScatteringRequest request;
        request.view = &view;
        request.material = &m;
        request.site = &site;
        request.has_hit = c.has_hit != 0;
        request.side = side;
        request.direction_only = static_cast<uint8_t>(c.direction_only);
        request.first = testing::v3(c.first);
        request.uniforms[0] = c.uniforms.x;
        request.uniforms[1] = c.uniforms.y;
        request.uniforms[2] = c.uniforms.z;
        sample_field_surface_scattering(request);
        cmp.exact("sample valid", i, d.sample_valid, uint32_t{request.sample.valid});
        cmp.close("sample pdf", i, d.pdf, request.pdf, FloatBound{64, 2e-4f, 1e-7f});
        // The host turns the direction by the site's normal whether or not the case has a hit. The
        // comparison also runs when the sample is invalid, so both sides have to leave the same
        // direction behind after a refusal.
        const Vec3f world = rotate_to_normal_frame(request.sample.direction, site.shading_normal);
        // Spelling out std::pair in the first entry fixes the element type of the list; the second
        // entry could not be deduced from its braces alone.
        for (const auto& [dv, hv] : {std::pair{d.sample_direction, request.sample.direction}, {d.world, world}}) {
            cmp.close("sampled direction x", i, dv.x, hv.x, direction_bound);
            cmp.close("sampled direction y", i, dv.y, hv.y, direction_bound);
            cmp.close("sampled direction z", i, dv.z, hv.z, direction_bound);
        }
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// No buffer is ever empty: an empty table packs to one record of zeros.
TEST(MaterialRecords, EmptyTablesPackToOneRecordOfZeros) {
    const auto [fields, closures] = pack_property_and_surface_records({}, {});
    const std::vector<DeviceThermalClosure> thermal = pack_thermal_closure_records({});
    ASSERT_EQ(fields.size(), 1u);
    ASSERT_EQ(closures.size(), 1u);
    ASSERT_EQ(thermal.size(), 1u);
    // Parentheses give 32 zero bytes, where braces would give a single byte of value 32. Comparing
    // whole vectors also pins each of the three record types to a size of 32 bytes, so a changed
    // layout fails here.
    const std::vector<uint8_t> zeros(32);
    EXPECT_EQ(testing::table_bytes(fields), zeros);
    EXPECT_EQ(testing::table_bytes(closures), zeros);
    EXPECT_EQ(testing::table_bytes(thermal), zeros);
}

// Per-primitive StateField fields: a spectral resource of 2 bands in either
// topology, a scalar one, rows of the wrong kind, quantity, domain or band
// count, one past the value table, and a NaN value.
TEST_F(TwinTest, StateFieldPropertiesResolveAsOnTheHost) {
    constexpr uint32_t kSif = 8;
    constexpr uint32_t kTemperature = 5;
    // Going by the rows and their notes, the columns are value kind, quantity, domain, topology,
    // first value, elements and bands. The sixth row needs 3 * 2 = 6 values from index 10, so its
    // last one would be at 15, while the table ends at 14.
    const std::vector<turbid::StateFieldResource> resources{
        {1, kSif, 0, 0, 0, 3, 2},  // spectral, band-minor: values 0..5
        {1, kSif, 0, 1, 6, 3, 2},  // spectral, element-minor: values 6..11
        {0, kTemperature, 0, 0, 12, 3, 1},  // scalar: 12..14
        {1, kSif, 1, 0, 0, 3, 2},  // another domain
        {0, kSif, 0, 0, 0, 3, 2},  // scalar row for a spectral field
        {1, kSif, 0, 0, 10, 3, 2},  // past the values
        {1, kSif, 0, 0, 0, 3, 3},  // three bands for a two-band field
    };
    // The NaN sits at index 11, the last of the six values of the second resource, so only the
    // last element and band of that row reach it. The scalar temperatures follow at 12 to 14.
    std::vector<float> values{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 1.1f, 1.2f, 1.3f, 1.4f, 1.5f, kNaN, 300, 310, 320};
    std::vector<PropertyField> fields;
    for (int32_t r = 0; r < static_cast<int32_t>(resources.size()); ++r) {
        const bool scalar = r == 2;
        // Field r points at resource r through the offset slot. All fields but the scalar one
        // declare two bands, so the rows with another domain, value kind or band count are wrong
        // in the resource and not in the field.
        fields.push_back({kFieldSourceStateField, scalar ? kFieldValueScalar : kFieldValueSpectral,
                          scalar ? kTemperature : kSif, r, scalar ? 1u : 2u, 0.0f, -1});
    }
    fields.push_back({kFieldSourceStateField, kFieldValueSpectral, kSif, 99, 2, 0.0f, -1});  // no such resource
    const auto [device_fields, device_closures] = pack_property_and_surface_records(fields, {});
    std::vector<StateFieldCase> cases;
    // Fields, elements and bands each run one step past both ends of the two-band resources with
    // three elements. Asking for both quantities makes every field meet one that is not its own.
    // That gives 10 * 2 * 5 * 4 = 400 cases.
    for (int32_t field = -1; field <= static_cast<int32_t>(fields.size()); ++field) {
        for (uint32_t quantity : {kSif, kTemperature}) {
            for (int32_t element = -1; element <= 3; ++element) {
                for (int32_t band = -1; band <= 2; ++band) {
                    StateFieldCase c{};
                    c.field_count = static_cast<int32_t>(fields.size());
                    c.field = field;
                    c.quantity = quantity;
                    // The global id wins; the mesh-local one stands in without it.
                    c.global_primitive_id = cases.size() % 3 ? element : -1;
                    c.primitive_id = element;
                    c.band = band;
                    cases.push_back(c);
                }
            }
        }
    }
    // One float, so that the table slot between the values and the surface closures is not empty.
    // This program takes its tables in another order than the two closure programs, with the
    // fields first.
    const std::vector<float> none{0.0f};
    const std::vector<StateFieldResult> device = run_twin<StateFieldResult>(
        *context, twin_program("twin_state_field"), cases,
        {table_bytes(device_fields), table_bytes(pack_state_field_rows(resources.data(), int32_t(resources.size()))),
         table_bytes(values), table_bytes(none), table_bytes(device_closures),
         table_bytes(pack_thermal_closure_records({}))});
    TwinComparison cmp;
    // One view serves all cases, because only the shading context, the field and the quantity
    // change from case to case.
    MaterialTablesView view;
    view.fields = fields.data();
    view.field_count = static_cast<int32_t>(fields.size());
    view.state_fields = StateFieldTablesView{resources.data(), static_cast<int32_t>(resources.size()), values.data(),
                                             static_cast<int64_t>(values.size())};
    int resolved = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const StateFieldCase& c = cases[i];
        ShadingContext ctx;
        ctx.global_primitive_id = c.global_primitive_id;
        ctx.primitive_id = c.primitive_id;
        ctx.band = c.band;
        const PropertyValue s = resolve_spectral_property(view, c.field, ctx, c.quantity);
        cmp.exact("spectral valid", i, device[i].spectral_valid, uint32_t{s.valid});
        // Validity is compared in every case, but the value only where the host resolves it, so
        // what a refused lookup leaves in the value is not checked here.
        if (s.valid) cmp.bits("spectral value", i, device[i].spectral_value, s.value);
        const PropertyValue r = resolve_scalar_property(view, c.field, ctx, c.quantity);
        cmp.exact("scalar valid", i, device[i].scalar_valid, uint32_t{r.valid});
        if (r.valid) cmp.bits("scalar value", i, device[i].scalar_value, r.value);
        resolved += int{s.valid} + int{r.valid};
    }
    // Both topologies and the scalar resolve somewhere in the table.
    EXPECT_GT(resolved, 20);
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
