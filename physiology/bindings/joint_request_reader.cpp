/*
 * Turns a Python mapping into the request struct that the joint solve takes. The stable ids are
 * read first and their count n becomes the expected length of the other per-element columns. Seven
 * columns are then zipped into one record per element, while the remaining ones stay as parallel
 * vectors with the same index. Scalars follow, some from the top level and some from the nested
 * microclimate mapping, and the request's own checks run last. All array data is copied, so the
 * request holds no reference to Python objects.
 */
#include "physiology/bindings/joint_request_reader.h"

#include "core/bindings/checked_array.h"
#include "core/bindings/request_keys.h"
#include "core/bindings/request_value.h"
#include "physiology/bindings/formulation_array.h"

#include <stdexcept>
#include <string>

namespace orvik::process {

namespace py = pybind11;
using physiology::JointElement;
using physiology::JointFloatColumn;
using physiology::JointThermoPhysiologyRequest;
using physiology::kJointFloatColumns;

namespace {

template <typename T>
T read_scalar(py::handle mapping, const char* key) {
    return bindings::request_value<T>(mapping, key);
}

}  // namespace

// The item lookup comes before any conversion, so a missing key surfaces as the mapping's own
// error and not as the array message below.
template <typename T>
std::vector<T> read_contiguous_array(py::handle mapping, const char* key, std::uint64_t expected_count) {
    const py::object value = mapping[key];
    // Fractions, negative values for unsigned columns and values outside the
    // type are refused, not wrapped.
    const auto a = bindings::ensure_checked_array<T>(value);
    // The null test has to come first, because the other tests read the array. The dimension is
    // tested apart from the size: a 2 by 3 array has size 6 and would otherwise pass for a column
    // of 6 elements. An expected count of 0 switches off the length test only; the array must
    // still be one-dimensional.
    if (!a || a.ndim() != 1 || (expected_count != 0 && static_cast<std::uint64_t>(a.size()) != expected_count)) {
        throw std::invalid_argument(std::string(key) + " must be a contiguous one-dimensional array");
    }
    // Pointer arithmetic over the data is valid only because the array is contiguous. The copy
    // lets the vector outlive the temporary array, which is released on return.
    return std::vector<T>(a.data(), a.data() + a.size());
}

// The template is declared in the header but defined here, so other source files can link only
// against the element types instantiated below. A column of a new type needs its own line.
template std::vector<std::uint64_t> read_contiguous_array(py::handle, const char*, std::uint64_t);
template std::vector<std::uint32_t> read_contiguous_array(py::handle, const char*, std::uint64_t);
template std::vector<std::int32_t> read_contiguous_array(py::handle, const char*, std::uint64_t);
template std::vector<std::uint8_t> read_contiguous_array(py::handle, const char*, std::uint64_t);
template std::vector<float> read_contiguous_array(py::handle, const char*, std::uint64_t);

// The cast to bytes relies on read_formulation_array accepting nothing but uint8 codes, since
// data() is untyped here. The local array keeps the buffer alive until the copy is made.
std::vector<std::uint8_t> read_formulation_bytes(py::handle mapping, std::uint64_t expected_count) {
    const py::array codes = read_formulation_array(mapping["formulation"], expected_count);
    const auto* first = static_cast<const std::uint8_t*>(codes.data());
    return std::vector<std::uint8_t>(first, first + codes.size());
}

JointThermoPhysiologyRequest parse_joint_thermo_physiology_request(py::handle request) {
    // This list serves only the unknown-key check; a missing key is found by the reads further
    // down. A new key must be added in both places. The views point at string literals, so they
    // stay valid for the whole call.
    std::vector<std::string_view> known = {"stable_ids",
                                           "representation_codes",
                                           "mode_codes",
                                           "local_indices",
                                           "farquhar_indices",
                                           "areas",
                                           "dynamic",
                                           "domain_ids",
                                           "owner_ids",
                                           "transport_medium_ids",
                                           "transport_instance_ids",
                                           "terrain_primitive_indices",
                                           "formulation",
                                           "max_iterations",
                                           "convergence_tolerance",
                                           "energy_tolerance",
                                           "physiology_tolerance",
                                           "damping",
                                           "microclimate",
                                           "vapor_pressure",
                                           "sky_lw_radiance",
                                           "rays_per_element",
                                           "max_depth",
                                           "environment_fingerprint"};
    // The float columns come from the same table that drives their reads below, so a new row there
    // is both recognised and read.
    for (const JointFloatColumn& c : kJointFloatColumns) known.emplace_back(c.key);
    bindings::warn_unknown_request_keys(request, "joint thermo-physiology", known);
    JointThermoPhysiologyRequest q;
    // Passing 0 accepts any length, because this column defines n. With 4 ids, a
    // representation_codes array of 3 entries is then refused with ValueError.
    const auto stable_ids = read_contiguous_array<std::uint64_t>(request, "stable_ids", 0);
    const std::uint64_t n = stable_ids.size();
    const auto representation = read_contiguous_array<std::uint8_t>(request, "representation_codes", n);
    const auto mode = read_contiguous_array<std::uint8_t>(request, "mode_codes", n);
    const auto local = read_contiguous_array<std::uint32_t>(request, "local_indices", n);
    const auto farquhar = read_contiguous_array<std::uint32_t>(request, "farquhar_indices", n);
    const auto areas = read_contiguous_array<float>(request, "areas", n);
    const auto dynamic = read_contiguous_array<std::uint8_t>(request, "dynamic", n);
    q.elements.resize(n);
    // Index i means the same element in every column, so the caller must order all columns alike;
    // only lengths are compared here, not the order.
    for (std::uint64_t i = 0; i < n; ++i) {
        JointElement& e = q.elements[i];
        e.stable_id = stable_ids[i];
        e.representation_code = representation[i];
        e.mode_code = mode[i];
        e.local_index = local[i];
        e.farquhar_index = farquhar[i];
        e.area = areas[i];
        // Any non-zero flag is stored as 1, so an input of 7 and an input of 1 give the same
        // request.
        e.dynamic = dynamic[i] != 0 ? 1 : 0;
    }

    q.domain_ids = read_contiguous_array<std::uint64_t>(request, "domain_ids", n);
    q.owner_ids = read_contiguous_array<std::uint64_t>(request, "owner_ids", n);
    q.transport_medium_ids = read_contiguous_array<std::int32_t>(request, "transport_medium_ids", n);
    q.transport_instance_ids = read_contiguous_array<std::int32_t>(request, "transport_instance_ids", n);
    // Its length is independent of the element count, hence the 0 in place of n.
    q.terrain_primitive_indices = read_contiguous_array<std::uint32_t>(request, "terrain_primitive_indices", 0);
    // Each table row pairs a key with a pointer to a vector member of the request, and the loop
    // fills that member from the key.
    for (const JointFloatColumn& c : kJointFloatColumns) q.*c.member = read_contiguous_array<float>(request, c.key, n);
    q.formulation = read_formulation_bytes(request, n);

    q.max_iterations = read_scalar<std::int32_t>(request, "max_iterations");
    q.convergence_tolerance = read_scalar<float>(request, "convergence_tolerance");
    q.energy_tolerance = read_scalar<float>(request, "energy_tolerance");
    q.physiology_tolerance = read_scalar<float>(request, "physiology_tolerance");
    q.damping = read_scalar<float>(request, "damping");
    py::object microclimate = request["microclimate"];
    // An existing dict is used as it is. Anything else goes through Python's dict constructor, so
    // another mapping or a sequence of key and value pairs also works, and a value it cannot take
    // raises Python's error.
    if (!py::isinstance<py::dict>(microclimate)) microclimate = py::dict(microclimate);
    bindings::warn_unknown_request_keys(
        microclimate, "joint thermo-physiology microclimate",
        {"air_temperature", "co2", "relative_humidity", "pressure", "oxygen", "wind_speed"});
    q.air_temperature = read_scalar<float>(microclimate, "air_temperature");
    q.co2 = read_scalar<float>(microclimate, "co2");
    q.relative_humidity = read_scalar<float>(microclimate, "relative_humidity");
    q.pressure = read_scalar<float>(microclimate, "pressure");
    q.oxygen = read_scalar<float>(microclimate, "oxygen");
    q.wind_speed = read_scalar<float>(microclimate, "wind_speed");
    // Vapor pressure and sky radiance are top-level keys, unlike the air values above. Placed
    // inside microclimate they would be reported as unknown there and missing here.
    q.vapor_pressure = read_scalar<float>(request, "vapor_pressure");
    q.sky_lw_radiance = read_scalar<float>(request, "sky_lw_radiance");
    q.rays_per_element = read_scalar<std::int32_t>(request, "rays_per_element");
    q.max_depth = read_scalar<std::int32_t>(request, "max_depth");
    q.environment_fingerprint = read_scalar<std::uint64_t>(request, "environment_fingerprint");

    // Validation waits until every field is set, so its checks can see the complete request. If it
    // throws, the caller receives no partly filled request.
    q.validate();
    return q;
}

}  // namespace orvik::process
