/*
 * Turns a Python state dictionary into per-field sample vectors and convergence bytes. The
 * whole-state reader takes p_sun itself and hands each side to the side reader, and every array
 * passes through one helper that converts it and checks its shape against the same sample_count.
 * The first problem ends the call through refuse, so a partly filled result is not returned.
 */
#include "turbid/bindings/state_input_reader.h"

#include "core/bindings/checked_array.h"
#include "core/bindings/request_keys.h"
#include "turbid/contract_checks.h"
#include "turbid/workflow_words.h"

#include <pybind11/numpy.h>

#include <optional>
#include <span>
#include <string_view>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// Conversion casts other element types to T and yields contiguous C order, which lets callers read
// data() to data() + size() as one run.
template <class T>
using SampleArray = bindings::CheckedArray<T, py::array::c_style | py::array::forcecast>;

// Converted values when the object is one-dimensional with sample_count of
// them; nothing otherwise.
template <class T>
std::optional<SampleArray<T>> sample_array(const py::handle& object, std::uint64_t sample_count) {
    SampleArray<T> a = bindings::ensure_checked_array<T>(object);
    // The order matters: a failed conversion has no shape to ask for, and a scalar has no
    // shape(0). With sample_count 4, shape (4) passes while (4, 1) and (1, 4) are refused although
    // they hold four values.
    if (!a || a.ndim() != 1 || static_cast<std::uint64_t>(a.shape(0)) != sample_count) return std::nullopt;
    return a;
}

}  // namespace

std::vector<float> parse_turbid_sample_array(const py::handle& object, std::uint64_t sample_count,
                                             const std::string& name) {
    const std::optional<SampleArray<float>> a = sample_array<float>(object, sample_count);
    if (!a) refuse(name + " must be a one-dimensional sample array");
    return {a->data(), a->data() + a->size()};
}

TurbidStateSoA parse_turbid_state_soa(const py::dict& side_dict, std::uint64_t sample_count, const std::string& side) {
    // This list serves only the warning about unknown keys; missing keys are refused separately
    // below.
    std::vector<std::string_view> known = {"converged"};
    for (int f = 0; f < kTurbidStateFieldCount; ++f)
        known.push_back(turbid_state_field_name(static_cast<std::uint8_t>(f)));
    bindings::warn_unknown_request_keys(side_dict, "Turbid state " + side, known);
    TurbidStateSoA soa;
    for (int f = 0; f < kTurbidStateFieldCount; ++f) {
        const std::string field(turbid_state_field_name(static_cast<std::uint8_t>(f)));
        // Checked before indexing so that the message names the side and the field instead of
        // being a bare KeyError.
        if (!side_dict.contains(field)) refuse(side + " Turbid state is missing " + field);
        soa.fields[f] = parse_turbid_sample_array(side_dict[field.c_str()], sample_count, side + "." + field);
    }
    if (!side_dict.contains("converged")) refuse(side + " Turbid state is missing converged");
    // Read wide so that 0.5, 1.5 or 257 are refused instead of landing on a
    // byte that passes.
    const std::optional<SampleArray<double>> flags = sample_array<double>(side_dict["converged"], sample_count);
    if (!flags) refuse(side + ".converged must be a sample array");
    soa.converged.reserve(sample_count);
    for (const double flag : std::span<const double>(flags->data(), flags->size())) {
        // NaN compares unequal to both values and is refused too, while -0.0 equals 0.0 and is
        // stored as 0.
        if (flag != 0.0 && flag != 1.0) refuse("Turbid convergence flag must be zero or one");
        soa.converged.push_back(static_cast<std::uint8_t>(flag));
    }
    return soa;
}

TurbidStateInput parse_turbid_state_input(const py::dict& state, std::uint64_t sample_count) {
    bindings::warn_unknown_request_keys(state, "Turbid state", {"p_sun", "sunlit", "shaded"});
    if (!state.contains("p_sun") || !state.contains("sunlit") || !state.contains("shaded")) {
        refuse("Turbid state requires p_sun, sunlit, and shaded SoA values");
    }
    TurbidStateInput input;
    input.p_sun = parse_turbid_sample_array(state["p_sun"], sample_count, "p_sun");
    // py::dict uses a real dict as it is and converts another mapping through dict().
    input.sunlit = parse_turbid_state_soa(py::dict(py::object(state["sunlit"])), sample_count, "sunlit");
    input.shaded = parse_turbid_state_soa(py::dict(py::object(state["shaded"])), sample_count, "shaded");
    return input;
}

}  // namespace orvik::turbid
