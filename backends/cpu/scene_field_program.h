// The field-program gate of the CPU kernels over a scene description.
#pragma once

#include "backends/cpu/field_program_prologue.h"
#include "core/field_program_native.h"
#include "core/scene/scene_description.h"

#include <cstdint>
#include <vector>

namespace orvik::embree {

// What the native record of a scene derives from: its per-material closure
// kinds and texture settings (owned here) and its media (borrowed: valid
// while the scene lives unchanged).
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

// Runs run_cpu_field_program_prologue on the scene's field-program state and
// the native record derived from its materials, textures, media and
// published StateFields. Returns the selected program; throws the mismatch
// error.
backend::FieldProgramSelection select_cpu_field_program(const SceneDescription& scene, StateFieldKindRaise raise,
                                                        CpuProgramKind kind = CpuProgramKind::by_media);

}  // namespace orvik::embree
