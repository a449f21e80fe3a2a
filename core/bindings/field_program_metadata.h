// Field-program keys of result dictionaries assembled outside an ExecutionRecord.
#pragma once

#include "core/field_program.h"

#include <pybind11/pybind11.h>

namespace orvik::backend {

// Adds "field_program_profile", "field_program_key",
// "field_program_requirements" and "field_program_source_sha256" (str, in
// this order) to `result` when `selection` is selected; otherwise nothing.
// Needs the GIL; a failed insertion raises the pending Python error.
void add_field_program_metadata(pybind11::dict& result, const FieldProgramSelection& selection);

}  // namespace orvik::backend
