// The "_execution" dictionary of every result, rendered from its record.
#pragma once

#include "core/execution_record.h"

#include <pybind11/pybind11.h>

namespace orvik::bindings {

// The "_execution" dictionary of a record, keys in order backend, workflow,
// executor, native, the four field-program keys (only with a profile), then
// both timings in seconds (only when both are >= 0). Throws
// std::runtime_error for an unknown backend or workflow code; needs the GIL.
pybind11::dict make_execution_dict(const ExecutionRecord& record);

}  // namespace orvik::bindings
