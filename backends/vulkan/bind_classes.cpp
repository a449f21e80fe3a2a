#include "backends/vulkan/bind_classes.h"

#include "backends/vulkan/bind_context.h"
#include "backends/vulkan/bind_query_methods.h"

namespace orvik::vulkan {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_VULKAN") = true;
    bind_context_class(m);
    // The scene class and its method groups (scene, media and optical,
    // thermal, active sensor) register here, between the context and the
    // queries.
    bind_query_methods(m);
}

}  // namespace orvik::vulkan
