// Scene queries and the module's device listing.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::vulkan {

void bind_query_methods(pybind11::module_& m);

}  // namespace orvik::vulkan
