/*
 * Settles which native CPU program a kernel uses, after checking the scene's field data against
 * the compiler's requirements. The native record is checked first, then the key is built from the
 * compiler record and tested for coverage, so a selection is returned only when no step has
 * thrown.
 */
#include "backends/cpu/scene/field_program_prologue.h"

namespace orvik::embree {

backend::FieldProgramSelection run_cpu_field_program_prologue(const backend::FieldProgramState& state,
                                                              const backend::NativeFieldSceneData& data,
                                                              bool state_fields_published, StateFieldKindRaise raise,
                                                              CpuProgramKind program_kind) {
    backend::FieldProgramSelection selection;
    state.native_requirements(data);
    selection.compiler = state.compiler_requirements();

    std::uint8_t kind = selection.compiler.profile;
    // Only a constant profile is ever raised; any other profile goes into the key as the compiler
    // recorded it.
    if (raise == StateFieldKindRaise::when_published && kind == backend::kFieldKindConstant && state_fields_published) {
        kind = backend::kFieldKindState;
    }
    const char* program = program_kind == CpuProgramKind::turbid || !data.medium_kinds.empty() ? "turbid" : "mesh";
    selection.program = backend::make_native_program_key("embree", program, selection.compiler.workflow, kind,
                                                         kCpuFieldProgramCapacity, kCpuProgramSourceSha256);
    selection.compiler.check_covered_by(selection.program);
    selection.selected = true;
    return selection;
}

}  // namespace orvik::embree
