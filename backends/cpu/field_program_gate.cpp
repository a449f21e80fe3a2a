/*
 * Copies a scene's material closures and texture settings into plain lists and points a view at
 * them, together with the scene's field-program state, for the prologue to read.
 */
#include "backends/cpu/field_program_gate.h"

#include "core/property_field.h"

namespace orvik::embree {

CpuFieldProgramGate::CpuFieldProgramGate(const EmbreeSceneManager& scene) {
    const SceneMaterials& materials = scene.materials();
    const std::vector<SurfaceClosure>& closures = materials.surface_closures();
    for (const SceneMaterial& m : materials.table().materials()) {
        const bool compiled = m.closure_index >= 0 && static_cast<size_t>(m.closure_index) < closures.size();
        closure_kinds.push_back(compiled ? closures[static_cast<size_t>(m.closure_index)].slots[surface_slot::kKind]
                                         : kClosureDiffuse);
        // The scene holds no optical turbid media yet: no material bounds one.
        material_medium_ids.push_back(-1);
    }
    for (const TextureBinding& b : materials.textures().bindings()) bindings.push_back({b.quantity, b.resource_id});
    for (const TextureResource& r : materials.textures().resources()) {
        textures.push_back({r.encoding, r.mapping, r.filter, r.wrap});
    }
    view.state = &scene.field_program_state();
    // Set once the lists are full, since growing a vector may move the elements a view refers to.
    // medium_kinds is not filled here, so the prologue picks the "mesh" program.
    view.data = {closure_kinds.size(), closure_kinds, material_medium_ids, medium_kinds, bindings, textures};
    view.process_state_fields_published = scene.primitive_inputs().has_process_state_fields();
}

}  // namespace orvik::embree
