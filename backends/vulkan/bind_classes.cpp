#include "backends/vulkan/bind_classes.h"

#include "backends/vulkan/bind_context.h"
#include "backends/vulkan/bind_optical_methods.h"
#include "backends/vulkan/bind_query_methods.h"
#include "backends/vulkan/bind_scene_manager.h"

namespace orvik::vulkan {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_VULKAN") = true;
    bind_context_class(m);
    bind_scene_manager_class(m);
    bind_media_and_optical_methods(m);
    bind_thermal_methods(m);
    // The active sensor group registers here, before the queries.
    bind_query_methods(m);
}

}  // namespace orvik::vulkan
