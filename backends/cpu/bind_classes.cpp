#include "backends/cpu/bind_classes.h"

namespace orvik::embree {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_EMBREE") = true;
}

}  // namespace orvik::embree
