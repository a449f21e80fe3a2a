#include "core/bindings/four_component.h"

#include "core/bindings/execution_dict.h"
#include "core/bindings/optical_backward.h"

#include <cstring>
#include <stdexcept>

namespace py = pybind11;

namespace orvik::bindings {

py::array_t<std::uint8_t> to_uint8_array(const std::vector<int64_t>& shape, const std::vector<std::uint8_t>& values) {
    uint64_t count = 1;
    for (const int64_t extent : shape) {
        if (extent < 0) throw std::invalid_argument("uint8 array buffer length mismatch");
        count *= static_cast<uint64_t>(extent);
    }
    if (count != values.size()) throw std::invalid_argument("uint8 array buffer length mismatch");
    py::array_t<std::uint8_t> array(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size());
    return array;
}

py::dict make_four_component_dict(const FourComponentResult& result) {
    int64_t height = result.height;
    int64_t width = result.width;
    // Nothing classified (no samples asked for): the image size stays in the
    // record, but the arrays must describe the data they hold.
    if (result.labels.empty() && result.fractions.empty()) {
        if (height < 0 || width < 0 || height * width != 0) height = width = 0;
    }
    py::dict dict;
    dict["labels"] = to_uint8_array({height, width}, result.labels);
    dict["fractions"] = to_float32_array({height, width, kFourComponentClasses}, result.fractions);
    dict["_execution"] = make_execution_dict(result.execution);
    return dict;
}

}  // namespace orvik::bindings
