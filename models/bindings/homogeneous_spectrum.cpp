// Python surface of the homogeneous medium spectrum ("medium.continuous_participating").
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/sequence_items.h"
#include "models/homogeneous_spectrum.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>

namespace py = pybind11;

namespace orvik::medium {
namespace {

// Adds _compile_homogeneous_spectrum to m.
void bind_continuous_participating(py::module_& m) {
    // pos_only comes after the last argument, so the names show in the signature but calling with
    // keywords is refused.
    m.def(
        "_compile_homogeneous_spectrum",
        [](const bindings::SequenceArgument<float>& grid, const bindings::SequenceArgument<float>& absorption,
           const bindings::SequenceArgument<float>& scattering, const bindings::SequenceArgument<float>& asymmetry,
           const bindings::SequenceArgument<float>& requested, float temperature) {
            // The lambda runs without the interpreter lock, so it must not create, read or release
            // Python objects; the array below is allocated only after the lock is held again.
            const HomogeneousSpectrum spectrum = bindings::without_python_lock([&] {
                return compile_homogeneous_spectrum(grid, absorption, scattering, asymmetry, requested, temperature);
            });
            // One flat array holds the four coefficient blocks back to back, and no block length
            // is returned, so the caller has to split it by its own wavelength count.
            py::array_t<float> values(static_cast<py::ssize_t>(spectrum.values.size()));
            std::copy(spectrum.values.begin(), spectrum.values.end(), values.mutable_data());
            return py::make_tuple(values, static_cast<double>(spectrum.max_extinction),
                                  static_cast<double>(spectrum.max_scattering));
        },
        py::arg("grid"), py::arg("absorption"), py::arg("scattering"), py::arg("asymmetry"), py::arg("requested"),
        py::arg("temperature"), py::pos_only(),
        "Compiles homogeneous-medium coefficients (grid nm, absorption, scattering, asymmetry) for the requested "
        "wavelengths (nm) at a temperature (K); returns (float32 [absorption | scattering | asymmetry | thermal "
        "source], max_extinction, max_scattering).");
}

// The constructor runs during static initialisation and nothing refers to this object by name, so
// the binding exists only if this translation unit is linked into the module.
const NativeModelBindingRegistrar continuous_participating_registrar("medium.continuous_participating",
                                                                     &bind_continuous_participating);

}  // namespace
}  // namespace orvik::medium
