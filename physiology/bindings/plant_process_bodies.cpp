#include "physiology/bindings/plant_process_bodies.h"

#include "core/bindings/progress.h"
#include "physiology/bindings/request_arrays.h"
#include "physiology/bindings/formulation_array.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvik::process {
namespace {

namespace py = pybind11;
using namespace orvik::physiology;

template <class T>
T read_scalar(const py::dict& request, const char* key) {
    return request[key].template cast<T>();
}

// A new one-dimensional array of the n values of `values`.
template <class T>
py::array_t<T> to_array(const std::vector<T>& values, std::size_t n) {
    if (values.size() != n) throw std::runtime_error("native plant process result length mismatch");
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    if (n != 0) std::memcpy(out.mutable_data(), values.data(), n * sizeof(T));
    return out;
}

bool same_shape(const py::array& a, const py::array& b) {
    return a.ndim() == 2 && b.ndim() == 2 && a.shape(0) == b.shape(0) && a.shape(1) == b.shape(1);
}

// The absorption inputs that static photosynthesis and absorbed PAR share.
struct AbsorptionArrays {
    F32Array top, bottom, direct, wavelengths, sunlit_fraction;
    I32Array material_ids;
    U8Array material_active;
    F32Array driver_fraction;
    F32Array selected_top, selected_bottom, selected_direct;
    U8Array partition_valid;
    bool selected_used = false;
};

// "absorbed_top" to "material_active", in key order.
void read_absorption_head(const py::dict& request, AbsorptionArrays& a) {
    a.top = read<F32Array>(request, "absorbed_top");
    a.bottom = read<F32Array>(request, "absorbed_bottom");
    a.direct = read<F32Array>(request, "absorbed_direct");
    a.wavelengths = read<F32Array>(request, "wavelengths");
    a.sunlit_fraction = read<F32Array>(request, "sunlit_fraction");
    a.material_ids = read<I32Array>(request, "material_ids");
    a.material_active = read<U8Array>(request, "material_active");
}

// "absorption_driver_fraction" and the optional selected set.
void read_absorption_tail(const py::dict& request, AbsorptionArrays& a) {
    a.driver_fraction = read<F32Array>(request, "absorption_driver_fraction");
    const F32Array no_spectrum(std::vector<py::ssize_t>{0, 0});
    a.selected_top = read_optional(request, "selected_absorbed_top", no_spectrum);
    a.selected_bottom = read_optional(request, "selected_absorbed_bottom", no_spectrum);
    a.selected_direct = read_optional(request, "selected_absorbed_direct", no_spectrum);
    a.partition_valid = read_optional(request, "absorption_partition_valid", U8Array(0));
}

void check_absorption_shapes(AbsorptionArrays& a) {
    if (!same_shape(a.top, a.top) || !same_shape(a.top, a.bottom) || !same_shape(a.top, a.direct)) {
        throw py::value_error("absorbed spectra must share shape [element, band]");
    }
    if (a.driver_fraction.ndim() != 2 || a.driver_fraction.shape(0) != a.material_active.size() ||
        a.driver_fraction.shape(1) != a.top.shape(1)) {
        throw py::value_error("absorption_driver_fraction must have shape [material, band]");
    }
    a.selected_used = a.selected_top.size() != 0 || a.selected_bottom.size() != 0 || a.selected_direct.size() != 0 ||
                      a.partition_valid.size() != 0;
    if (a.selected_used && (!same_shape(a.top, a.selected_top) || !same_shape(a.top, a.selected_bottom) ||
                            !same_shape(a.top, a.selected_direct) || a.partition_valid.ndim() != 1 ||
                            a.partition_valid.shape(0) != a.top.shape(0))) {
        throw py::value_error(
            "selected absorbed spectra must share [element, band] shape and absorption_partition_valid must have "
            "[element] shape");
    }
}

// Points the absorption fields of either request at the arrays.
template <class Request>
void fill_absorption(Request& q, const AbsorptionArrays& a) {
    q.n_elements = static_cast<std::int32_t>(a.top.shape(0));
    q.n_bands = static_cast<std::int32_t>(a.top.shape(1));
    q.n_materials = static_cast<std::int32_t>(a.material_active.size());
    q.absorbed_top = span_of<float>(a.top);
    q.absorbed_bottom = span_of<float>(a.bottom);
    q.absorbed_direct = span_of<float>(a.direct);
    q.wavelengths = span_of<float>(a.wavelengths);
    q.sunlit_fraction = span_of<float>(a.sunlit_fraction);
    q.material_ids = span_of<std::int32_t>(a.material_ids);
    q.material_active = span_of<std::uint8_t>(a.material_active);
    q.absorption_driver_fraction = span_of<float>(a.driver_fraction);
    if (a.selected_used) {
        q.selected_absorbed_top = span_of<float>(a.selected_top);
        q.selected_absorbed_bottom = span_of<float>(a.selected_bottom);
        q.selected_absorbed_direct = span_of<float>(a.selected_direct);
        q.absorption_partition_valid = span_of<std::uint8_t>(a.partition_valid);
    }
}

}  // namespace

