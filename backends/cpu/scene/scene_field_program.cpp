/*
 * Selects the field program by deriving a native record from the scene description and passing it
 * to the shared prologue.
 */
#include "backends/cpu/scene/scene_field_program.h"

namespace orvik::embree {

backend::FieldProgramSelection select_cpu_field_program(const SceneDescription& scene, StateFieldKindRaise raise,
                                                        CpuProgramKind kind) {
    // Held in a local so that it outlives the prologue call below.
    const NativeFieldScene native(scene);
    return run_cpu_field_program_prologue(scene.field_program_state(), native.data(),
                                          scene.primitive_inputs().has_process_state_fields(), raise, kind);
}

}  // namespace orvik::embree
