// The Python surface of a backward optical run: output-name parsing, the
// result dictionary and the native error path, written once for every
// backend's backward method.
#pragma once

#include "core/optical_backward_result.h"
#include "core/progress_callback.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik::bindings {

// Returns the selection of the names in outputs (any iterable of str) with
// max_output_order stored unchanged. Throws std::invalid_argument at the
// first unknown name and for a negative max_output_order with
// "scattering_order"; a non-str element raises pybind11::cast_error.
OpticalOutputSelection parse_optical_outputs(const pybind11::iterable& outputs, int32_t max_output_order);

// Returns a new C-contiguous float32 array of the given shape holding a copy
// of values. Throws std::invalid_argument "float32 array buffer length
// mismatch" when the shape's element count differs from values.size() or an
// extent is negative.
pybind11::array_t<float> to_float32_array(const std::vector<int64_t>& shape, const std::vector<float>& values);

// A band-major array of shape (bands, primitives), or an empty (0, 0) array
// when the run did not produce it.
pybind11::array_t<float> band_primitive_array(const std::vector<float>& values, int64_t bands, int64_t primitives);

// As to_float32_array and band_primitive_array, but the array takes over the
// storage of values instead of copying it: a result of many primitives is
// paged in once, by the run that fills it.
pybind11::array_t<float> adopt_float32_array(const std::vector<int64_t>& shape, std::vector<float>&& values);
pybind11::array_t<float> adopt_band_primitive_array(std::vector<float>&& values, int64_t bands, int64_t primitives);

// Returns a new instance of error_class called with (backend, "homogeneous_medium", message).
pybind11::object make_backend_feature_error(const pybind11::object& error_class, const std::string& backend,
                                            const std::string& message);

// Raises orvik._runtime.backends.interfaces.BackendFeatureUnavailableError
// (backend of the record, "homogeneous_medium", the message of the flags)
// with its execution and native_error_flags attributes set, as
// pybind11::error_already_set; an import failure raises that error instead.
[[noreturn]] void raise_native_transport_error(uint32_t native_error_flags, const ExecutionRecord& execution);

// Returns the result dictionary of a complete run ("payload", then
// "standard_error", "event_aov", "scattering_order" for the vectors that are
// not empty, then "_execution"). With native error flags set, raises
// orvik._runtime.backends.interfaces.BackendFeatureUnavailableError carrying
// execution and native_error_flags instead (thrown as
// pybind11::error_already_set); nothing of the images is read then.
pybind11::dict make_backward_result_dict(const OpticalBackwardResult& result);

// NumPy arrays that a run writes its finished images into, once, in the
// layout of the result dictionary.
class OpticalImageArrays {
public:
    // Allocates the array of one output (one component of event_aov) for a
    // complete run's header and returns its data.
    float* allocate(const OpticalBackwardResult& header, OpticalImageOutput output, int32_t component);
    // Keeps an array made elsewhere as one output (one component of event_aov).
    void store(OpticalImageOutput output, int32_t component, pybind11::object array);
    // Returns the result dictionary of the run (keys and errors as
    // make_backward_result_dict) holding these arrays.
    pybind11::dict dict(const OpticalBackwardResult& result) const;

private:
    pybind11::object& slot(OpticalImageOutput output, int32_t component);

    pybind11::object payload_;
    pybind11::object standard_error_;
    pybind11::object event_aov_[kEventComponentCount];
    pybind11::object scattering_order_;
};

// A backend's backward transport: fills the result for the given callback
// and selection.
using BackwardTransport =
    std::function<void(OpticalBackwardResult&, const ProgressCallback&, const OpticalOutputSelection&)>;

// The body of every backward method: wraps progress, parses outputs (before
// any transport work), runs the transport and returns its result dictionary.
// Exceptions of the transport and of the progress function propagate.
pybind11::dict simulate(const pybind11::object& progress, const pybind11::iterable& outputs, int32_t max_output_order,
                        const BackwardTransport& transport);

// A backend's backward transport that writes the finished images into the
// buffers of the allocator it is given.
using BackwardArrayTransport = std::function<void(OpticalBackwardResult&, const ProgressCallback&,
                                                  const OpticalOutputSelection&, const OpticalImageAllocator&)>;

// simulate with the images written once into the dictionary's arrays.
pybind11::dict simulate_into_arrays(const pybind11::object& progress, const pybind11::iterable& outputs,
                                    int32_t max_output_order, const BackwardArrayTransport& transport);

}  // namespace orvik::bindings
