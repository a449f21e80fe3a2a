/*
 * Turns Python request dictionaries into typed native requests, hands each to a solver callback
 * and packs the results into a payload dictionary. The five entry functions share one path: report
 * unknown keys, read arrays and scalars, check shapes, point the request's spans at the arrays,
 * call validate(), run, then copy results out through to_array. Since the spans refer to memory
 * held by local arrays or vectors, those locals must outlive the run call. Static photosynthesis
 * and absorbed PAR also share the absorption helpers, which must be called in the order read,
 * check, fill.
 */
#include "physiology/bindings/plant_process_bodies.h"
#include "core/bindings/request_value.h"

#include "core/bindings/progress.h"
#include "core/bindings/request_keys.h"
#include "physiology/bindings/request_arrays.h"
#include "physiology/bindings/formulation_array.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace orvik::process {
namespace {

namespace py = pybind11;
using namespace orvik::physiology;

// Forwards to request_value so the long runs of scalar reads below stay short. The caller names T
// explicitly because it cannot be deduced from the arguments, and it must match the request field,
// for instance std::int32_t for an iteration limit.
template <class T>
T read_scalar(const py::dict& request, const char* key) {
    return bindings::request_value<T>(request, key);
}

// A new one-dimensional array of the n values of `values`.
template <class T>
py::array_t<T> to_array(const std::vector<T>& values, std::size_t n) {
    // n is what the caller expects, not what the solver produced. A vector of 2 values with n = 3
    // stops here, before the memcpy below could read past the end of the vector. A runtime_error
    // reaches Python as RuntimeError, which sets solver mismatches apart from the ValueError used
    // for bad input.
    if (values.size() != n) throw std::runtime_error("native plant process result length mismatch");
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    // An empty vector may return a null data pointer, and memcpy must not be given null even for
    // zero bytes, so the copy is skipped and an empty array is returned. The copy also means the
    // result vectors may be destroyed once the payload is built.
    if (n != 0) std::memcpy(out.mutable_data(), values.data(), n * sizeof(T));
    return out;
}

// Holds only when both arrays have rank two and equal extents. The rank tests come first so that
// shape(0) and shape(1) are not asked of an array that lacks those axes. Passing the same array
// twice reduces it to a plain rank-two test.
bool same_shape(const py::array& a, const py::array& b) {
    return a.ndim() == 2 && b.ndim() == 2 && a.shape(0) == b.shape(0) && a.shape(1) == b.shape(1);
}

// The absorption inputs that static photosynthesis and absorbed PAR share.
struct AbsorptionArrays {
    // These members keep the NumPy arrays alive while a request's spans refer to them, so the
    // struct has to stay in scope until the run has returned. top, bottom and direct are [element,
    // band].
    F32Array top, bottom, direct, wavelengths, sunlit_fraction;
    I32Array material_ids;
    U8Array material_active;
    // One row per material and one column per band, unlike the spectra above, which have a row per
    // element.
    F32Array driver_fraction;
    // The optional set: three [element, band] spectra and one flag per element. The four are
    // accepted together or not at all, and all are empty when the request leaves them out.
    F32Array selected_top, selected_bottom, selected_direct;
    U8Array partition_valid;
    // Set by check_absorption_shapes and read by fill_absorption. Until the check has run it stays
    // false and the selected arrays would be ignored.
    bool selected_used = false;
};

// "absorbed_top" to "material_active", in key order.
void read_absorption_head(const py::dict& request, AbsorptionArrays& a) {
    // Reading is split into a head and a tail because static photosynthesis reads two more keys in
    // between. The order of the reads decides which key is reported first when several are bad, so
    // keep it when adding a key.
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

// Checks the shapes that the absorption arrays must share and decides whether the selected set is
// in use. It takes the struct by non-const reference because it records that decision in
// selected_used. Run it after both read functions and before fill_absorption.
void check_absorption_shapes(AbsorptionArrays& a) {
    // Comparing top with itself tests that it has rank two; the other two comparisons then tie
    // bottom and direct to its extents. Later lines rely on this when they ask for top.shape(1).
    if (!same_shape(a.top, a.top) || !same_shape(a.top, a.bottom) || !same_shape(a.top, a.direct)) {
        throw py::value_error("absorbed spectra must share shape [element, band]");
    }
    // The rows follow the number of materials and the columns the band count of the spectra. With
    // 2 materials and spectra of shape (10, 5), only (2, 5) passes; (10, 5) is refused because its
    // first axis counts elements.
    if (a.driver_fraction.ndim() != 2 || a.driver_fraction.shape(0) != a.material_active.size() ||
        a.driver_fraction.shape(1) != a.top.shape(1)) {
        throw py::value_error("absorption_driver_fraction must have shape [material, band]");
    }
    // One nonempty array is enough to turn the set on, so a partly supplied set is not dropped
    // silently. If only selected_absorbed_top arrives, the flag becomes true and the empty (0, 0)
    // default of selected_absorbed_bottom then fails the shape comparison below. If all four are
    // empty, the flag is false and no further test applies.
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
    // The counts come from the array shapes rather than from the request, so they agree with the
    // data the spans cover. This relies on check_absorption_shapes having confirmed that top has
    // two axes. Request is a template parameter because both request types have these field names.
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
    // Without a selected set the four spans keep the values the request was constructed with. The
    // flag is used instead of testing each array again, so the four are assigned as a group.
    if (a.selected_used) {
        q.selected_absorbed_top = span_of<float>(a.selected_top);
        q.selected_absorbed_bottom = span_of<float>(a.selected_bottom);
        q.selected_absorbed_direct = span_of<float>(a.selected_direct);
        q.absorption_partition_valid = span_of<std::uint8_t>(a.partition_valid);
    }
}

}  // namespace

// Solves each element from an apar array of shape [element, band] and one-value-per-element
// inputs. The energy inputs are read, and the energy outputs returned, only when
// dynamic_energy_balance is true; otherwise the payload has just the five photosynthesis arrays.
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
    // These arrays are required only in dynamic mode. The order has to match energy_spans further
    // down, because keys and spans are paired by index.
    static constexpr const char* kEnergyKeys[] = {"absorbed_shortwave", "absorbed_longwave", "air_temperature",
                                                  "vapor_pressure",     "emissivity",        "sidedness",
                                                  "leaf_width",         "stomata_sides"};
    {
        std::vector<std::string_view> known(std::begin(kElementKeys), std::end(kElementKeys));
        // The energy keys are listed as known whatever the mode, so a caller may send them with
        // dynamic_energy_balance off. They are then left unread.
        known.insert(known.end(), std::begin(kEnergyKeys), std::end(kEnergyKeys));
        known.insert(known.end(), {"apar", "max_iterations", "tolerance", "dynamic_energy_balance"});
        bindings::warn_unknown_request_keys(request, "solve_physiology", known);
    }
    const F32Array apar = read<F32Array>(request, "apar");
    // Holds the arrays in the order of kElementKeys until the function returns. Both the shape
    // checks and the span assignment index into this vector, so position 0 is temperature.
    std::vector<F32Array> element;
    for (const char* key : kElementKeys) element.push_back(read<F32Array>(request, key));

