#include "backends/optix/bindings/bind_classes.h"

#include "backends/optix/bindings/bind_optix_context.h"
#include "backends/optix/bindings/bind_scene_manager.h"

namespace orvik::optix {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_OPTIX") = true;
    bind_optix_context(m);
    bind_scene_manager_class(m);
    // Simulator registers here, between the scene and the module functions.
    bind_module_functions(m);
}

}  // namespace orvik::optix
