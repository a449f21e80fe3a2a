#include "backends/cpu/scene_field_program.h"

#include <vector>

namespace orvik::embree {

backend::FieldProgramSelection run_scene_field_program_gate(const EmbreeSceneManager& scene,
                                                            StateFieldKindRaise raise) {
    const SceneMaterials& materials = scene.materials();
    const std::vector<SurfaceClosure>& closures = materials.surface_closures();
    std::vector<int32_t> closure_kinds;
    std::vector<int32_t> material_medium_ids;
    for (const SceneMaterial& m : materials.table().materials()) {
        const bool compiled = m.closure_index >= 0 && static_cast<size_t>(m.closure_index) < closures.size();
        closure_kinds.push_back(compiled ? closures[static_cast<size_t>(m.closure_index)].slots[surface_slot::kKind]
                                         : kClosureDiffuse);
        // The scene holds no optical turbid media yet: no material bounds one.
        material_medium_ids.push_back(-1);
    }
    std::vector<backend::FieldTextureBindingUse> bindings;
    for (const TextureBinding& b : materials.textures().bindings()) bindings.push_back({b.quantity, b.resource_id});
    std::vector<backend::FieldTextureSettings> textures;
    for (const TextureResource& r : materials.textures().resources()) {
        textures.push_back({r.encoding, r.mapping, r.filter, r.wrap});
    }
    CpuFieldProgramScene view;
    view.state = &scene.field_program_state();
    view.data = {closure_kinds.size(), closure_kinds, material_medium_ids, {}, bindings, textures};
    view.process_state_fields_published = scene.primitive_inputs().has_process_state_fields();
    return run_cpu_field_program_prologue(view, raise);
}

}  // namespace orvik::embree
