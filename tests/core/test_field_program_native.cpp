/*
 * Checks that the requirements a native scene implies are derived as expected and compared with
 * the record the compiler supplied. Model bits come from closure kinds, media and workflow;
 * texture bits come from the bindings and the settings they point at. A FieldProgramState holds
 * the compiler's record, and set_requirements must succeed before compiler_requirements or
 * native_requirements can be read. native_requirements derives the scene's own needs and refuses
 * when they differ from that record. select_process_field_program turns a matching pair into a
 * program key, or returns an unselected result when no record was set.
 */
#include "core/field_program_native.h"

#include "tests/support/field_program_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvik::backend;
using orvik::test::expect_mismatch;
using orvik::test::kCpuSource;
using orvik::test::kIdentity;

constexpr std::int32_t kDiffuse = 0, kRpv = 1, kWater = 2;  // SurfaceClosure kinds
constexpr std::int32_t kVegetation = 0, kHomogeneous = 1;     // medium kinds

// Owns the arrays a NativeFieldSceneData views.
struct SceneFixture {
    std::vector<std::int32_t> closure_kinds;
    std::vector<std::int32_t> material_medium_ids;
    std::vector<std::int32_t> medium_kinds;
    std::vector<FieldTextureBindingUse> bindings;
    std::vector<FieldTextureSettings> textures;

    // The first member is the material count, filled here from the closures; a test that needs the
    // two to differ overwrites it in the returned struct. The fixture must outlive the result.
    NativeFieldSceneData data() const {
        return {closure_kinds.size(), closure_kinds, material_medium_ids, medium_kinds, bindings, textures};
    }
};

SceneFixture lambert_scene() { return {{kDiffuse, kDiffuse}, {}, {}, {}, {}}; }

// The eight masks share one type, so a swapped pair still compiles: keep to the parameter order. A
// call ending in 0, 0, 0, 0, 0, 0, 1, 3, false means no texture bits, models 0x1, domains 0x3 and
// no footprint. The identity is a valid one, so a mismatch comes from the other arguments.
FieldProgramState state_with(const char* workflow, const char* profile, std::uint64_t value_types,
                             std::uint64_t representations, std::uint64_t mappings, std::uint64_t filters,
                             std::uint64_t wraps, std::uint64_t quantities, std::uint64_t models, std::uint64_t domains,
                             bool footprint, std::uint32_t version = 1) {
    FieldProgramState s;
    s.set_requirements(workflow, profile, value_types, representations, mappings, filters, wraps, quantities, models,
                       domains, footprint, version, kIdentity);
    return s;
}

// Outside the thermal workflow a diffuse closure sets bit 0, RPV bit 1 and water bit 4, so RPV
// with water gives 0x2 | 0x10 = 0x12. A vegetation medium adds bit 0 as well.
TEST(DeriveNativeModels, ByClosureKindsMediaAndWorkflow) {
    const struct {
        const char* name;
        std::uint8_t workflow;
        SceneFixture scene;
        // Expected mask. 8 is the fallback when nothing else sets a bit. A material whose medium
        // id names a homogeneous medium is skipped, so an RPV boundary alone yields 8 and not 2;
        // with vegetation inside, it yields 2 | 1 = 3.
        std::uint64_t models;
    } cases[] = {
        {"empty scene", kFieldWorkflowOpticalSurface, {}, 8},
        {"diffuse materials", kFieldWorkflowOpticalSurface, lambert_scene(), 1},
        {"RPV and water", kFieldWorkflowOpticalSurface, {{kRpv, kWater}, {}, {}, {}, {}}, 0x12},
        {"unknown closure kind counts as diffuse", kFieldWorkflowLidar, {{7}, {}, {}, {}, {}}, 1},
        {"vegetation medium alone", kFieldWorkflowOpticalSurface, {{}, {}, {kVegetation}, {}, {}}, 1},
        {"homogeneous medium alone", kFieldWorkflowOpticalSurface, {{}, {}, {kHomogeneous}, {}, {}}, 8},
        {"only material bounds a homogeneous medium",
         kFieldWorkflowOpticalSurface,
         {{kRpv}, {0}, {kHomogeneous}, {}, {}},
         8},
        {"vegetation boundary still counts", kFieldWorkflowOpticalSurface, {{kRpv}, {0}, {kVegetation}, {}, {}}, 0x3},
        {"medium id out of range is no boundary",
         kFieldWorkflowOpticalSurface,
         {{kWater}, {1}, {kHomogeneous}, {}, {}},
         0x10},
        {"negative medium id is no boundary",
         kFieldWorkflowOpticalSurface,
         {{kWater}, {-1}, {kHomogeneous}, {}, {}},
         0x10},
        {"thermal: bit 2 per material", kFieldWorkflowThermalSurface, {{kRpv, kWater}, {}, {}, {}, {}}, 4},
        {"thermal: homogeneous boundary only",
         kFieldWorkflowThermalSurface,
         {{kDiffuse}, {0}, {kHomogeneous}, {}, {}},
         8},
        {"thermal: vegetation media do not count", kFieldWorkflowThermalSurface, {{}, {}, {kVegetation}, {}, {}}, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive_native_models(c.workflow, c.scene.data()), c.models) << c.name;
    }
}

