// The field-program gate of the CPU kernels, run on an EmbreeSceneManager:
// collects the scene data that the native record derives from and runs the
// CPU prologue on it.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/field_program_prologue.h"

namespace orvik::embree {

// Returns the selected CPU program of the scene's current materials and
// textures; throws the field-program mismatch errors of the prologue (first
// of all "native scene has no compiler Field requirements").
backend::FieldProgramSelection run_scene_field_program_gate(const EmbreeSceneManager& scene,
                                                            StateFieldKindRaise raise);

}  // namespace orvik::embree