py::dict solve_physiology(const py::dict& request, const PhysiologySolverRun& run) {
    static constexpr const char* kElementKeys[] = {"temperature",
                                                   "co2",
                                                   "relative_humidity",
                                                   "vpd",
                                                   "pressure",
                                                   "wind",
                                                   "vcmax25",
                                                   "jmax25",
                                                   "rd25",
                                                   "ball_berry_slope",
                                                   "ball_berry_intercept",
                                                   "quantum_yield"};
    static constexpr const char* kEnergyKeys[] = {"absorbed_shortwave", "absorbed_longwave", "air_temperature",
                                                  "vapor_pressure",     "emissivity",        "sidedness",
                                                  "leaf_width",         "stomata_sides"};
    const F32Array apar = read<F32Array>(request, "apar");
    std::vector<F32Array> element;
    for (const char* key : kElementKeys) element.push_back(read<F32Array>(request, key));

    if (apar.ndim() != 2) throw py::value_error("apar must have shape [element, band]");
    if (element[0].ndim() != 1 || element[0].shape(0) != apar.shape(0)) {
        throw py::value_error("temperature must have shape [element] matching apar");
    }
    for (const F32Array& a : element) {
        if (a.ndim() != 1) throw py::value_error("physiology element inputs must be rank one");
    }

    PhysiologyRequest q;
    q.n_elements = static_cast<std::int32_t>(apar.shape(0));
    q.n_bands = static_cast<std::int32_t>(apar.shape(1));
    q.apar = span_of<float>(apar);
    F32Span* element_spans[] = {&q.temperature,
                                &q.co2,
                                &q.relative_humidity,
                                &q.vpd,
                                &q.pressure,
                                &q.wind,
                                &q.vcmax25,
                                &q.jmax25,
                                &q.rd25,
                                &q.ball_berry_slope,
                                &q.ball_berry_intercept,
                                &q.quantum_yield};
    for (std::size_t k = 0; k < element.size(); ++k) *element_spans[k] = span_of<float>(element[k]);
    q.solve_leaf_temperature = 1;
    q.return_photosynthesis = 1;
    q.max_iterations = read_scalar<std::int32_t>(request, "max_iterations");
    q.tolerance = read_scalar<float>(request, "tolerance");
    q.dynamic_energy_balance =
        request.contains("dynamic_energy_balance") && read_scalar<bool>(request, "dynamic_energy_balance") ? 1 : 0;

    std::vector<F32Array> energy;
    if (q.dynamic_energy_balance) {
        F32Span* energy_spans[] = {&q.absorbed_shortwave, &q.absorbed_longwave, &q.air_temperature, &q.vapor_pressure,
                                   &q.emissivity,         &q.sidedness,         &q.leaf_width,      &q.stomata_sides};
        for (std::size_t k = 0; k < std::size(kEnergyKeys); ++k) {
            energy.push_back(read<F32Array>(request, kEnergyKeys[k]));
            if (energy.back().ndim() != 1) throw py::value_error("physiology element inputs must be rank one");
            *energy_spans[k] = span_of<float>(energy.back());
        }
    }
    q.validate();

    PhysiologyResult result;
    run(result, q);
    const std::size_t n = result.an.size();
    py::dict payload;
    payload["an"] = to_array(result.an, n);
    payload["gs"] = to_array(result.gs, n);
    payload["ci"] = to_array(result.ci, n);
    payload["phi_f"] = to_array(result.phi_f, n);
    payload["converged"] = to_array(result.converged, n);
    if (q.dynamic_energy_balance) {
        payload["temperature"] = to_array(result.temperature, n);
        payload["net_radiation"] = to_array(result.net_radiation, n);
        payload["sensible_heat"] = to_array(result.sensible_heat, n);
        payload["latent_heat"] = to_array(result.latent_heat, n);
    }
    return bindings::make_payload_result(std::move(payload), result.execution);
}

