/*
 * Registers the Vulkan module's Python classes and functions, group by group, in an order that
 * later groups depend on.
 */
#include "backends/vulkan/bindings/bind_classes.h"

#include "backends/vulkan/bindings/bind_active_sensor_methods.h"
#include "backends/vulkan/bindings/bind_context.h"
#include "backends/vulkan/bindings/bind_four_component.h"
#include "backends/vulkan/bindings/bind_optical_methods.h"
#include "backends/vulkan/bindings/bind_query_methods.h"
#include "backends/vulkan/bindings/bind_scene_manager.h"

namespace orvik::vulkan {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_VULKAN") = true;
    bind_context_class(m);
    // Must run before bind_active_sensor_methods, which fetches VulkanSceneManager from the module
    // as an attribute and raises if it is not there.
    bind_scene_manager_class(m);
    bind_media_and_optical_methods(m);
    // simulate_four_component closes the media and optical group.
    bind_four_component_method(m);
    bind_thermal_methods(m);
    bind_active_sensor_methods(m);
    bind_query_methods(m);
}

}  // namespace orvik::vulkan
