// The scene side of the field-program gate of the CPU kernels: the plain
// views of an EmbreeSceneManager that the native record is derived from.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/field_program_prologue.h"

#include <cstdint>
#include <vector>

namespace orvik::embree {

// Owns the per-material and texture lists a CpuFieldProgramScene views; it
// borrows the scene's field-program state, so the scene must outlive it.
struct CpuFieldProgramGate {
    std::vector<int32_t> closure_kinds;        // per material; diffuse where no closure is compiled
    std::vector<int32_t> material_medium_ids;  // per material: the medium it bounds, -1 for none
    std::vector<int32_t> medium_kinds;         // per optical turbid medium
    std::vector<backend::FieldTextureBindingUse> bindings;
    std::vector<backend::FieldTextureSettings> textures;
    CpuFieldProgramScene view;

    explicit CpuFieldProgramGate(const EmbreeSceneManager& scene);
    CpuFieldProgramGate(const CpuFieldProgramGate&) = delete;
    CpuFieldProgramGate& operator=(const CpuFieldProgramGate&) = delete;
};

}  // namespace orvik::embree
