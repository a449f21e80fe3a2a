/*
 * Turns a C++ joint request into the Python dictionary a caller would pass, parses that dictionary
 * back, and checks what comes out. request_dict builds the dictionary from three_elements, a test
 * then alters entries in it, and the result is either compared field by field with the starting
 * request or reduced by parse_outcome to one string. That string keeps errors of the binding layer
 * apart from those of the native checks, so a case also fixes which layer refuses. The last test
 * checks the opposite direction for a single float array. The code needs a running Python
 * interpreter with numpy.
 */
#include "physiology/bindings/joint_request_reader.h"
#include "physiology/bindings/request_arrays.h"

#include "tests/physiology/joint_fixtures.h"
#include "tests/support/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;
using namespace orvik::physiology;
using orvik::process::parse_joint_thermo_physiology_request;
using orvik::test::joint_element;
using orvik::test::numpy_eval;

namespace {

// The dtype follows from T, so a column reaches the parser in the type of its C++ field and needs
// no conversion there.
template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
    py::array_t<T> a(static_cast<py::ssize_t>(values.size()));
    // The sized constructor leaves its elements unset, and this copy fills them. An empty vector
    // may return a null data pointer, which memcpy must not be given even for zero bytes, hence
    // the check.
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(T));
    return a;
}

// The dictionary a caller would pass for q, every array in its own dtype.
py::dict request_dict(const JointThermoPhysiologyRequest& q) {
    py::dict d;
    // Collects one field of the elements, in element order, as an array. The type comes from
    // decltype, which does not evaluate elements[0], so the lambda also works when there are no
    // elements; decay removes the const and the reference that q brings in.
    const auto column = [&](auto member) {
        std::vector<std::decay_t<decltype(q.elements[0].*member)>> values;
        for (const JointElement& e : q.elements) values.push_back(e.*member);
        return array_of(values);
    };
    d["stable_ids"] = column(&JointElement::stable_id);
    d["representation_codes"] = column(&JointElement::representation_code);
    d["mode_codes"] = column(&JointElement::mode_code);
    d["local_indices"] = column(&JointElement::local_index);
    d["farquhar_indices"] = column(&JointElement::farquhar_index);
    d["areas"] = column(&JointElement::area);
    d["dynamic"] = column(&JointElement::dynamic);
    d["domain_ids"] = array_of(q.domain_ids);
    d["owner_ids"] = array_of(q.owner_ids);
    d["transport_medium_ids"] = array_of(q.transport_medium_ids);
    d["transport_instance_ids"] = array_of(q.transport_instance_ids);
    d["terrain_primitive_indices"] = array_of(q.terrain_primitive_indices);
    // The table pairs a dictionary key with a pointer to the member holding its values, so these
    // columns are written here and compared below without naming them one by one.
    for (const JointFloatColumn& c : kJointFloatColumns) d[c.key] = array_of(q.*c.member);
    d["formulation"] = array_of(q.formulation);
    d["max_iterations"] = q.max_iterations;
    d["convergence_tolerance"] = q.convergence_tolerance;
    d["energy_tolerance"] = q.energy_tolerance;
    d["physiology_tolerance"] = q.physiology_tolerance;
    d["damping"] = q.damping;
    // These six values sit in a nested dictionary, while vapor_pressure and sky_lw_radiance stay
    // at the top level.
    py::dict microclimate;
    microclimate["air_temperature"] = q.air_temperature;
    microclimate["co2"] = q.co2;
    microclimate["relative_humidity"] = q.relative_humidity;
    microclimate["pressure"] = q.pressure;
    microclimate["oxygen"] = q.oxygen;
    microclimate["wind_speed"] = q.wind_speed;
    d["microclimate"] = microclimate;
    d["vapor_pressure"] = q.vapor_pressure;
    d["sky_lw_radiance"] = q.sky_lw_radiance;
    d["rays_per_element"] = q.rays_per_element;
    d["max_depth"] = q.max_depth;
    d["environment_fingerprint"] = q.environment_fingerprint;
    return d;
}

// A dynamic Farquhar mesh element, an energy-only terrain element and a
// prescribed mesh element.
JointThermoPhysiologyRequest three_elements() {
    JointThermoPhysiologyRequest q =
        orvik::test::joint_request({joint_element(11, JointElementRepresentation::mesh, 3, 1),
                                    joint_element(12, JointElementRepresentation::terrain, 1),
                                    joint_element(13, JointElementRepresentation::mesh, 0, 0)});
    // Two indices for three elements: this column's length is not tied to the element count.
    q.terrain_primitive_indices = {2, 3};
    q.sky_lw_radiance = 320.0f;
    // The ray count and the depth differ, 4 and 3, so a reader that swapped them would fail the
    // comparison.
    q.rays_per_element = 4;
    q.max_depth = 3;
    return q;
}

