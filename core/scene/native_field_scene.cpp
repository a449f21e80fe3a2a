#include "core/scene/native_field_scene.h"

namespace orvik {

NativeFieldScene::NativeFieldScene(const SceneDescription& scene) {
    const SceneMaterials& materials = scene.materials();
    const std::vector<SurfaceClosure>& closures = materials.surface_closures();
    for (const SceneMaterial& m : materials.table().materials()) {
        const bool compiled = m.closure_index >= 0 && static_cast<size_t>(m.closure_index) < closures.size();
        closure_kinds_.push_back(compiled ? closures[static_cast<size_t>(m.closure_index)].slots[surface_slot::kKind]
                                          : kClosureDiffuse);
    }
    for (const TextureBinding& b : materials.textures().bindings()) bindings_.push_back({b.quantity, b.resource_id});
    for (const TextureResource& r : materials.textures().resources()) {
        textures_.push_back({r.encoding, r.mapping, r.filter, r.wrap});
    }
    data_ = {closure_kinds_.size(), closure_kinds_, {}, {}, bindings_, textures_};
    // Which materials bound media, and of which kind: the "turbid" program,
    // the surface-and-medium domains and the vegetation model derive from them.
    scene.media().describe_for_field_program(data_);
}

}  // namespace orvik