    if (apar.ndim() != 2) throw py::value_error("apar must have shape [element, band]");
    // element[0] is temperature, the first entry of kElementKeys, which is why the message names
    // it. Moving another key to the front would make this test and its message disagree.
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
    // Entry k must be the field for kElementKeys[k]. Every entry has the same type, so a swapped
    // pair would still compile and would feed one quantity into another's field. Add or move a
    // name in both lists together.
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
    // Both modes are fixed here and are not request keys, so a Python caller cannot turn them off
    // through this function.
    q.solve_leaf_temperature = 1;
    q.return_photosynthesis = 1;
    q.max_iterations = read_scalar<std::int32_t>(request, "max_iterations");
    q.tolerance = read_scalar<float>(request, "tolerance");
    // The conditional operator binds more loosely than &&, so this reads as (present and true) ? 1
    // : 0. A missing key gives 0 without calling read_scalar, which makes this the one optional
    // scalar of the request.
    q.dynamic_energy_balance =
        request.contains("dynamic_energy_balance") && read_scalar<bool>(request, "dynamic_energy_balance") ? 1 : 0;

    // Declared outside the if block because the spans set inside it are still used by run. Inside
    // the block the arrays would be released before the solver reads them.
    std::vector<F32Array> energy;
    if (q.dynamic_energy_balance) {
        F32Span* energy_spans[] = {&q.absorbed_shortwave, &q.absorbed_longwave, &q.air_temperature, &q.vapor_pressure,
                                   &q.emissivity,         &q.sidedness,         &q.leaf_width,      &q.stomata_sides};
        for (std::size_t k = 0; k < std::size(kEnergyKeys); ++k) {
            // Growing the vector may move the array handles, but the NumPy buffers they refer to
            // stay where they are. Spans taken in earlier passes therefore remain valid after
            // later push_back calls.
            energy.push_back(read<F32Array>(request, kEnergyKeys[k]));
            if (energy.back().ndim() != 1) throw py::value_error("physiology element inputs must be rank one");
            *energy_spans[k] = span_of<float>(energy.back());
        }
    }
    q.validate();