py::dict execute_photosynthesis_process_static(const py::dict& request, const StaticPhotosynthesisRun& run) {
    static constexpr const char* kMaterialKeys[] = {
        "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield"};
    AbsorptionArrays a;
    read_absorption_head(request, a);
    const U8Array fluorescent = read<U8Array>(request, "material_fluorescent");
    const py::array formulation =
        read_formulation_array(request["formulation"], static_cast<std::uint64_t>(a.material_active.size()));
    read_absorption_tail(request, a);
    const F32Array temperature_sunlit = read<F32Array>(request, "temperature_sunlit");
    const F32Array temperature_shaded = read<F32Array>(request, "temperature_shaded");
    std::vector<F32Array> material;
    for (const char* key : kMaterialKeys) material.push_back(read<F32Array>(request, key));
    check_absorption_shapes(a);

    PhotosynthesisProcessRequest q;
    fill_absorption(q, a);
    q.material_fluorescent = span_of<std::uint8_t>(fluorescent);
    q.formulation = {static_cast<const std::uint8_t*>(formulation.data()),
                     static_cast<std::size_t>(formulation.size())};
    q.element_temperature = span_of<float>(temperature_sunlit);
    q.element_temperature_shaded = span_of<float>(temperature_shaded);
    F32Span* material_spans[] = {&q.vcmax25,      &q.jmax25, &q.rd25, &q.ball_berry_slope, &q.ball_berry_intercept,
                                 &q.quantum_yield};
    for (std::size_t k = 0; k < material.size(); ++k) *material_spans[k] = span_of<float>(material[k]);
    q.co2 = read_scalar<float>(request, "co2");
    q.relative_humidity = read_scalar<float>(request, "relative_humidity");
    q.pressure = read_scalar<float>(request, "pressure");
    q.oxygen = read_scalar<float>(request, "oxygen");
    q.vapor_pressure = read_scalar<float>(request, "vapor_pressure");
    q.max_iterations = read_scalar<std::int32_t>(request, "max_iterations");
    q.tolerance = read_scalar<float>(request, "tolerance");
    q.validate();

    PhotosynthesisProcessResult result;
    run(result, q);
    const std::size_t n = static_cast<std::size_t>(q.n_elements);
    py::dict payload;
    const std::pair<const char*, const std::vector<float>*> floats[] = {
        {"temperature", &result.temperature},
        {"an", &result.an},
        {"gs", &result.gs},
        {"phi_f", &result.phi_f},
        {"apar", &result.apar},
        {"apar_total", &result.apar_total},
        {"temperature_sunlit", &result.temperature_sunlit},
        {"temperature_shaded", &result.temperature_shaded},
        {"sunlit_fraction", &result.sunlit_fraction},
        {"apar_sunlit", &result.apar_sunlit},
        {"apar_shaded", &result.apar_shaded},
        {"apar_total_sunlit", &result.apar_total_sunlit},
        {"apar_total_shaded", &result.apar_total_shaded},
        {"an_sunlit", &result.an_sunlit},
        {"an_shaded", &result.an_shaded},
    };
    for (const auto& [key, values] : floats) payload[key] = to_array(*values, n);
    payload["active_mask"] = to_array(result.active_mask, n);
    payload["converged"] = to_array(result.converged, n);
    payload["formulation"] = to_array(result.formulation, n);
    if (result.environment_fingerprint.size() != n) {
        throw std::runtime_error("native static photosynthesis fingerprint length mismatch");
    }
    payload["environment_fingerprint"] = to_array(result.environment_fingerprint, n);
    payload["fingerprint_schema_version"] = result.fingerprint_schema_version;
    return bindings::make_payload_result(std::move(payload), result.execution);
}

py::dict extract_absorbed_par(const py::dict& request, const AbsorbedParRun& run) {
    AbsorptionArrays a;
    read_absorption_head(request, a);
    read_absorption_tail(request, a);
    check_absorption_shapes(a);
    AbsorbedParRequest q;
    fill_absorption(q, a);
    q.validate();

    const AbsorbedParResult result = run(q);
    const std::size_t n = static_cast<std::size_t>(q.n_elements);
    py::dict payload;
    payload["apar"] = to_array(result.apar, n);
    payload["apar_total"] = to_array(result.apar_total, n);
    payload["apar_sunlit"] = to_array(result.apar_sunlit, n);
    payload["apar_shaded"] = to_array(result.apar_shaded, n);
    payload["apar_total_sunlit"] = to_array(result.apar_total_sunlit, n);
    payload["apar_total_shaded"] = to_array(result.apar_total_shaded, n);
    return bindings::make_payload_result(std::move(payload), result.execution);
}

}  // namespace orvik::process