// "ok", the native kind and message, "ValueError: <message>" for the
// binding layer's ValueError, the type name of another Python exception,
// or "cast".
std::string parse_outcome(const py::dict& d) {
    // Stays empty unless the parser throws py::value_error.
    std::string value_error;
    const std::string other = orvik::test::python_outcome([&] {
        // py::value_error derives from std::runtime_error, so it is caught here, before
        // python_outcome could label it as an ordinary native error.
        try {
            parse_joint_thermo_physiology_request(d);
        } catch (const py::value_error& e) {
            value_error = std::string("ValueError: ") + e.what();
        }
    });
    // After a caught ValueError the lambda returns normally and python_outcome sees a success, so
    // value_error has to take precedence over other.
    return value_error.empty() ? other : value_error;
}

// A round trip: the request read from the dictionary must equal the one the dictionary was made
// from. The dynamic column is the exception, as it is replaced by 7, 2 and 0, which must be read
// as 1, 1 and 0.
TEST(JointRequestReader, ReadsEveryKeyIntoTheRequest) {
    const JointThermoPhysiologyRequest expected = three_elements();
    py::dict d = request_dict(expected);
    d["dynamic"] = numpy_eval("np.array([7, 2, 0], np.uint8)");  // any non-zero value is 1
    const JointThermoPhysiologyRequest q = parse_joint_thermo_physiology_request(d);
    // An assertion that ends the test, because the loop below indexes three elements and would
    // read past the end of a shorter vector.
    ASSERT_EQ(q.elements.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Compares the raw bytes in front of padding0, so that field and what lies behind it do
        // not count. The fields named below are compared by value, wherever they lie in the
        // struct.
        EXPECT_EQ(std::memcmp(&q.elements[i], &expected.elements[i], offsetof(JointElement, padding0)), 0) << i;
        EXPECT_EQ(q.elements[i].local_index, expected.elements[i].local_index);
        EXPECT_EQ(q.elements[i].farquhar_index, expected.elements[i].farquhar_index);
        EXPECT_EQ(q.elements[i].area, expected.elements[i].area);
        EXPECT_EQ(q.elements[i].dynamic, expected.elements[i].dynamic);
    }
    // Exact equality is right here, since the values travel as float32 from end to end.
    for (const JointFloatColumn& c : kJointFloatColumns) EXPECT_EQ(q.*c.member, expected.*c.member) << c.key;
    EXPECT_EQ(q.terrain_primitive_indices, expected.terrain_primitive_indices);
    EXPECT_EQ(q.transport_medium_ids, expected.transport_medium_ids);
    EXPECT_EQ(q.formulation, expected.formulation);
    EXPECT_EQ(q.damping, expected.damping);
    EXPECT_EQ(q.oxygen, expected.oxygen);
    EXPECT_EQ(q.sky_lw_radiance, 320.0f);
    EXPECT_EQ(q.rays_per_element, 4);
    EXPECT_EQ(q.max_depth, 3);
    EXPECT_EQ(q.environment_fingerprint, expected.environment_fingerprint);
}

