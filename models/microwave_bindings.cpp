// Python surface of the microwave soil and trunk models ("surface.microwave").
#include "core/native_model_registry.h"
#include "models/microwave_evaluators.h"

namespace py = pybind11;

namespace orvik::surface {

// Each py::arg name is matched to an evaluator parameter by position, so swapping two parameters
// of the same type in an evaluator without swapping the names here would silently exchange keyword
// arguments.
void bind_microwave(py::module_& m) {
    m.def("_evaluate_microwave_soil", &evaluate_microwave_soil, py::arg("frequency"), py::arg("parameters"),
          py::arg("cosines"), py::arg("active") = false,
          "Passive [TbH, TbV, rH, rV] or active [HH, HV, VH, VV] soil rows, one per cosine (float32 (N, 4)).");
    // With allow_hallikainen left false, the permittivity is looked up with the tabulated model
    // disallowed; true allows it. Either way it is taken at the surface temperature.
    m.def("_evaluate_microwave_soil_reflectivity", &evaluate_microwave_soil_reflectivity, py::arg("frequency"),
          py::arg("parameters"), py::arg("cosines"), py::arg("allow_hallikainen") = false,
          "Smooth-surface soil reflectivities [rH, rV], one row per cosine (float32 (N, 2)).");
    m.def("_evaluate_microwave_trunk_ground", &evaluate_microwave_trunk_ground, py::arg("frequency"),
          py::arg("soil_parameters"), py::arg("trunk_parameters"), py::arg("directions_to_trunk"),
          py::arg("directions_to_ground"), py::arg("ground_normals"),
          "Trunk-ground double-bounce terms [H, V], one row per path (float32 (N, 2)).");
    m.def("_evaluate_microwave_trunk", &evaluate_microwave_trunk, py::arg("frequency"), py::arg("parameters"),
          py::arg("cosines"), "Trunk emission rows [TbH, TbV, rH, rV], one per cosine (float32 (N, 4)).");
}

namespace {
// Constructed during static initialisation, which is when bind_microwave is handed over under this
// module name; no other code here refers to the object.
const NativeModelBindingRegistrar registrar("surface.microwave", &bind_microwave);
}  // namespace

}  // namespace orvik::surface
