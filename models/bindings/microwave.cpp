// Python surface of the microwave soil and trunk models ("surface.microwave").
#include "core/bindings/array_extents.h"
#include "core/bindings/checked_array.h"
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "models/microwave_evaluators.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace py = pybind11;

namespace orvik::surface {
namespace {

// Any array-like, converted to a C-contiguous float32 array.
using Float32Array = bindings::CheckedArray<float, py::array::c_style | py::array::forcecast>;

// Passes the array's own buffer with its extents but no strides, which is correct only because
// Float32Array asks for C-contiguous data. The array must outlive the use of the view; here the
// arguments stay alive until the bound call returns. It is called with the interpreter lock
// released, so it must not create or release Python references.
MicrowaveArray view(const Float32Array& a) { return {a.data(), bindings::array_extents(a)}; }

// The (N, columns) array of a row-major table.
Float32Array rows(const std::vector<float>& table, py::ssize_t columns) {
    // The row count comes from the table's length: 12 floats in 4 columns make 3 rows, and an
    // empty table makes a (0, 4) array. The length must be an exact multiple of columns, because
    // the copy below writes every element of the table, and columns must not be zero.
    Float32Array out({static_cast<py::ssize_t>(table.size()) / columns, columns});
    // A fresh array is contiguous in row-major order, the same order as the table, so one flat
    // copy puts each value in its place.
    std::copy(table.begin(), table.end(), out.mutable_data());
    return out;
}

// Adds the four microwave functions to m, in the order soil, soil
// reflectivity, trunk-ground, trunk.
void bind_microwave(py::module_& m) {
    // The same function serves passive and active rows, since both have four columns; only the
    // meaning of the columns changes with the flag, so callers must remember which one they asked
    // for.
    m.def(
        "_evaluate_microwave_soil",
        [](float frequency, const Float32Array& parameters, const Float32Array& cosines, bool active) {
            // The order matters: the evaluator runs without the interpreter lock and returns a
            // plain vector, and only then, with the lock held again, does rows allocate the NumPy
            // array. Moving rows inside the inner lambda would create a Python object without the
            // lock.
            return rows(bindings::without_python_lock([&] {
                            return evaluate_microwave_soil(frequency, view(parameters), view(cosines), active);
                        }),
                        4);
        },
        py::arg("frequency"), py::arg("parameters"), py::arg("cosines"), py::arg("active") = false,
        "Passive [TbH, TbV, rH, rV] or active [HH, HV, VH, VV] soil rows, one per cosine (float32 (N, 4)).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "frequency : float\n"
        "    Radiometer or radar frequency [Hz].\n"
        "parameters : array_like of float32, shape (12,) or longer\n"
        "    The soil vector (values past the twelfth are ignored): 0 sand and 1\n"
        "    clay mass fractions, 2 volumetric moisture, 3 roughness height h, 4\n"
        "    and 5 roughness exponents NV and NH, 6 polarisation mixing Q, 7\n"
        "    surface and 8 deep temperature [K], 9 dielectric model code\n"
        "    (truncated toward zero: 0 the clay-fraction model; 2 the tabulated\n"
        "    polynomial model, fitted from 1.4 to 18 GHz, in the active rows and\n"
        "    the semi-empirical model in the passive ones; any other code the\n"
        "    sand/clay semi-empirical model, which needs a moisture above 0), 10\n"
        "    RMS surface height [m] (active rows), 11 not read here (the\n"
        "    correlation length of the image runs).\n"
        "cosines : array_like of float32, shape (N,)\n"
        "    Incidence cosines; each is taken as max(|c|, 0.001).\n"
        "active : bool, default False\n"
        "    False: passive rows; True: radar backscatter rows.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "float32 array, shape (N, 4)\n"
        "    Passive: brightness temperatures TbH, TbV [K] of the soil at its\n"
        "    effective temperature (the surface one at moisture 0.3 and above,\n"
        "    nearer the deep one when drier) and its rough-surface\n"
        "    reflectivities rH, rV; a sensor also sees r times the sky, the\n"
        "    atmosphere over the cosmic background of 2.7 K. Active: the\n"
        "    backscatter coefficients HH, HV, VH, VV (linear).\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    \"frequency must be finite and positive\" (then within [1e6, 1e20] Hz);\n"
        "    \"soil parameters must be a 1D array with 12 values\"; \"cosines must be\n"
        "    a 1D array\", \"... must be finite\", \"... must lie within [-1, 1]\";\n"
        "    \"parameters contains a non-finite value\"; \"parameters[<slot>]\n"
        "    (<meaning>) must ...\" for a fraction outside [0, 1] or a negative\n"
        "    height or temperature; \"soil permittivity is not finite for the ...\n"
        "    soil model (...)\".");
    // Two columns here instead of the four above. The number given to rows has to equal the row
    // width the evaluator writes; with a wrong one, values would land in the wrong columns without
    // any error when the length still divides evenly.
    m.def(
        "_evaluate_microwave_soil_reflectivity",
        [](float frequency, const Float32Array& parameters, const Float32Array& cosines, bool allow_hallikainen) {
            // The flag is handed on untouched, and leaving it out of the call means false.
            return rows(bindings::without_python_lock([&] {
                            return evaluate_microwave_soil_reflectivity(frequency, view(parameters), view(cosines),
                                                                        allow_hallikainen);
                        }),
                        2);
        },
        py::arg("frequency"), py::arg("parameters"), py::arg("cosines"), py::arg("allow_hallikainen") = false,
        "Smooth-surface soil reflectivities [rH, rV], one row per cosine (float32 (N, 2)).");
    // None of the five arrays has its shape compared with another's here. Their extents travel
    // with the views, so any agreement between path counts is a matter for the evaluator.
    m.def(
        "_evaluate_microwave_trunk_ground",
        [](float frequency, const Float32Array& soil_parameters, const Float32Array& trunk_parameters,
           const Float32Array& directions_to_trunk, const Float32Array& directions_to_ground,
           const Float32Array& ground_normals) {
            // The views are built inside the lock-free lambda and vanish with it. They point into
            // the argument arrays, so another Python thread that writes to a shared buffer during
            // the evaluation could change the input.
            return rows(bindings::without_python_lock([&] {
                            return evaluate_microwave_trunk_ground(frequency, view(soil_parameters),
                                                                   view(trunk_parameters), view(directions_to_trunk),
                                                                   view(directions_to_ground), view(ground_normals));
                        }),
                        2);
        },
        py::arg("frequency"), py::arg("soil_parameters"), py::arg("trunk_parameters"), py::arg("directions_to_trunk"),
        py::arg("directions_to_ground"), py::arg("ground_normals"),
        "Trunk-ground double-bounce terms [H, V], one row per path (float32 (N, 2)).");
    // The columns are laid out like the passive soil rows, temperatures first and then
    // reflectivities, so trunk and soil tables can be indexed alike.
    m.def(
        "_evaluate_microwave_trunk",
        [](float frequency, const Float32Array& parameters, const Float32Array& cosines) {
            return rows(bindings::without_python_lock(
                            [&] { return evaluate_microwave_trunk(frequency, view(parameters), view(cosines)); }),
                        4);
        },
        py::arg("frequency"), py::arg("parameters"), py::arg("cosines"),
        "Trunk emission rows [TbH, TbV, rH, rV], one per cosine (float32 (N, 4)).");
}

// Nothing refers to this object by name: its constructor registers the binder at static
// initialisation, so the four functions depend on this translation unit being linked in.
const NativeModelBindingRegistrar microwave_registrar("surface.microwave", &bind_microwave);

}  // namespace
}  // namespace orvik::surface
