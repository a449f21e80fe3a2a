/*
 * Stamps the documentation string and version on an extension module.
 */
#include "core/bindings/module_attributes.h"

namespace orvik {

void set_module_identity(pybind11::module_& m) {
    m.attr("__doc__") = kModuleDoc;
    m.attr("__version__") = ORVIK_VERSION;
}

}  // namespace orvik
