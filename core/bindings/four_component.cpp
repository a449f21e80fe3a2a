#include "core/bindings/four_component.h"

#include "core/bindings/adopted_array.h"
#include "core/bindings/execution_dict.h"

#include <utility>

namespace py = pybind11;

namespace orvik::bindings {

namespace {

// An array of `shape` over `values`, which it takes over; a fresh one when
// there are none.
template <class Values>
py::array_t<typename Values::value_type> adopt(Values&& values, const std::vector<int64_t>& shape,
                                               void (*release)(void*) noexcept) {
    std::vector<py::ssize_t> extents(shape.begin(), shape.end());
    if (values.empty()) return py::array_t<typename Values::value_type>(std::move(extents));
    return adopt_values(std::move(values), std::move(extents), release);
}

}  // namespace

py::dict make_four_component_dict(FourComponentResult&& result) {
    int64_t height = result.height;
    int64_t width = result.width;
    // Nothing classified (no samples asked for): the image size stays in the
    // record, but the arrays must describe the data they hold.
    if (result.labels.empty() && result.fractions.empty()) {
        if (height < 0 || width < 0 || height * width != 0) height = width = 0;
    }
    const std::vector<int64_t> labels_shape{height, width};
    const std::vector<int64_t> fractions_shape{height, width, kFourComponentClasses};
    check_array_length(labels_shape, result.labels.size(), "uint8");
    check_array_length(fractions_shape, result.fractions.size(), "float32");
    py::dict dict;
    dict["labels"] = adopt(std::move(result.labels), labels_shape, &delete_four_component_labels);
    dict["fractions"] = adopt(std::move(result.fractions), fractions_shape, &delete_four_component_fractions);
    dict["_execution"] = make_execution_dict(result.execution);
    return dict;
}

}  // namespace orvik::bindings
