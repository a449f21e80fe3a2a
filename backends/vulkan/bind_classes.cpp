#include "backends/vulkan/bind_classes.h"

namespace orvik::vulkan {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_VULKAN") = true;
}

}  // namespace orvik::vulkan
