// Attributes that every extension module sets after its native model bindings.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik {

inline constexpr const char* kModuleDoc = "ORVIK - multi-backend 3D Radiative Transfer Model";

// Sets __doc__ then __version__ on m.
void set_module_identity(pybind11::module_& m);

}  // namespace orvik
