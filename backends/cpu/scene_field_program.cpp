/*
 * Describes a scene's materials, textures and media as plain arrays and hands them to the shared
 * prologue, which selects the field program. The arrays are completed first, the record is made
 * from them, and the media add their description last, before the prologue reads it.
 */
#include "backends/cpu/scene_field_program.h"

#include <cstdint>
#include <vector>

namespace orvik::embree {

backend::FieldProgramSelection select_cpu_field_program(const SceneDescription& scene, StateFieldKindRaise raise,
                                                        CpuProgramKind kind) {
    const SceneMaterials& materials = scene.materials();
    const std::vector<SurfaceClosure>& closures = materials.surface_closures();
    std::vector<int32_t> closure_kinds;
    for (const SceneMaterial& m : materials.table().materials()) {
        // An index outside the closure list counts as diffuse: with 4 closures, index 3 reads its
        // own kind, while -1 and 4 give kClosureDiffuse. Either way one kind is pushed per
        // material, which keeps closure_kinds in step with the material table.
        const bool compiled = m.closure_index >= 0 && static_cast<size_t>(m.closure_index) < closures.size();
        closure_kinds.push_back(compiled ? closures[static_cast<size_t>(m.closure_index)].slots[surface_slot::kKind]
                                         : kClosureDiffuse);
    }
    std::vector<backend::FieldTextureBindingUse> bindings;
    for (const TextureBinding& b : materials.textures().bindings()) bindings.push_back({b.quantity, b.resource_id});
    std::vector<backend::FieldTextureSettings> textures;
    // One entry per resource in the same order, so a position means the same texture in both
    // lists.
    for (const TextureResource& r : materials.textures().resources()) {
        textures.push_back({r.encoding, r.mapping, r.filter, r.wrap});
    }
    // Takes the material count now, so closure_kinds must already be complete.
    backend::NativeFieldSceneData data{closure_kinds.size(), closure_kinds, {}, {}, bindings, textures};
    // Which materials bound media, and of which kind: the "turbid" program,
    // the surface-and-medium domains and the vegetation model derive from them.
    scene.media().describe_for_field_program(data);
    return run_cpu_field_program_prologue(scene.field_program_state(), data,
                                          scene.primitive_inputs().has_process_state_fields(), raise, kind);
}

}  // namespace orvik::embree
