/*
 * Runs a native backward transport for Python and returns its images as a dict. Arguments are
 * parsed with the Python lock held, the transport runs without it, and the result is assembled
 * once the lock is back. simulate copies finished native buffers into NumPy arrays, while
 * simulate_into_arrays lets the transport write straight into arrays allocated on request. Both
 * routes end in OpticalImageArrays::dict, and nonzero native error flags become a Python exception
 * instead of a result.
 */
#include "core/bindings/optical_backward.h"

#include "core/bindings/adopted_array.h"
#include "core/bindings/execution_dict.h"
#include "core/bindings/progress.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/sequence_items.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace py = pybind11;

namespace orvik::bindings {

// Builds the selection name by name, then checks it as a whole, since the final check needs all
// names and the order limit together.
OpticalOutputSelection parse_optical_outputs(const py::iterable& outputs, int32_t max_output_order) {
    OpticalOutputSelection selection;
    selection.max_output_order = max_output_order;
    for_each_sequence_item(outputs, [&](const py::object& item) {
        // Checking the type first gives a message that names the offending type: an item 3 yields
        // "optical output names must be str, not int".
        if (!py::isinstance<py::str>(item)) {
            throw py::cast_error("optical output names must be str, not " +
                                 py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
        }
        add_optical_output_name(selection, item.cast<std::string>());
        return true;
    });
    check_optical_output_selection(selection);
    return selection;
}

// Copies values into a new array. The length check comes first because the memcpy size is taken
// from values, while the destination is sized from shape.
py::array_t<float> to_float32_array(const std::vector<int64_t>& shape, const std::vector<float>& values) {
    check_array_length(shape, values.size(), "float32");
    py::array_t<float> array(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(float));
    return array;
}

py::array_t<float> band_primitive_array(const std::vector<float>& values, int64_t bands, int64_t primitives) {
    // No values means the quantity is absent, so the shape becomes 0 by 0 whatever the counts are;
    // bands by primitives would fail the length check when both are nonzero.
    if (values.empty()) return to_float32_array({0, 0}, values);
    return to_float32_array({bands, primitives}, values);
}

namespace {

// The pointer is the heap-allocated vector itself, not its elements, so the cast type must match
// what was adopted.
void delete_float_vector(void* values) noexcept { delete static_cast<std::vector<float>*>(values); }

}  // namespace

py::array_t<float> adopt_float32_array(const std::vector<int64_t>& shape, std::vector<float>&& values) {
    // Checked before the move, so a mismatch throws while the caller still has its values.
    check_array_length(shape, values.size(), "float32");
    return adopt_values(std::move(values), std::vector<py::ssize_t>(shape.begin(), shape.end()), &delete_float_vector);
}

py::array_t<float> adopt_band_primitive_array(std::vector<float>&& values, int64_t bands, int64_t primitives) {
    // The empty case has nothing worth adopting and takes the copying path, giving the same 0 by 0
    // shape as band_primitive_array.
    if (values.empty()) return to_float32_array({0, 0}, values);
    return adopt_float32_array({bands, primitives}, std::move(values));
}

py::object make_backend_feature_error(const py::object& error_class, const std::string& backend,
                                      const std::string& message) {
    return error_class(py::str(backend), py::str("homogeneous_medium"), py::str(message));
}

// Raises a Python exception instance carrying the execution record and the raw flags as
// attributes, so a handler can inspect them. The caller must hold the Python lock.
[[noreturn]] void raise_native_transport_error(uint32_t native_error_flags, const ExecutionRecord& execution) {
    const std::string message = native_transport_error_message(native_error_flags);
    // Imported only now: the modules never import the Python package at start-up.
    const py::object error_class =
        py::module_::import("orvik._runtime.backends.interfaces").attr("BackendFeatureUnavailableError");
    const std::string backend = backend_name(execution.backend);
    py::object error = make_backend_feature_error(error_class, backend, message);
    error.attr("execution") = make_execution_dict(execution);
    error.attr("native_error_flags") = py::int_(native_error_flags);
    // The error must be set before the throw, because error_already_set captures the current
    // Python error when it is constructed.
    PyErr_SetObject(error_class.ptr(), error.ptr());
    throw py::error_already_set();
}

namespace {

constexpr const char* kEventComponentNames[kEventComponentCount] = {"surface", "medium", "environment", "emission"};

}  // namespace

py::dict make_backward_result_dict(const OpticalBackwardResult& result) {
    // Tested before any array is built, so a failed run copies no image data.
    if (result.native_error_flags != 0) raise_native_transport_error(result.native_error_flags, result.execution);
    const std::vector<int64_t> image{result.height, result.width, result.bands};
    OpticalImageArrays arrays;
    arrays.store(OpticalImageOutput::radiance, 0, to_float32_array(image, result.radiance));
    if (!result.standard_error.empty()) {
        arrays.store(OpticalImageOutput::standard_error, 0, to_float32_array(image, result.standard_error));
    }
    if (!result.event_aov.empty()) {
        const size_t plane =
            static_cast<size_t>(result.height) * static_cast<size_t>(result.width) * static_cast<size_t>(result.bands);
        // The buffer holds one whole image per component, back to back. A 2 by 3 by 4 image has a
        // plane of 24, so four components need 96 values.
        if (result.event_aov.size() != plane * kEventComponentCount) {
            throw std::invalid_argument("event_aov buffer length mismatch");
        }
        for (int32_t k = 0; k < kEventComponentCount; ++k) {
            // Component k starts at k times plane: with a plane of 24, component 2 covers values
            // 48 to 71.
            const auto first = result.event_aov.begin() + static_cast<std::ptrdiff_t>(k * plane);
            arrays.store(
                OpticalImageOutput::event_aov, k,
                to_float32_array(image, std::vector<float>(first, first + static_cast<std::ptrdiff_t>(plane))));
        }
    }
    if (!result.scattering_order.empty()) {
        arrays.store(
            OpticalImageOutput::scattering_order, 0,
            to_float32_array({result.orders, result.height, result.width, result.bands}, result.scattering_order));
    }
    return arrays.dict(result);
}

py::dict simulate(const py::object& progress, const py::iterable& outputs, int32_t max_output_order,
                  const BackwardTransport& transport) {
    const ProgressCallback callback = make_progress_callback(progress);
    const OpticalOutputSelection selection = parse_optical_outputs(outputs, max_output_order);
    OpticalBackwardResult result;
    // Only native data may be touched in here; the Python arguments were converted above, and the
    // dict is built after the lock returns.
    without_python_lock([&] { transport(result, callback, selection); });
    return make_backward_result_dict(result);
}

// Maps an output to the member that holds its array. Only event_aov uses component, which must lie
// in 0 to kEventComponentCount - 1; radiance falls to the default.
py::object& OpticalImageArrays::slot(OpticalImageOutput output, int32_t component) {
    switch (output) {
        case OpticalImageOutput::standard_error: return standard_error_;
        case OpticalImageOutput::event_aov: return event_aov_[component];
        case OpticalImageOutput::scattering_order: return scattering_order_;
        default: return payload_;
    }
}

float* OpticalImageArrays::allocate(const OpticalBackwardResult& header, OpticalImageOutput output, int32_t component) {
    std::vector<py::ssize_t> shape{header.height, header.width, header.bands};
    // Orders become the leading axis: five orders of a 2 by 3 by 4 image give 5 by 2 by 3 by 4.
    if (output == OpticalImageOutput::scattering_order) shape.insert(shape.begin(), header.orders);
    py::array_t<float> array(shape);
    // The slot shares ownership of the array, which keeps the returned pointer valid after the
    // local handle goes, until the slot is replaced or this object is destroyed.
    slot(output, component) = array;
    return array.mutable_data();
}

void OpticalImageArrays::store(OpticalImageOutput output, int32_t component, py::object array) {
    slot(output, component) = std::move(array);
}

py::dict OpticalImageArrays::dict(const OpticalBackwardResult& result) const {
    // simulate_into_arrays has no earlier check, so this is where its native errors are raised.
    if (result.native_error_flags != 0) raise_native_transport_error(result.native_error_flags, result.execution);
    py::dict dict;
    dict["payload"] = payload_;
    if (standard_error_) dict["standard_error"] = standard_error_;
    // Component 0 stands for the whole set: if it was stored, all components are expected to be
    // present.
    if (event_aov_[0]) {
        py::dict aov;
        for (int32_t k = 0; k < kEventComponentCount; ++k) aov[kEventComponentNames[k]] = event_aov_[k];
        dict["event_aov"] = aov;
    }
    if (scattering_order_) dict["scattering_order"] = scattering_order_;
    dict["_execution"] = make_execution_dict(result.execution);
    return dict;
}

py::dict simulate_into_arrays(const py::object& progress, const py::iterable& outputs, int32_t max_output_order,
                              const BackwardArrayTransport& transport) {
    const ProgressCallback callback = make_progress_callback(progress);
    const OpticalOutputSelection selection = parse_optical_outputs(outputs, max_output_order);
    OpticalBackwardResult result;
    // Declared outside the unlocked section so that, even if the transport throws, the Python
    // references are released with the lock held.
    OpticalImageArrays arrays;
    without_python_lock([&] {
        transport(result, callback, selection, [&](OpticalImageOutput output, int32_t component) {
            // Allocation creates Python objects, so the lock is retaken for this call only; the
            // transport then fills the memory without it. It must set the image sizes in result,
            // and orders for scattering_order, before asking for an array.
            const PythonLockTake lock;
            return arrays.allocate(result, output, component);
        });
    });
    return arrays.dict(result);
}

}  // namespace orvik::bindings
