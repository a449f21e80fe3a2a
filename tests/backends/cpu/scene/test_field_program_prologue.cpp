/*
 * Checks how the CPU backend picks a field program before tracing, from the requirements the
 * compiler recorded and the scene's own material, medium and texture tables. Most tests fill a
 * PrologueScene, record requirements in its state, then call select, which hands both sides to the
 * prologue. The result is either a selection whose key is compared as text or a mismatch whose
 * message is checked. Requirements have to be recorded before selecting, since a state without
 * them is refused. The last test takes the same route through a SceneDescription instead of loose
 * arrays.
 */
#include "backends/cpu/scene/field_program_prologue.h"

#include "backends/cpu/scene/scene_field_program.h"
#include "core/scene/scene_description.h"
#include "core/field_program_native.h"

#include "tests/support/field_program_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace orvik::backend;
using orvik::embree::CpuProgramKind;
using orvik::embree::run_cpu_field_program_prologue;
using orvik::embree::select_cpu_field_program;
using orvik::embree::StateFieldKindRaise;
using orvik::test::expect_mismatch;
using orvik::test::kCpuSource;
using orvik::test::kIdentity;

// Both zeros are valid because they index different tables: kDiffuse goes into closure_kinds, the
// other two into medium_kinds.
constexpr std::int32_t kDiffuse = 0, kVegetation = 0, kHomogeneous = 1;

// Holds the native side of the comparison next to the compiler's state. The defaults describe a
// mesh scene with one diffuse material, no media and no textures, so a test sets only what it
// varies.
struct PrologueScene {
    FieldProgramState state;
    std::vector<std::int32_t> closure_kinds = {kDiffuse};
    std::vector<std::int32_t> material_medium_ids;
    std::vector<std::int32_t> medium_kinds;
    std::vector<FieldTextureBindingUse> bindings;
    std::vector<FieldTextureSettings> textures;
    bool state_fields = false;

    FieldProgramSelection select(StateFieldKindRaise raise, CpuProgramKind kind = CpuProgramKind::by_media) const {
        // The first value is taken from the vector's size, so the material count cannot drift from
        // the closure list.
        const NativeFieldSceneData data{closure_kinds.size(), closure_kinds, material_medium_ids,
                                        medium_kinds,         bindings,      textures};
        return run_cpu_field_program_prologue(state, data, state_fields, raise, kind);
    }
    // Records a constant profile without textures; only the event domains vary. They are a bit
    // mask: 1 is surface events alone, 3 adds the second bit that scenes with media need.
    void require(std::uint64_t domains) {
        state.set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, domains, false, 1, kIdentity);
    }
};

TEST(CpuFieldProgramPrologue, SourceIdentityIsSha256Text) { EXPECT_TRUE(is_sha256_hex(kCpuSource)); }

TEST(CpuFieldProgramPrologue, RefusesASceneWithoutRequirements) {
    const PrologueScene scene;
    // Both raise modes are tried because the refusal must not depend on them.
    for (const auto raise : {StateFieldKindRaise::no, StateFieldKindRaise::when_published}) {
        expect_mismatch([&] { scene.select(raise); }, "native scene has no compiler Field requirements");
    }
}

