// What the native Field record of a scene derives from, gathered from a
// scene description once per run by every backend's field-program gate.
#pragma once

#include "core/field_program_native.h"
#include "core/scene/scene_description.h"

#include <cstdint>
#include <vector>

namespace orvik {

// A scene's per-material closure kinds and texture settings (owned here)
// and its media (borrowed: valid while the scene lives unchanged).
class NativeFieldScene {
public:
    explicit NativeFieldScene(const SceneDescription& scene);
    NativeFieldScene(const NativeFieldScene&) = delete;
    NativeFieldScene& operator=(const NativeFieldScene&) = delete;

    const backend::NativeFieldSceneData& data() const { return data_; }

private:
    std::vector<std::int32_t> closure_kinds_;
    std::vector<backend::FieldTextureBindingUse> bindings_;
    std::vector<backend::FieldTextureSettings> textures_;
    backend::NativeFieldSceneData data_;
};

}  // namespace orvik
