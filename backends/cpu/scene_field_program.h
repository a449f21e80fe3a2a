// The scene data that the field-program gate of the CPU kernels derives its
// native record from, gathered from an EmbreeSceneManager.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/field_program_prologue.h"

#include <cstdint>
#include <vector>

namespace orvik::embree {

// Owns the per-material closure kinds and texture settings the prologue
// reads, and the CpuFieldProgramScene view of them. Borrows the scene's
// field-program state and media tables: valid while the scene lives unchanged.
class SceneFieldProgramInputs {
public:
    explicit SceneFieldProgramInputs(const EmbreeSceneManager& scene);
    SceneFieldProgramInputs(const SceneFieldProgramInputs&) = delete;
    SceneFieldProgramInputs& operator=(const SceneFieldProgramInputs&) = delete;

    // Returns the view for run_cpu_field_program_prologue.
    const CpuFieldProgramScene& view() const { return view_; }

private:
    std::vector<int32_t> closure_kinds_;
    std::vector<backend::FieldTextureBindingUse> bindings_;
    std::vector<backend::FieldTextureSettings> textures_;
    CpuFieldProgramScene view_;
};

}  // namespace orvik::embree