// Shows where the reader is lenient and where it is strict. Columns may be lists or other numeric
// types as long as their shape fits, whereas formulation must already be a contiguous uint8 array.
// The scalars max_iterations and environment_fingerprint refuse values of the wrong type or range.
TEST(JointRequestReader, ArraysAreConvertedButFormulationIsNot) {
    // The prefix marks an error of the binding layer; the refusals of other columns start with
    // "invalid: " instead.
    const std::string formulation = "ValueError: formulation must be a contiguous one-dimensional uint8 array";
    struct Case {
        const char* what;
        std::function<void(py::dict&)> change;
        std::string expected;
    };
    // Each case changes a valid dictionary in one respect. For example, 2**31 is 2147483648, one
    // more than an int32 holds, and gives a type error, while a damping of 0.0 is a readable float
    // and fails in the range check that follows the reading.
    const Case cases[] = {
        {"valid", [](py::dict&) {}, "ok"},
        {"int64 local indices", [](py::dict& d) { d["local_indices"] = numpy_eval("np.array([1, 7, 0], np.int64)"); },
         "ok"},
        {"lists for columns",
         [](py::dict& d) {
             // Integers and floats mixed in one list still make a float column.
             d["areas"] = numpy_eval("[1, 1.0, 2]");
             d["owner_ids"] = numpy_eval("(0, 0, 0)");
         },
         "ok"},
        {"int64 formulation", [](py::dict& d) { d["formulation"] = numpy_eval("np.array([1, 1, 1], np.int64)"); },
         formulation},
        {"a strided formulation view", [](py::dict& d) { d["formulation"] = numpy_eval("np.ones(6, np.uint8)[::2]"); },
         formulation},
        {"areas of length n + 1", [](py::dict& d) { d["areas"] = numpy_eval("np.ones(4, np.float32)"); },
         "invalid: areas must be a contiguous one-dimensional array"},
        {"two-dimensional areas", [](py::dict& d) { d["areas"] = numpy_eval("np.ones((3, 1), np.float32)"); },
         "invalid: areas must be a contiguous one-dimensional array"},
        {"text for domain ids", [](py::dict& d) { d["domain_ids"] = numpy_eval("['a', 'b', 'c']"); },
         "invalid: domain_ids must be a contiguous one-dimensional array"},
        {"a scalar for a column", [](py::dict& d) { d["apar"] = numpy_eval("1.0"); },
         "invalid: apar must be a contiguous one-dimensional array"},
        {"terrain indices of any length",
         [](py::dict& d) { d["terrain_primitive_indices"] = numpy_eval("np.arange(2, 11, dtype=np.uint32)"); }, "ok"},
        {"a missing column", [](py::dict& d) { PyDict_DelItemString(d.ptr(), "quantum_yield"); }, "KeyError"},
        {"a missing microclimate key",
         [](py::dict& d) { PyDict_DelItemString(py::object(d["microclimate"]).ptr(), "oxygen"); }, "KeyError"},
        {"microclimate as pairs",
         [](py::dict& d) { d["microclimate"] = py::list(py::object(d["microclimate"]).attr("items")()); }, "ok"},
        {"a float for max_iterations", [](py::dict& d) { d["max_iterations"] = 8.0; },
         "type: max_iterations must be an integer in range"},
        {"max_iterations beyond int32", [](py::dict& d) { d["max_iterations"] = numpy_eval("2**31"); },
         "type: max_iterations must be an integer in range"},
        {"a negative fingerprint", [](py::dict& d) { d["environment_fingerprint"] = -1; },
         "type: environment_fingerprint must be a non-negative integer in range"},
        {"an int for a float", [](py::dict& d) { d["damping"] = 1; }, "ok"},
        {"the checks run last", [](py::dict& d) { d["damping"] = 0.0; }, "invalid: damping must be in (0, 1]"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so a deleted key or replaced array does not carry over to the
        // next.
        py::dict d = request_dict(three_elements());
        c.change(d);
        EXPECT_EQ(parse_outcome(d), c.expected) << c.what;
    }
}

// With no elements the reading itself succeeds and the check of the finished request refuses it.
// The expected message is about the elements and not about domain_ids, which shows that two ids
// for zero elements got through the reading.
TEST(JointRequestReader, EmptyElementsParseThenFail) {
    JointThermoPhysiologyRequest empty = three_elements();
    empty.elements.clear();
    // These columns live outside the elements, so clearing the elements does not shorten them.
    for (const JointFloatColumn& c : kJointFloatColumns) (empty.*c.member).clear();
    empty.formulation.clear();
    // The other columns take any length once stable_ids is empty.
    py::dict d = request_dict(empty);
    d["domain_ids"] = numpy_eval("[1, 2]");
    EXPECT_EQ(parse_outcome(d), "invalid: joint elements must be a non-empty buffer");
}

// The array must own its values: the source vector is changed after the call and the array must
// still hold 1.5.
TEST(MakeFloat32Array, CopiesIntoANewArray) {
    std::vector<float> values = {1.5f, -2.0f};
    const py::array_t<float> a = orvik::process::make_float32_array(values);
    values[0] = 9.0f;
    // at() with one index needs a one-dimensional array, so the shape is asserted before the
    // values are read.
    ASSERT_EQ(a.ndim(), 1);
    ASSERT_EQ(a.size(), 2);
    EXPECT_EQ(a.at(0), 1.5f);
    EXPECT_EQ(a.at(1), -2.0f);
    EXPECT_EQ(orvik::process::make_float32_array({}).size(), 0);
}

}  // namespace
