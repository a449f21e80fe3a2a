#include "core/bindings/progress.h"

namespace py = pybind11;

namespace orvik::bindings {

void PythonProgressCallback::operator()(int64_t done, int64_t total, float elapsed_ms) const {
    // Re-entrant on the caller's thread, which already holds the lock.
    py::gil_scoped_acquire gil;
    function_(py::int_(done), py::int_(total), py::float_(elapsed_ms));
}

ProgressCallback make_progress_callback(const py::object& progress) {
    if (progress.is_none()) return {};
    return PythonProgressCallback(progress);
}

py::dict make_payload_result(py::object payload, const ExecutionRecord& record) {
    py::dict result;
    result["payload"] = std::move(payload);
    result["_execution"] = make_execution_dict(record);
    return result;
}

}  // namespace orvik::bindings
