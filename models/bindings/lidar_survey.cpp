// Binding of the native model "sensor.lidar_survey": the declaration dict
// read into the native declaration, and the compiled pulses as arrays.
#include "core/bindings/native_model_registry.h"
#include "core/bindings/request_value.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/request_keys.h"
#include "core/bindings/sequence_items.h"
#include "core/module_backend.h"
#include "models/lidar_survey.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace orvik::sensor {
namespace {

// Item d[key], named `path` + key in its refusals: KeyError when absent,
// TypeError "<path><key> must be ..." when it does not convert.
template <class T>
T read_declaration(const py::dict& d, const char* key, const std::string& path) {
    // The path is joined to the key only for messages, as in "scanner." + "optics" giving
    // "scanner.optics"; the lookup itself uses the bare key.
    return bindings::request_value<T>(d, key, path + key);
}

// The empty default path is for keys at the top level of the declaration, which are then named
// without a prefix.
double read_declaration_number(const py::dict& d, const char* key, const std::string& path = "") {
    return read_declaration<double>(d, key, path);
}

// Item d[key] as a number, or nothing for None.
std::optional<double> read_optional_number(const py::dict& d, const char* key, const std::string& path) {
    // The lookup comes first, so a missing key still raises KeyError: optional here means that
    // None is allowed, not that the key may be left out.
    if (py::object(d[key]).is_none()) return std::nullopt;
    return read_declaration_number(d, key, path);
}

// `value` converted as Python's dict(value) or list(value) converts it;
// TypeError "<name> must be a dict" ("... a list") where that refuses it. What
// else the conversion raises (a Ctrl-C, MemoryError) leaves as it is.
template <class Container>
Container read_container(const py::object& value, const std::string& name) {
    try {
        // An object that is already of the container type is shared, not copied. Anything else
        // goes through Python's own constructor, so a list of pairs such as [("kind", "waypoint")]
        // also works as a dict.
        return Container(value);
    } catch (py::error_already_set& error) {
        // Python reports a bad conversion in two ways: dict(5) raises TypeError, while
        // dict(["abc"]) raises ValueError because the item does not have two elements. Both become
        // the one TypeError below, and the bare throw passes on everything else unchanged.
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        throw py::type_error(name + (std::is_same_v<Container, py::dict> ? " must be a dict" : " must be a list"));
    }
}

// Parses a survey declaration dict. Throws std::invalid_argument for an
// unsupported schema, platform kind or leg kind.
LidarSurveyDeclaration parse_lidar_survey_declaration(const py::dict& declaration) {
    bindings::warn_unknown_request_keys(
        declaration, "LiDAR survey declaration",
        {"schema_revision", "scene_width", "scene_depth", "scanner", "platform", "legs"});
    // The schema is checked before any other field is read, so a declaration with schema_revision
    // 2 is refused for its revision and not for a key that happens to be missing or different.
    const long long schema = read_declaration<long long>(declaration, "schema_revision", "");
    if (schema != 1) {
        throw std::invalid_argument("unsupported native LiDAR survey declaration schema: schema_revision = " +
                                    std::to_string(schema) + ", must be 1");
    }
    LidarSurveyDeclaration d;
    d.scene_width = read_declaration_number(declaration, "scene_width");
    d.scene_depth = read_declaration_number(declaration, "scene_depth");

    // Indexing raises KeyError when the section is absent; read_container only deals with a value
    // of the wrong type.
    const auto scanner = read_container<py::dict>(declaration["scanner"], "scanner");
    bindings::warn_unknown_request_keys(scanner, "LiDAR survey scanner",
                                        {"pulse_rate", "scan_freq", "scan_angle", "optics", "angular_resolution"});
    d.pulse_rate = read_declaration_number(scanner, "pulse_rate", "scanner.");
    d.scan_freq = read_declaration_number(scanner, "scan_freq", "scanner.");
    d.scan_angle = read_declaration_number(scanner, "scan_angle", "scanner.");
    d.optics = read_declaration<std::string>(scanner, "optics", "scanner.");
    const std::optional<double> resolution = read_optional_number(scanner, "angular_resolution", "scanner.");
    // The flag and the value belong together: 0.0 is stored for None as well as for an explicit 0,
    // so readers of the declaration must test the flag first.
    d.has_angular_resolution = resolution.has_value();
    d.angular_resolution = resolution.value_or(0.0);

    const auto platform = read_container<py::dict>(declaration["platform"], "platform");
    bindings::warn_unknown_request_keys(platform, "LiDAR survey platform", {"kind", "altitude", "height", "speed"});
    const std::string kind = read_declaration<std::string>(platform, "kind", "platform.");
    // The text is turned into its native kind here, so an unsupported platform is refused before
    // its numbers are read.
    d.platform_kind = lidar_platform_kind(kind);
    // Altitude, height and speed are read whatever the kind, so a declaration must supply all
    // three, even where its platform has no use for one of them.
    d.altitude = read_declaration_number(platform, "altitude", "platform.");
    d.height = read_declaration_number(platform, "height", "platform.");
    d.speed = read_declaration_number(platform, "speed", "platform.");

    const py::object legs = declaration["legs"];
    // The test asks only for something iterable, so a tuple passes it too, and a number or None is
    // turned away with this message.
    if (!py::isinstance<py::iterable>(legs)) throw py::type_error("legs must be a list");
    std::size_t index = 0;
    bindings::for_each_sequence_item(legs, [&](const py::object& leg_item) {
        // The post-increment names the first leg "legs[0]" and counts each item once, whichever
        // kind it turns out to be. A bad x in the third leg is then reported as "legs[2].x".
        const std::string item = "legs[" + std::to_string(index++) + "]";
        const auto leg = read_container<py::dict>(leg_item, item);
        bindings::warn_unknown_request_keys(
            leg, "LiDAR survey " + item,
            {"kind", "x", "y", "z", "active", "azimuth_min", "azimuth_max", "zenith_min", "zenith_max"});
        const std::string path = item + ".";
        const std::string leg_kind = read_declaration<std::string>(leg, "kind", path);
        // Legs are sorted into two lists by kind. Order is kept within a list, but not between
        // them: waypoint, scan_position, waypoint ends up as two waypoints and one scan position,
        // with no record of which came in between.
        if (leg_kind == "waypoint") {
            LidarWaypointLeg w;
            w.x = read_declaration_number(leg, "x", path);
            w.y = read_declaration_number(leg, "y", path);
            const std::optional<double> z = read_optional_number(leg, "z", path);
            w.has_z = z.has_value();
            w.z = z.value_or(0.0);
            // This key is required as well. Numbers pass by their truth value, so 0 makes the leg
            // inactive.
            w.active = py::cast<bool>(py::object(leg["active"]));
            d.waypoints.push_back(w);
        } else if (leg_kind == "scan_position") {
            LidarScanPositionLeg p;
            p.x = read_declaration_number(leg, "x", path);
            p.y = read_declaration_number(leg, "y", path);
            const std::optional<double> z = read_optional_number(leg, "z", path);
            p.has_z = z.has_value();
            p.z = z.value_or(0.0);
            p.azimuth_min = read_declaration_number(leg, "azimuth_min", path);
            p.azimuth_max = read_declaration_number(leg, "azimuth_max", path);
            p.zenith_min = read_declaration_number(leg, "zenith_min", path);
            p.zenith_max = read_declaration_number(leg, "zenith_max", path);
            d.scan_positions.push_back(p);
        } else {
            // An unknown kind stops the whole parse; legs already read are discarded with the
            // local declaration.
            throw std::invalid_argument("unknown LiDAR survey leg kind: " + leg_kind);
        }
        return true;
    });
    return d;
}

// compile_lidar_survey(declaration): parses with the interpreter lock held,
// generates with it released, and returns {"pulses": float32 (n, 6),
// "times_seconds": float64 (n,), "compiler_backend": this module's backend
// word, "native": True}.
py::dict compile_lidar_survey(const py::dict& declaration) {
    // Everything Python is read out here, while the lock is held, because the generation step must
    // not touch the dict.
    const LidarSurveyDeclaration d = parse_lidar_survey_declaration(declaration);
    // Generation reads only the native declaration.
    const std::vector<LidarSurveyPulse> pulses =
        bindings::without_python_lock([&] { return generate_survey_pulses(d); });
    const auto n = static_cast<py::ssize_t>(pulses.size());
    // No pulses give arrays of shape (0, 6) and (0,), and the loop below does not run.
    py::array_t<float> rows({n, static_cast<py::ssize_t>(6)});
    py::array_t<double> times(n);
    float* row = rows.mutable_data();
    double* time = times.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const LidarSurveyPulse& p = pulses[static_cast<std::size_t>(i)];
        // Row i starts at float 6 * i, so pulse 2 fills floats 12 to 14 with its origin and 15 to
        // 17 with its direction. The raw copies rely on both members being arrays of three floats;
        // another element type or length would break this layout.
        std::memcpy(row + 6 * i, p.origin, sizeof(p.origin));
        std::memcpy(row + 6 * i + 3, p.direction, sizeof(p.direction));
        // Times stay in double precision in their own array: near 100 s neighbouring 32-bit floats
        // are about 7.6 microseconds apart, wider than the 3.3 microseconds between pulses at 300
        // kHz.
        time[i] = p.time_seconds;
    }
    py::dict result;
    result["pulses"] = rows;
    result["times_seconds"] = times;
    result["compiler_backend"] = backend_name(module_backend());
    result["native"] = true;
    return result;
}

void bind_lidar_survey(py::module_& m) {
    m.def("compile_lidar_survey", &compile_lidar_survey, py::arg("declaration"),
          "Compiles a LiDAR survey declaration into pulse origins, unit directions and emission times.");
}

// Registration happens in this object's constructor at static initialisation, so the function
// reaches Python only when this translation unit is linked in.
const NativeModelBindingRegistrar lidar_survey_registrar("sensor.lidar_survey", &bind_lidar_survey);

}  // namespace
}  // namespace orvik::sensor
