/*
 * Writes a selected field program's names and identities into a caller's dictionary; the
 * requirements identity comes from the compiler record, the source identity from the program's
 * coverage, though both fields share one name.
 */
#include "core/bindings/field_program_metadata.h"

namespace orvik::backend {

namespace py = pybind11;

void add_field_program_metadata(py::dict& result, const FieldProgramSelection& selection) {
    if (!selection.selected) return;
    result["field_program_profile"] = py::str(field_requirement_kind_name(selection.program.coverage.profile));
    result["field_program_key"] = py::str(selection.program.key);
    result["field_program_requirements"] = py::str(selection.compiler.identity_sha256);
    result["field_program_source_sha256"] = py::str(selection.program.coverage.identity_sha256);
}

}  // namespace orvik::backend
