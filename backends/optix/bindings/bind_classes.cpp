#include "backends/optix/bindings/bind_classes.h"

namespace orvik::optix {

void bind_classes(pybind11::module_& m) { m.attr("HAS_OPTIX") = true; }

}  // namespace orvik::optix
