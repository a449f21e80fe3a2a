#include "backends/optix/bindings/bind_classes.h"

#include "backends/optix/bindings/bind_optix_context.h"

namespace orvik::optix {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_OPTIX") = true;
    bind_optix_context(m);
    // SceneManager and Simulator register here, between the context and the
    // module functions.
    bind_module_functions(m);
}

}  // namespace orvik::optix