    PhysiologyResult result;
    run(result, q);
    // The length of an is the yardstick for every other output. If an holds 4 values and gs holds
    // 3, to_array throws for gs rather than returning arrays of different lengths.
    const std::size_t n = result.an.size();
    py::dict payload;
    payload["an"] = to_array(result.an, n);
    payload["gs"] = to_array(result.gs, n);
    payload["ci"] = to_array(result.ci, n);
    payload["phi_f"] = to_array(result.phi_f, n);
    payload["converged"] = to_array(result.converged, n);
    // Uses the same flag that decided whether the energy inputs were read, so these keys appear
    // exactly when those inputs were supplied to the solver. Callers must not expect a temperature
    // key in the other mode.
    if (q.dynamic_energy_balance) {
        payload["temperature"] = to_array(result.temperature, n);
        payload["net_radiation"] = to_array(result.net_radiation, n);
        payload["sensible_heat"] = to_array(result.sensible_heat, n);
        payload["latent_heat"] = to_array(result.latent_heat, n);
    }
    return bindings::make_payload_result(std::move(payload), result.execution);
}

// Computes photosynthesis from absorbed spectra, with the leaf parameters given per material and
// separate sunlit and shaded temperatures per element. The absorption part is handled by the
// shared helpers; here the formulation table, the material parameters and the scalar environment
// are added.
py::dict execute_photosynthesis_process_static(const py::dict& request, const StaticPhotosynthesisRun& run) {
    bindings::warn_unknown_request_keys(request, "static photosynthesis",
                                        {"absorbed_top",
                                         "absorbed_bottom",
                                         "absorbed_direct",
                                         "wavelengths",
                                         "sunlit_fraction",
                                         "material_ids",
                                         "material_active",
                                         "material_fluorescent",
                                         "formulation",
                                         "absorption_driver_fraction",
                                         "selected_absorbed_top",
                                         "selected_absorbed_bottom",
                                         "selected_absorbed_direct",
                                         "absorption_partition_valid",
                                         "temperature_sunlit",
                                         "temperature_shaded",
                                         "vcmax25",
                                         "jmax25",
                                         "rd25",
                                         "ball_berry_slope",
                                         "ball_berry_intercept",
                                         "quantum_yield",
                                         "co2",
                                         "relative_humidity",
                                         "pressure",
                                         "oxygen",
                                         "vapor_pressure",
                                         "max_iterations",
                                         "tolerance"});
    // Paired by index with material_spans below, so the two lists must keep the same order.
    static constexpr const char* kMaterialKeys[] = {
        "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield"};
    AbsorptionArrays a;
    read_absorption_head(request, a);
    const U8Array fluorescent = read<U8Array>(request, "material_fluorescent");
    // Needs the number of materials, so material_active must already have been read by
    // read_absorption_head. The array is kept in a local because q.formulation stores only a
    // pointer into it and a size.
    const py::array formulation =
        read_formulation_array(request["formulation"], static_cast<std::uint64_t>(a.material_active.size()));
    read_absorption_tail(request, a);
    const F32Array temperature_sunlit = read<F32Array>(request, "temperature_sunlit");
    const F32Array temperature_shaded = read<F32Array>(request, "temperature_shaded");
    std::vector<F32Array> material;
    for (const char* key : kMaterialKeys) material.push_back(read<F32Array>(request, key));
    // Runs after the last read and before fill_absorption, which depends on the confirmed rank of
    // absorbed_top and on selected_used.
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
    // Has to come after the last field is assigned and before run, so that the solver is not
    // started on a request that fails validation.
    q.validate();

    PhotosynthesisProcessResult result;
    run(result, q);
    const std::size_t n = static_cast<std::size_t>(q.n_elements);
    py::dict payload;
    // Pairs each payload key with the vector that supplies it, held by pointer so that no data is
    // copied before to_array. Every entry must have one value per element; an output of another
    // length or type needs its own line below the loop.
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
    // to_array would refuse a wrong length too, but with its general message. Testing first gives
    // an error that names the fingerprint.
    if (result.environment_fingerprint.size() != n) {
        throw std::runtime_error("native static photosynthesis fingerprint length mismatch");
    }
    payload["environment_fingerprint"] = to_array(result.environment_fingerprint, n);
    // A single value for the whole result, so it is stored as a scalar beside the per-element
    // arrays.
    payload["fingerprint_schema_version"] = result.fingerprint_schema_version;
    return bindings::make_payload_result(std::move(payload), result.execution);
}

