// The field-program gate of the CPU kernels over a scene description.
#pragma once

#include "backends/cpu/scene/field_program_prologue.h"
#include "core/field_program_native.h"
#include "core/scene/native_field_scene.h"
#include "core/scene/scene_description.h"

namespace orvik::embree {

// Runs run_cpu_field_program_prologue on the scene's field-program state and
// the native record derived from its materials, textures, media and
// published StateFields. Returns the selected program; throws the mismatch
// error.
backend::FieldProgramSelection select_cpu_field_program(const SceneDescription& scene, StateFieldKindRaise raise,
                                                        CpuProgramKind kind = CpuProgramKind::by_media);

}  // namespace orvik::embree