// The material count and the closure list are separate inputs. The thermal workflow goes by the
// count and sets bit 2 for two materials, while the optical workflow reads the closures, finds
// none and falls back to 8.
TEST(DeriveNativeModels, ThermalCountsMaterialsBeforeTheirClosuresAreCompiled) {
    SceneFixture scene;
    NativeFieldSceneData data = scene.data();
    data.num_materials = 2;  // materials added, no closure compiled yet
    EXPECT_EQ(derive_native_models(kFieldWorkflowThermalSurface, data), 4u);
    EXPECT_EQ(derive_native_models(kFieldWorkflowOpticalSurface, data), 8u);
}

// Each settings row reads representation, mapping, filter, wrap, and each value n sets bit n of
// its mask. Thus {1, 0, 2, 0} gives 2, 1, 4, 1. A binding reads quantity, then texture index.
// Textures without a binding add nothing, as the first case shows.
TEST(DeriveTextureFieldRequirements, BoundTexturesSetTheirBits) {
    const struct {
        const char* name;
        std::vector<FieldTextureBindingUse> bindings;
        std::vector<FieldTextureSettings> textures;
        // The value type depends on the quantity bound: quantity 5 sets bit 0, the other
        // quantities in this table set bit 1. Bits from several bindings are joined, so quantities
        // 1 and 13 give 0x2 | 0x2000 = 0x2002.
        std::uint64_t value_types, representations, mappings, filters, wraps, quantities;
        // Set by filter 2 only among these rows; filter 64 lands on bit 0 of the mask and asks for
        // no footprint.
        bool footprint;
        // The smallest profile that covers all bindings: constant with none, sampled when only
        // representation 0 is used, reconstructed as soon as one bound texture has representation
        // 1, even beside a sampled one.
        std::uint8_t profile;
    } cases[] = {
        {"no bindings", {}, {{1, 1, 2, 1}}, 0, 0, 0, 0, 0, 0, false, kFieldKindConstant},
        // An RGB texture bound to quantity 1, MIP-filtered, uv mapping, clamp.
        {"RGB2Spec reflectance", {{1, 0}}, {{1, 0, 2, 0}}, 2, 2, 1, 4, 1, 2, true, kFieldKindReconstructed},
        {"tabulated temperature", {{5, 0}}, {{0, 1, 0, 1}}, 1, 1, 2, 1, 2, 0x20, false, kFieldKindSampled},
        {"two bindings of one texture",
         {{1, 0}, {13, 0}},
         {{0, 0, 1, 0}},
         2,
         1,
         1,
         2,
         1,
         0x2002,
         false,
         kFieldKindSampled},
        {"mixed encodings",
         {{2, 0}, {3, 1}},
         {{0, 0, 0, 0}, {1, 0, 0, 0}},
         2,
         3,
         1,
         1,
         1,
         0xC,
         false,
         kFieldKindReconstructed},
        // Bit numbers wrap at 64: quantity 65 sets bit 1.
        {"bit numbers modulo 64", {{65, 0}}, {{0, 0, 64, 0}}, 2, 1, 1, 1, 1, 2, false, kFieldKindSampled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Workflow, models 5 and domains 3 are passed in and must come back unchanged, whatever
        // the textures hold.
        const FieldProgramRequirements n =
            derive_texture_field_requirements(c.bindings, c.textures, kFieldWorkflowSif, 5, 3);
        EXPECT_EQ(n.value_types, c.value_types);
        EXPECT_EQ(n.representations, c.representations);
        EXPECT_EQ(n.mappings, c.mappings);
        EXPECT_EQ(n.filters, c.filters);
        EXPECT_EQ(n.wraps, c.wraps);
        EXPECT_EQ(n.quantities, c.quantities);
        EXPECT_EQ(n.requires_footprint, c.footprint);
        EXPECT_EQ(n.profile, c.profile);
        EXPECT_EQ(n.workflow, kFieldWorkflowSif);
        EXPECT_EQ(n.models, 5u);
        EXPECT_EQ(n.domains, 3u);
        EXPECT_EQ(n.semantic_version, 1u);
        // Derived requirements carry no identity; only the compiler's record has one.
        EXPECT_TRUE(n.identity_sha256.empty());
    }
}

// With one texture, index 0 is the only valid resource. The first binding is valid and the second
// is not, so the check has to reach every binding. The values cover a negative index, the first
// one past the end and one far beyond it.
TEST(DeriveTextureFieldRequirements, DanglingBindingIsRefused) {
    const std::vector<FieldTextureSettings> one_texture = {{0, 0, 0, 0}};
    for (const std::int32_t resource : {-1, 1, 100}) {
        const std::vector<FieldTextureBindingUse> bindings = {{1, 0}, {2, resource}};
        expect_mismatch([&] { derive_texture_field_requirements(bindings, one_texture, 1, 1, 1); },
                        "native texture binding references no resource");
    }
}

TEST(FieldProgramState, WithoutRequirements) {
    const FieldProgramState s;
    EXPECT_FALSE(s.has_requirements());
    const SceneFixture scene = lambert_scene();
    expect_mismatch([&] { s.compiler_requirements(); }, "native scene has no compiler Field requirements");
    expect_mismatch([&] { s.native_requirements(scene.data()); }, "native scene has no compiler Field requirements");
}

// A set that throws must leave the state as it was, so the arguments have to be checked before the
// record is replaced. Here the refused call names another workflow and profile, and neither may
// show up afterwards.
TEST(FieldProgramState, RefusedSetKeepsTheEarlierRecord) {
    FieldProgramState s = state_with("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false);
    expect_mismatch([&] { s.set_requirements("lidar", "sampled", 0, 0, 0, 0, 0, 0, 1, 1, false, 1, "short"); },
                    "compiler requirement identity is not SHA-256");
    ASSERT_TRUE(s.has_requirements());
    EXPECT_EQ(s.compiler_requirements().workflow, kFieldWorkflowOpticalSurface);
    EXPECT_EQ(s.compiler_requirements().profile, kFieldKindConstant);

    // The same rule from an empty state: a refused first set must not leave a half-filled record
    // behind. Workflow names are matched by case, so "Lidar" is unknown where "lidar" is accepted.
    FieldProgramState empty;
    expect_mismatch([&] { empty.set_requirements("Lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1, kIdentity); },
                    "compiler supplied an unknown workflow 'Lidar'");
    EXPECT_FALSE(empty.has_requirements());
}

TEST(FieldProgramState, SetReplacesAndClearResets) {
    FieldProgramState s = state_with("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false);
    // Uppercase hex digits pass the identity check and are stored as given, without folding to
    // lowercase.
    s.set_requirements("lidar", "sampled", 0, 0, 0, 0, 0, 0, 2, 1, false, 1, std::string(64, 'B'));
    EXPECT_EQ(s.compiler_requirements().workflow, kFieldWorkflowLidar);
    EXPECT_EQ(s.compiler_requirements().identity_sha256, std::string(64, 'B'));
    s.clear();
    EXPECT_FALSE(s.has_requirements());
    expect_mismatch([&] { s.compiler_requirements(); }, "native scene has no compiler Field requirements");
}

// Each row pairs a scene with a compiler record and names the first difference to be reported, if
// there is one. A plain surface scene needs domains 0x1; a vegetation medium raises that to 0x3.
TEST(FieldProgramState, NativeRequirementsOfScenes) {
    SceneFixture lambert = lambert_scene();
    SceneFixture rpv_water = {{kRpv, kWater}, {}, {}, {}, {}};
    SceneFixture vegetation = {{kDiffuse}, {}, {kVegetation}, {}, {}};
    SceneFixture rgb = {{kDiffuse}, {}, {}, {{1, 0}}, {{1, 0, 2, 0}}};
    SceneFixture rgb_temperature = {{kDiffuse}, {}, {}, {{5, 0}}, {{1, 0, 2, 0}}};

    const struct {
        const char* name;
        // A reference, so the scenes above have to stay alive for as long as the table is used.
        const SceneFixture& scene;
        FieldProgramState state;
        std::string reason;  // empty: the records match
    } cases[] = {
        {"Lambert scene, constant record", lambert,
         state_with("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false), ""},
        {"Lambert scene, volume domain", lambert,
         state_with("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, false),
         "compiler and native event domains differ"},
        {"Lambert scene, version 2", lambert,
         state_with("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 2),
         "compiler and native semantic versions differ"},
        {"Lambert scene, state profile", lambert, state_with("optical_surface", "state", 0, 0, 0, 0, 0, 0, 1, 1, false),
         "compiler and native minimum profiles differ"},
        {"RPV and water", rpv_water, state_with("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 3, 1, false),
         "compiler and native Property models differ (expected=0x3, observed=0x12)"},
        {"vegetation medium", vegetation, state_with("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, false), ""},
        {"RGB texture, reconstructed", rgb,
         state_with("optical_surface", "reconstructed", 2, 2, 1, 4, 1, 2, 1, 1, true), ""},
        {"RGB texture, sampled", rgb, state_with("optical_surface", "sampled", 2, 2, 1, 4, 1, 2, 1, 1, true),
         "compiler and native minimum profiles differ"},
        {"RGB texture on temperature", rgb_temperature,
         state_with("optical_surface", "reconstructed", 1, 2, 1, 4, 1, 0x20, 1, 1, true), ""},
        {"thermal workflow", lambert, state_with("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, 1, false), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A matching pair returns the requirements derived from the scene. They are compared with
        // the record through workflow and models, which shows that the record's workflow steered
        // the derivation: the Lambert scene gives models 1 as optical and 4 as thermal.
        if (c.reason.empty()) {
            const FieldProgramRequirements n = c.state.native_requirements(c.scene.data());
            EXPECT_EQ(n.workflow, c.state.compiler_requirements().workflow);
            EXPECT_EQ(n.models, c.state.compiler_requirements().models);
        } else {
            expect_mismatch([&] { c.state.native_requirements(c.scene.data()); }, c.reason);
        }
    }
}

// A missing record is no error here, unlike in native_requirements: the caller gets selected ==
// false and an empty key.
TEST(SelectProcessFieldProgram, UnselectedWithoutRequirements) {
    const SceneFixture scene = lambert_scene();
    const FieldProgramSelection s = select_process_field_program({}, scene.data(), "embree", "turbid", kCpuSource);
    EXPECT_FALSE(s.selected);
    EXPECT_TRUE(s.program.key.empty());
    EXPECT_EQ(s.compiler.semantic_version, 1u);
}

TEST(SelectProcessFieldProgram, KeysTheCompilersWorkflowAndProfileAtCapacity128) {
    const SceneFixture scene = {{kDiffuse}, {}, {kVegetation}, {}, {}};
    const FieldProgramState state = state_with("energy_balance", "constant", 0, 0, 0, 0, 0, 0, 1, 3, false);
    const FieldProgramSelection s = select_process_field_program(state, scene.data(), "optix", "turbid", kCpuSource);
    ASSERT_TRUE(s.selected);
    // The key joins backend, workflow, medium model, profile, capacity and version with colons.
    // Workflow and profile are those of the compiler's record.
    EXPECT_EQ(s.program.key, "optix:energy_balance:turbid:constant:128:v1");
    // Two identities travel side by side: the compiler's stays with its record, and the artifact
    // source's goes into the program's coverage. Swapping them would still give a well-formed
    // result, so both are checked.
    EXPECT_EQ(s.compiler.identity_sha256, kIdentity);
    EXPECT_EQ(s.program.coverage.identity_sha256, kCpuSource);
}

TEST(SelectProcessFieldProgram, MismatchAndBadIdentityAreRefused) {
    const SceneFixture scene = lambert_scene();
    const FieldProgramState wrong = state_with("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 3, false);
    expect_mismatch([&] { select_process_field_program(wrong, scene.data(), "embree", "turbid", kCpuSource); },
                    "compiler and native event domains differ");
    // This record matches the Lambert scene, which leaves the source identity as the only thing to
    // refuse.
    const FieldProgramState right = state_with("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false);
    expect_mismatch([&] { select_process_field_program(right, scene.data(), "embree", "turbid", "nope"); },
                    "native artifact source identity is not SHA-256");
}

}  // namespace