// Runs only the absorption part of the static process: same keys, same checks and same fill step,
// without temperatures or leaf parameters. Its callback returns the result by value, whereas the
// other entry functions pass a result object to be filled.
py::dict extract_absorbed_par(const py::dict& request, const AbsorbedParRun& run) {
    bindings::warn_unknown_request_keys(
        request, "absorbed PAR",
        {"absorbed_top", "absorbed_bottom", "absorbed_direct", "wavelengths", "sunlit_fraction", "material_ids",
         "material_active", "absorption_driver_fraction", "selected_absorbed_top", "selected_absorbed_bottom",
         "selected_absorbed_direct", "absorption_partition_valid"});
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

namespace {

// A rank-one array of a closure request; any other rank raises "<key> must
// be rank one".
template <class Array>
Array read_rank_one(const py::dict& request, const char* key) {
    Array a = read<Array>(request, key);
    if (a.ndim() != 1) throw py::value_error(std::string(key) + " must be rank one");
    return a;
}

// The closure outputs that both payloads report after their own arrays.
template <class Result>
void put_closure_summary(py::dict& payload, const Result& result, std::size_t n) {
    // The first two entries have one value per element, while the remaining three describe the run
    // as a whole. element_converged and converged are thus separate: the first is an array, the
    // second a single Python bool made from an integer flag.
    payload["active_mask"] = to_array(result.active_mask, n);
    payload["element_converged"] = to_array(result.element_converged, n);
    payload["iterations"] = result.iterations;
    payload["converged"] = result.converged != 0;
    payload["final_max_temperature_change"] = static_cast<double>(result.final_max_temperature_change);
}

}  // namespace

// Runs the process in which temperature is solved together with photosynthesis, starting from
// initial_temperature. Every array is rank one, apar included, unlike the [element, band] apar
// that solve_physiology takes. The conditional flag decides whether the sunlit and shaded outputs
// carry data.
py::dict execute_photosynthesis_process_dynamic(const py::dict& request, const DynamicPhotosynthesisRun& run) {
    // All of these are required, including the sunlit and shaded inputs when conditional is false,
    // since the loop below reads every key. The order must match the spans table, which is matched
    // by index.
    static constexpr const char* kFloatKeys[] = {"apar",
                                                 "absorbed_shortwave",
                                                 "initial_temperature",
                                                 "emissivity",
                                                 "sidedness",
                                                 "leaf_width",
                                                 "stomata_sides",
                                                 "vcmax25",
                                                 "jmax25",
                                                 "rd25",
                                                 "ball_berry_slope",
                                                 "ball_berry_intercept",
                                                 "quantum_yield",
                                                 "sunlit_fraction",
                                                 "apar_sunlit",
                                                 "apar_shaded",
                                                 "shortwave_sunlit",
                                                 "shortwave_shaded"};
    {
        std::vector<std::string_view> known(std::begin(kFloatKeys), std::end(kFloatKeys));
        known.insert(known.end(),
                     {"active", "fluorescent", "conditional", "co2", "relative_humidity", "air_temperature",
                      "vapor_pressure", "pressure", "wind", "sky_lw_radiance", "n_samples", "max_iterations",
                      "convergence_tolerance", "damping", "physiology_max_iterations", "physiology_tolerance"});
        bindings::warn_unknown_request_keys(request, "dynamic photosynthesis", known);
    }
    const U8Array active = read_rank_one<U8Array>(request, "active");
    const U8Array fluorescent = read_rank_one<U8Array>(request, "fluorescent");
    std::vector<F32Array> arrays;
    for (const char* key : kFloatKeys) arrays.push_back(read_rank_one<F32Array>(request, key));

    DynamicPhotosynthesisRequest q;
    // active sets the element count, and the outputs are later checked against this same number.
    q.n_elements = static_cast<std::int32_t>(active.size());
    q.active = span_of<std::uint8_t>(active);
    q.fluorescent = span_of<std::uint8_t>(fluorescent);
    F32Span* spans[] = {&q.apar,
                        &q.absorbed_shortwave,
                        &q.initial_temperature,
                        &q.emissivity,
                        &q.sidedness,
                        &q.leaf_width,
                        &q.stomata_sides,
                        &q.vcmax25,
                        &q.jmax25,
                        &q.rd25,
                        &q.ball_berry_slope,
                        &q.ball_berry_intercept,
                        &q.quantum_yield,
                        &q.sunlit_fraction,
                        &q.apar_sunlit,
                        &q.apar_shaded,
                        &q.shortwave_sunlit,
                        &q.shortwave_shaded};
    for (std::size_t k = 0; k < arrays.size(); ++k) *spans[k] = span_of<float>(arrays[k]);
    // The request stores the flag as an integer, so the Python bool is turned into 1 or 0. The
    // output lengths further down depend on it.
    q.conditional = read_scalar<bool>(request, "conditional") ? 1 : 0;
    q.co2 = read_scalar<float>(request, "co2");
    q.relative_humidity = read_scalar<float>(request, "relative_humidity");
    q.air_temperature = read_scalar<float>(request, "air_temperature");
    q.vapor_pressure = read_scalar<float>(request, "vapor_pressure");
    q.pressure = read_scalar<float>(request, "pressure");
    q.wind = read_scalar<float>(request, "wind");
    q.sky_lw_radiance = read_scalar<float>(request, "sky_lw_radiance");
    q.n_samples = read_scalar<std::int32_t>(request, "n_samples");
    q.max_iterations = read_scalar<std::int32_t>(request, "max_iterations");
    q.convergence_tolerance = read_scalar<float>(request, "convergence_tolerance");
    q.damping = read_scalar<float>(request, "damping");
    q.physiology_max_iterations = read_scalar<std::int32_t>(request, "physiology_max_iterations");
    q.physiology_tolerance = read_scalar<float>(request, "physiology_tolerance");
    q.validate();

    DynamicPhotosynthesisResult result;
    run(result, q);
    const std::size_t n = static_cast<std::size_t>(q.n_elements);
    // The expected length of the sunlit and shaded outputs. With 4 elements, conditional = true
    // demands 4 values from each of them, while false demands 0. In the second case the keys are
    // still present but hold empty arrays, and a solver that filled them anyway would trigger the
    // length error in to_array.
    const std::size_t split = q.conditional != 0 ? n : 0;
    // Each row carries its own expected length, because the per-leaf-part outputs use split and
    // the others use n. Choose the count with care when adding a row, or one of the two modes will
    // fail.
    const std::tuple<const char*, const std::vector<float>*, std::size_t> floats[] = {
        {"temperature", &result.temperature, n},
        {"an", &result.an, n},
        {"gs", &result.gs, n},
        {"ci", &result.ci, n},
        {"phi_f", &result.phi_f, n},
        {"apar", &result.apar, n},
        {"temperature_sunlit", &result.temperature_sunlit, split},
        {"temperature_shaded", &result.temperature_shaded, split},
        {"sunlit_fraction", &result.sunlit_fraction, split},
        {"apar_sunlit", &result.apar_sunlit, split},
        {"apar_shaded", &result.apar_shaded, split},
        {"an_sunlit", &result.an_sunlit, split},
        {"an_shaded", &result.an_shaded, split},
        {"absorbed_longwave_top", &result.absorbed_longwave_top, n},
        {"absorbed_longwave_bottom", &result.absorbed_longwave_bottom, n},
        {"absorbed_longwave", &result.absorbed_longwave, n},
        {"emitted_longwave", &result.emitted_longwave, n},
        {"net_radiation", &result.net_radiation, n},
        {"sensible_heat", &result.sensible_heat, n},
        {"latent_heat", &result.latent_heat, n},
    };
    py::dict payload;
    for (const auto& [key, values, count] : floats) payload[key] = to_array(*values, count);
    put_closure_summary(payload, result, n);
    return bindings::make_payload_result(std::move(payload), result.execution);
}

// Solves the energy balance for elements whose properties arrive as tables per material. The
// tables are first expanded to one value per element in local vectors, and the request's spans
// then refer to those vectors instead of to the Python arrays. The material ids are passed along
// as well.
py::dict execute_energy_balance_process(const py::dict& request, const EnergyBalanceProcessRun& run) {
    bindings::warn_unknown_request_keys(request, "energy-balance process",
                                        {"primitive_material_ids",
                                         "material_active",
                                         "material_initial_temperature",
                                         "material_emissivity",
                                         "material_sidedness",
                                         "material_sensible_derivative",
                                         "material_latent_coefficient",
                                         "material_ground_heat",
                                         "material_sw_albedo",
                                         "absorbed_shortwave_top",
                                         "absorbed_shortwave_bottom",
                                         "precomputed_shortwave",
                                         "air_temperature",
                                         "vapor_pressure",
                                         "sky_lw_radiance",
                                         "sw_direct",
                                         "sw_diffuse_radiance",
                                         "sun_dir_x",
                                         "sun_dir_y",
                                         "sun_dir_z",
                                         "n_samples",
                                         "max_iterations",
                                         "convergence_tolerance",
                                         "damping",
                                         "newton_max_iterations",
                                         "newton_tolerance"});
    // The order here runs through three places: tables, element and the spans list all use the
    // same index k. Changing it means changing the spans list too.
    static constexpr const char* kMaterialKeys[] = {
        "material_initial_temperature", "material_emissivity",  "material_sidedness", "material_sensible_derivative",
        "material_latent_coefficient",  "material_ground_heat", "material_sw_albedo"};
    const I32Array material_ids = read<I32Array>(request, "primitive_material_ids");
    const U8Array material_active = read<U8Array>(request, "material_active");
    // An empty material table is refused at once. That also keeps m at 1 or more, so the m - 1 in
    // the range message below cannot wrap around to a huge unsigned number.
    if (material_ids.ndim() != 1 || material_active.ndim() != 1 || material_active.size() == 0) {
        throw py::value_error("energy-balance material tables must be nonempty rank one arrays");
    }
    std::vector<F32Array> tables;
    for (const char* key : kMaterialKeys) tables.push_back(read_rank_one<F32Array>(request, key));
    const std::size_t m = static_cast<std::size_t>(material_active.size());
    for (const F32Array& table : tables) {
        // One id indexes every table, so all must be as long as material_active. With this
        // settled, a single range test per element covers all the lookups.
        if (static_cast<std::size_t>(table.size()) != m) {
            throw py::value_error("energy-balance material tables must have equal length");
        }
    }

    // Every element takes its material's values.
    const std::size_t n = static_cast<std::size_t>(material_ids.size());
    // Sized in full before any span refers to them. Resizing these vectors after the assignments
    // below could move their storage and leave the request pointing at freed memory.
    std::vector<std::uint8_t> active(n);
    std::vector<std::vector<float>> element(tables.size(), std::vector<float>(n));
    for (std::size_t j = 0; j < n; ++j) {
        const std::int32_t id = material_ids.data()[j];
        // The sign is tested before the cast, since a negative id has no meaning as an unsigned
        // index. With m = 2, ids 0 and 1 pass, while -1 and 2 raise an error giving the position,
        // the id and the range [0, 1].
        if (id < 0 || static_cast<std::size_t>(id) >= m) {
            throw py::value_error("primitive material id is outside material tables: primitive_material_ids[" +
                                  std::to_string(j) + "] = " + std::to_string(id) + ", must lie in [0, " +
                                  std::to_string(m - 1) + "]");
        }
        active[j] = material_active.data()[id];
        // Copies the material's row into column j. For ids [1, 0, 1] and an emissivity table
        // [0.95, 0.98], the element values become [0.98, 0.95, 0.98].
        for (std::size_t k = 0; k < tables.size(); ++k) element[k][j] = tables[k].data()[id];
    }
    const F32Array shortwave_top = read_rank_one<F32Array>(request, "absorbed_shortwave_top");
    const F32Array shortwave_bottom = read_rank_one<F32Array>(request, "absorbed_shortwave_bottom");

    EnergyBalanceProcessRequest q;
    q.n_elements = static_cast<std::int32_t>(n);
    // Refers to the local vector expanded above, not to material_active, whose length is the
    // number of materials.
    q.active = active;
    F32Span* spans[] = {&q.initial_temperature, &q.emissivity,  &q.sidedness, &q.sensible_derivative,
                        &q.latent_coefficient,  &q.ground_heat, &q.sw_albedo};
    for (std::size_t k = 0; k < element.size(); ++k) *spans[k] = element[k];
    // The original ids, which the expansion loop has already confirmed to lie within the material
    // tables.
    q.element_material = span_of<std::int32_t>(material_ids);
    q.absorbed_shortwave_top = span_of<float>(shortwave_top);
    q.absorbed_shortwave_bottom = span_of<float>(shortwave_bottom);
    q.precomputed_shortwave = read_scalar<bool>(request, "precomputed_shortwave") ? 1 : 0;
    q.air_temperature = read_scalar<float>(request, "air_temperature");
    q.vapor_pressure = read_scalar<float>(request, "vapor_pressure");
    q.sky_lw_radiance = read_scalar<float>(request, "sky_lw_radiance");
    q.sw_direct = read_scalar<float>(request, "sw_direct");
    q.sw_diffuse_radiance = read_scalar<float>(request, "sw_diffuse_radiance");
    // The three components arrive under separate keys and are stored in x, y, z order.
    q.sun_dir[0] = read_scalar<float>(request, "sun_dir_x");
    q.sun_dir[1] = read_scalar<float>(request, "sun_dir_y");
    q.sun_dir[2] = read_scalar<float>(request, "sun_dir_z");
    q.n_samples = read_scalar<std::int32_t>(request, "n_samples");
    q.max_iterations = read_scalar<std::int32_t>(request, "max_iterations");
    q.convergence_tolerance = read_scalar<float>(request, "convergence_tolerance");
    q.damping = read_scalar<float>(request, "damping");
    q.newton_max_iterations = read_scalar<std::int32_t>(request, "newton_max_iterations");
    q.newton_tolerance = read_scalar<float>(request, "newton_tolerance");
    q.validate();

    EnergyBalanceProcessResult result;
    run(result, q);
    // All of these must have one value per element, in this function without exception, so no
    // count is stored beside the pointer as in the dynamic process.
    const std::pair<const char*, const std::vector<float>*> floats[] = {
        {"temperature", &result.temperature},
        {"absorbed_shortwave_top", &result.absorbed_shortwave_top},
        {"absorbed_shortwave_bottom", &result.absorbed_shortwave_bottom},
        {"absorbed_shortwave", &result.absorbed_shortwave},
        {"absorbed_longwave_top", &result.absorbed_longwave_top},
        {"absorbed_longwave_bottom", &result.absorbed_longwave_bottom},
        {"absorbed_longwave", &result.absorbed_longwave},
        {"emitted_longwave", &result.emitted_longwave},
        {"net_radiation", &result.net_radiation},
        {"sensible_heat", &result.sensible_heat},
        {"latent_heat", &result.latent_heat},
        {"ground_heat", &result.ground_heat},
    };
    py::dict payload;
    for (const auto& [key, values] : floats) payload[key] = to_array(*values, n);
    put_closure_summary(payload, result, n);
    py::list history;
    // Turns the plain list of changes into numbered entries, counting from one. A history of [2.5,
    // 0.4] becomes iteration 1 with max_dT 2.5 and iteration 2 with max_dT 0.4. An empty history
    // gives an empty list, so the key is present either way.
    for (std::size_t k = 0; k < result.history.size(); ++k) {
        py::dict entry;
        entry["iteration"] = static_cast<std::int64_t>(k + 1);
        entry["max_dT"] = static_cast<double>(result.history[k]);
        history.append(std::move(entry));
    }
    payload["history"] = std::move(history);
    return bindings::make_payload_result(std::move(payload), result.execution);
}

}  // namespace orvik::process