// The third key part is turbid when the scene has any medium or the caller forces that kind. The
// fourth becomes state only if StateFields exist and the raise is when_published: with the flag
// true, when_published gives mesh:state, while no leaves mesh:constant.
TEST(CpuFieldProgramPrologue, KeysByMediaAndStateFields) {
    const struct {
        const char* name;
        std::vector<std::int32_t> media;
        bool state_fields;
        StateFieldKindRaise raise;
        const char* key;
        CpuProgramKind kind = CpuProgramKind::by_media;
    } cases[] = {
        {"mesh scene", {}, false, StateFieldKindRaise::when_published, "embree:optical_surface:mesh:constant:2500:v1"},
        {"vegetation medium",
         {kVegetation},
         false,
         StateFieldKindRaise::no,
         "embree:optical_surface:turbid:constant:2500:v1"},
        {"homogeneous medium",
         {kHomogeneous},
         false,
         StateFieldKindRaise::no,
         "embree:optical_surface:turbid:constant:2500:v1"},
        {"backward with StateFields",
         {},
         true,
         StateFieldKindRaise::when_published,
         "embree:optical_surface:mesh:state:2500:v1"},
        {"forward with StateFields", {}, true, StateFieldKindRaise::no, "embree:optical_surface:mesh:constant:2500:v1"},
        {"leaf transfer in a mesh scene",
         {},
         true,
         StateFieldKindRaise::no,
         "embree:optical_surface:turbid:constant:2500:v1",
         CpuProgramKind::turbid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrologueScene scene;
        scene.medium_kinds = c.media;
        scene.state_fields = c.state_fields;
        // The domains follow the media, not the requested kind: the forced turbid case has no
        // media and so still records 1.
        scene.require(c.media.empty() ? 1 : 3);
        const FieldProgramSelection s = scene.select(c.raise, c.kind);
        ASSERT_TRUE(s.selected);
        EXPECT_EQ(s.program.key, c.key);
        // The selection carries two identities: the program's is the CPU source hash, the
        // compiler's is the one passed to set_requirements.
        EXPECT_EQ(s.program.coverage.identity_sha256, kCpuSource);
        EXPECT_EQ(s.compiler.identity_sha256, kIdentity);
    }
}

// The raise applies to a constant profile only: a textured scene keeps its kind.
TEST(CpuFieldProgramPrologue, SampledProfileIsNotRaised) {
    PrologueScene scene;
    // One binding and one texture give the native side something to match the sampled requirements
    // recorded below.
    scene.bindings = {{1, 0}};
    scene.textures = {{0, 0, 1, 0}};  // tabulated, uv, bilinear, clamp
    scene.state_fields = true;
    scene.state.set_requirements("optical_surface", "sampled", 2, 1, 1, 2, 1, 2, 1, 1, false, 1, kIdentity);
    // State fields and when_published together would turn a constant key into state, so the
    // unchanged sampled part shows the profile decides.
    const FieldProgramSelection s = scene.select(StateFieldKindRaise::when_published);
    EXPECT_EQ(s.program.key, "embree:optical_surface:mesh:sampled:2500:v1");
}

// With no media the native domains are 1 against the recorded 3, so selection stops with the
// mismatch and yields no key.
TEST(CpuFieldProgramPrologue, NativeMismatchComesBeforeTheKey) {
    PrologueScene scene;
    scene.require(3);  // a mesh scene has surface events only
    expect_mismatch([&] { scene.select(StateFieldKindRaise::no); }, "compiler and native event domains differ");
}

// The gate reads the requirements a scene description holds.
TEST(CpuFieldProgramPrologue, ReadsTheScenesRequirements) {
    orvik::SceneDescription scene("Test");
    expect_mismatch([&] { select_cpu_field_program(scene, StateFieldKindRaise::when_published); },
                    "native scene has no compiler Field requirements");
    // The accessor refuses with the same message as the selection, rather than returning empty
    // requirements.
    expect_mismatch([&] { scene.compiler_field_requirements(); }, "native scene has no compiler Field requirements");

    // Writing through the scene's own state is what makes both the selection and the accessor
    // below succeed.
    scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 8, 1, false, 1,
                                                 kIdentity);
    const FieldProgramSelection s = select_cpu_field_program(scene, StateFieldKindRaise::when_published);
    // The key stays constant despite when_published, as this scene was given no StateFields.
    EXPECT_EQ(s.program.key, "embree:optical_surface:mesh:constant:2500:v1");
    EXPECT_EQ(scene.compiler_field_requirements().identity_sha256, kIdentity);
}

}  // namespace
