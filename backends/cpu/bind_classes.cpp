/*
 * Marks the module as having Embree and registers the scene class before the four-component
 * function.
 */
#include "backends/cpu/bind_classes.h"

#include "backends/cpu/bind_embree_scene_manager.h"
#include "backends/cpu/bind_four_component.h"

namespace orvik::embree {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_EMBREE") = true;
    bind_embree_scene_manager(m);
    bind_four_component_function(m);
}

}  // namespace orvik::embree
