/*
 * Selects the native field program for a CPU run: takes the compiler requirements from the scene's
 * state, settles the state-field kind, builds the program key from them and checks the
 * requirements against that key before marking the selection as made.
 */
#include "backends/cpu/field_program_prologue.h"

#include <stdexcept>

namespace orvik::embree {

backend::FieldProgramSelection run_cpu_field_program_prologue(const CpuFieldProgramScene& scene,
                                                              StateFieldKindRaise raise) {
    if (scene.state == nullptr) throw std::invalid_argument("CPU field-program prologue needs the scene's state");
    const backend::FieldProgramState& state = *scene.state;

    backend::FieldProgramSelection selection;
    state.native_requirements(scene.data);
    selection.compiler = state.compiler_requirements();

    std::uint8_t kind = selection.compiler.profile;
    // Only a constant profile is raised; any other kind is kept even when the scene publishes
    // process state fields.
    if (raise == StateFieldKindRaise::when_published && kind == backend::kFieldKindConstant &&
        scene.process_state_fields_published) {
        kind = backend::kFieldKindState;
    }
    const char* program = scene.data.medium_kinds.empty() ? "mesh" : "turbid";
    selection.program = backend::make_native_program_key("embree", program, selection.compiler.workflow, kind,
                                                         kCpuFieldProgramCapacity, kCpuProgramSourceSha256);
    selection.compiler.check_covered_by(selection.program);
    selection.selected = true;
    return selection;
}

}  // namespace orvik::embree
