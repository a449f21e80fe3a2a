// Python surface of the band integration ("sensor.spectral_bands").
#include "core/bindings/array_extents.h"
#include "core/bindings/checked_array.h"
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/sequence_items.h"
#include "models/spectral_bands.h"

#include <algorithm>
#include <cmath>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace orvik::sensor {
namespace {

using Float32Array = bindings::CheckedArray<float, py::array::c_style | py::array::forcecast>;

// Returns each item of a Python sequence converted to a C-contiguous float32
// vector. Throws std::invalid_argument "<name> entries must be one-dimensional",
// TypeError "<name> entries must be a real numeric array" for an entry that
// does not convert without loss; a failing iteration propagates the Python
// error.
std::vector<std::vector<float>> read_srf_band_list(const py::object& sequence, const std::string& name) {
    std::vector<std::vector<float>> bands;
    for (const py::object& item : bindings::sequence_items(sequence)) {
        const Float32Array array = bindings::checked_array_argument<float>(item, name + " entries");
        if (array.ndim() != 1) {
            throw std::invalid_argument(name + " entries must be one-dimensional");
        }
        bands.emplace_back(array.data(), array.data() + array.size());
    }
    return bands;
}

// Returns a new float32 array shaped like values with its last (spectral)
// axis replaced by the band count. Releases the interpreter lock while the
// rows are integrated.
py::array_t<float> integrate_srf(const Float32Array& values, const Float32Array& simulation_wavelengths,
                                 const py::object& band_srf_wavelengths, const py::object& band_srf_responses) {
    check_srf_input_shape(bindings::array_extents(values), bindings::array_extents(simulation_wavelengths));
    const py::ssize_t n = simulation_wavelengths.shape(0);
    const std::vector<float> grid(simulation_wavelengths.data(), simulation_wavelengths.data() + n);
    const auto band_wavelengths = read_srf_band_list(band_srf_wavelengths, "SRF wavelength");
    const auto band_responses = read_srf_band_list(band_srf_responses, "SRF response");
    const SrfTable table = compile_srf_table(grid, band_wavelengths, band_responses);

    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    shape.back() = table.band_count;
    py::array_t<float> result(shape);
    const auto rows = static_cast<std::size_t>(values.size()) / static_cast<std::size_t>(table.wavelength_count);
    const float* in = values.data();
    float* out = result.mutable_data();
    bool finite = true;
    bindings::without_python_lock([&] {
        // A NaN in one wavelength would spread into every band that covers it.
        finite = std::all_of(in, in + values.size(), [](float v) { return std::isfinite(v); });
        if (finite) apply_srf_table(in, rows, table, out);
    });
    if (!finite) throw std::invalid_argument("SRF input values must be finite");
    return result;
}

void bind_spectral_bands(py::module_& m) {
    m.def("_integrate_srf", &integrate_srf, py::arg("values"), py::arg("simulation_wavelengths"),
          py::arg("band_srf_wavelengths"), py::arg("band_srf_responses"),
          "Integrates spectra (last axis on simulation_wavelengths) against one spectral response function per "
          "band; returns float32 band values with the last axis replaced by the band count.");
}

const NativeModelBindingRegistrar spectral_bands_registrar("sensor.spectral_bands", &bind_spectral_bands);

}  // namespace
}  // namespace orvik::sensor
