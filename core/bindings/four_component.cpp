#include "core/bindings/four_component.h"

#include "core/bindings/adopted_array.h"
#include "core/bindings/execution_dict.h"

#include <utility>

namespace py = pybind11;

namespace orvik::bindings {

py::dict make_four_component_dict(FourComponentResult&& result) {
    int64_t height = result.height;
    int64_t width = result.width;
    // Nothing classified (no samples asked for): the image size stays in the
    // record, but the arrays must describe the data they hold.
    if (result.labels.empty() && result.fractions.empty()) {
        if (height < 0 || width < 0 || height * width != 0) height = width = 0;
    }
    check_array_length({height, width}, result.labels.size(), "uint8");
    check_array_length({height, width, kFourComponentClasses}, result.fractions.size(), "float32");
    py::dict dict;
    dict["labels"] = adopt_values(std::move(result.labels), {height, width}, &delete_four_component_labels);
    dict["fractions"] = adopt_values(std::move(result.fractions), {height, width, kFourComponentClasses},
                                     &delete_four_component_fractions);
    dict["_execution"] = make_execution_dict(result.execution);
    return dict;
}

}  // namespace orvik::bindings
