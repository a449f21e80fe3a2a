/*
 * Derives from scene data what a native field program must support, and chooses a program only if
 * the compiler's record agrees. Texture bindings give the texture masks and the profile, while
 * materials and media give the model and domain masks. FieldProgramState holds the compiler's
 * record, which has to be set before its requirements are read. select_process_field_program ties
 * this together: it compares the two records, builds a program key and checks that the key covers
 * the request.
 */
#include "core/field_program_native.h"

#include <utility>

namespace orvik::backend {
namespace {

// Codes come from validated scene records, but a bit number is taken modulo
// 64 so that no value can shift past the mask.
inline std::uint64_t bit(std::int64_t code) { return std::uint64_t{1} << (static_cast<std::uint64_t>(code) % 64u); }

constexpr std::int32_t kTemperatureQuantity = 5;
constexpr std::int32_t kMediumKindHomogeneous = 1;
constexpr std::int32_t kMediumKindVegetation = 0;
// This is bit 3, which no branch of derive_native_models sets, so it marks a scene without any
// model and keeps the mask from being zero.
constexpr std::uint64_t kModelNoBits = 8;

}  // namespace

FieldProgramRequirements derive_texture_field_requirements(std::span<const FieldTextureBindingUse> bindings,
                                                           std::span<const FieldTextureSettings> textures,
                                                           std::uint8_t workflow, std::uint64_t models,
                                                           std::uint64_t domains) {
    FieldProgramRequirements n;
    for (const FieldTextureBindingUse& b : bindings) {
        // The sign is tested before the cast, which would turn a negative id into a huge index.
        if (b.resource_id < 0 || static_cast<std::size_t>(b.resource_id) >= textures.size()) {
            throw_field_program_mismatch("native texture binding references no resource");
        }
        const FieldTextureSettings& t = textures[static_cast<std::size_t>(b.resource_id)];
        // Each binding adds its bits, so repeated uses change nothing. A binding of quantity 5
        // with encoding 0 sets value type bit 0, representation bit 0 and quantity bit 5 (mask
        // 32).
        n.value_types |= bit(b.quantity == kTemperatureQuantity ? 0 : 1);
        n.representations |= bit(t.encoding);
        n.mappings |= bit(t.mapping);
        n.filters |= bit(t.filter);
        n.wraps |= bit(t.wrap);
        n.quantities |= bit(b.quantity);
        if (t.filter == 2) n.requires_footprint = true;
    }
    // One texture with encoding 1 is enough to raise the whole scene to reconstructed, so this is
    // tested before the general case: mask 3 gives reconstructed, mask 1 gives sampled. No
    // bindings leave mask 0 and give constant.
    if (n.representations & 2u) {
        n.profile = kFieldKindReconstructed;
    } else if (n.representations != 0) {
        n.profile = kFieldKindSampled;
    } else {
        n.profile = kFieldKindConstant;
    }
    n.workflow = workflow;
    n.models = models;
    n.domains = domains;
    n.semantic_version = 1;
    return n;
}

// Looks up the material's medium id, then that medium's kind. A missing entry or an id out of
// range answers false, so derive_native_models counts the material as an ordinary surface.
bool is_homogeneous_medium_boundary(const NativeFieldSceneData& scene, std::size_t material) {
    if (material >= scene.material_medium_ids.size()) return false;
    const std::int32_t m = scene.material_medium_ids[material];
    if (m < 0 || static_cast<std::size_t>(m) >= scene.medium_kinds.size()) return false;
    return scene.medium_kinds[static_cast<std::size_t>(m)] == kMediumKindHomogeneous;
}

std::uint64_t derive_native_models(std::uint8_t workflow, const NativeFieldSceneData& scene) {
    std::uint64_t models = 0;
    if (workflow == kFieldWorkflowThermalSurface) {
        // Each material that is not such a boundary sets the same bit, so the result is 4 if there
        // is at least one and the no-model value 8 otherwise.
        for (std::size_t i = 0; i < scene.num_materials; ++i) {
            if (!is_homogeneous_medium_boundary(scene, i)) models |= bit(2);
        }
    } else {
        // The index serves as the material index too, so closure_kinds must be in material order.
        // Closure kinds 1 and 2 together give bits 1 and 4, mask 18; any other kind gives bit 0.
        for (std::size_t i = 0; i < scene.closure_kinds.size(); ++i) {
            if (is_homogeneous_medium_boundary(scene, i)) continue;
            const std::int32_t kind = scene.closure_kinds[i];
            models |= kind == 1 ? bit(1) : kind == 2 ? bit(4) : bit(0);
        }
        // Media are counted apart from materials, so a vegetation medium sets bit 0 even when
        // every material was skipped above.
        for (const std::int32_t kind : scene.medium_kinds) {
            if (kind == kMediumKindVegetation) models |= bit(0);
        }
    }
    return models == 0 ? kModelNoBits : models;
}

// Surface events (bit 0) are always needed; one medium of any kind adds volume events (bit 1).
std::uint64_t derive_native_domains(const NativeFieldSceneData& scene) { return scene.medium_kinds.empty() ? 1 : 3; }

FieldProgramRequirements derive_native_field_requirements(std::uint8_t workflow, const NativeFieldSceneData& scene) {
    return derive_texture_field_requirements(scene.texture_bindings, scene.textures, workflow,
                                             derive_native_models(workflow, scene), derive_native_domains(scene));
}

void FieldProgramState::set_requirements(std::string_view workflow, std::string_view profile, std::uint64_t value_types,
                                         std::uint64_t representations, std::uint64_t mappings, std::uint64_t filters,
                                         std::uint64_t wraps, std::uint64_t quantities, std::uint64_t models,
                                         std::uint64_t domains, bool requires_footprint, std::uint32_t semantic_version,
                                         std::string_view identity_sha256) {
    // Build fully before touching the stored record, so a refusal changes nothing.
    FieldProgramRequirements record = make_field_program_requirements(
        workflow, profile, value_types, representations, mappings, filters, wraps, quantities, models, domains,
        requires_footprint, semantic_version, identity_sha256);
    compiler_ = std::move(record);
    has_requirements_ = true;
}

// The reference points at the stored record, so a later set_requirements or clear changes what it
// shows.
const FieldProgramRequirements& FieldProgramState::compiler_requirements() const {
    if (!has_requirements_) throw_field_program_mismatch("native scene has no compiler Field requirements");
    return compiler_;
}

FieldProgramRequirements FieldProgramState::native_requirements(const NativeFieldSceneData& scene) const {
    const FieldProgramRequirements& compiler = compiler_requirements();
    // The workflow is taken from the compiler's record because it decides how the models are
    // derived; the workflow comparison that follows therefore cannot fail.
    FieldProgramRequirements native = derive_native_field_requirements(compiler.workflow, scene);
    compiler.check_matches_native(native);
    return native;
}

void FieldProgramState::clear() {
    compiler_ = FieldProgramRequirements{};
    has_requirements_ = false;
}

FieldProgramSelection select_process_field_program(const FieldProgramState& state, const NativeFieldSceneData& scene,
                                                   std::string_view backend, std::string_view program,
                                                   std::string_view source_identity_sha256, std::int32_t capacity) {
    FieldProgramSelection selection;
    // A scene without compiler requirements is no error here: the caller gets an unselected
    // result, whereas compiler_requirements would throw.
    if (!state.has_requirements()) return selection;
    // Called for its exception alone; the derived record is dropped once it has matched.
    state.native_requirements(scene);
    selection.compiler = state.compiler_requirements();
    // The key takes the compiler's own workflow and profile, so the coverage check below can fail
    // only on the masks, the footprint or the semantic version.
    selection.program = make_native_program_key(backend, program, selection.compiler.workflow,
                                                selection.compiler.profile, capacity, source_identity_sha256);
    selection.compiler.check_covered_by(selection.program);
    // Set last, after every test that can throw, so a selected result has passed them all.
    selection.selected = true;
    return selection;
}

}  // namespace orvik::backend
