#include "core/bindings/execution_dict.h"

#include <stdexcept>

namespace py = pybind11;

namespace orvik::bindings {

py::dict make_execution_dict(const ExecutionRecord& record) {
    // Both codes resolve before any key goes in.
    const char* backend = backend_name(record.backend);
    const char* workflow = native_workflow_name(record.workflow);
    if (workflow == nullptr) throw std::runtime_error("unknown native workflow identity");

    // py::str decodes strictly as UTF-8 and raises the Python decoding error.
    py::dict d;
    d["backend"] = py::str(backend);
    d["workflow"] = py::str(workflow);
    d["executor"] = py::str(record.executor);
    d["native"] = py::bool_(record.native);
    if (!record.field_program_profile.empty()) {
        d["field_program_profile"] = py::str(record.field_program_profile);
        d["field_program_key"] = py::str(record.field_program_key);
        d["field_program_requirements"] = py::str(record.field_program_requirements);
        d["field_program_source_sha256"] = py::str(record.field_program_source_sha256);
    }
    // A NaN fails both comparisons; -0.0 passes.
    if (record.pipeline_create_jit_seconds >= 0.0 && record.dispatch_seconds >= 0.0) {
        d["pipeline_create_jit_seconds"] = py::float_(record.pipeline_create_jit_seconds);
        d["dispatch_seconds"] = py::float_(record.dispatch_seconds);
    }
    return d;
}

}  // namespace orvik::bindings
