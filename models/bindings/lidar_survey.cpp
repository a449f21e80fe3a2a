// Binding of the native model "sensor.lidar_survey": the declaration dict
// read into the native declaration, and the compiled pulses as arrays.
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/sequence_items.h"
#include "core/module_backend.h"
#include "models/lidar_survey.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace orvik::sensor {
namespace {

// Item d[key] as a 64-bit float; KeyError when absent, the binding layer's
// cast error when not convertible.
double read_declaration_number(const py::dict& d, const char* key) { return py::cast<double>(py::object(d[key])); }

// Item d[key] as a string; errors as read_declaration_number.
std::string read_declaration_text(const py::dict& d, const char* key) {
    return py::cast<std::string>(py::object(d[key]));
}

// Parses a survey declaration dict. Throws std::invalid_argument for an
// unsupported schema, platform kind or leg kind.
LidarSurveyDeclaration parse_lidar_survey_declaration(const py::dict& declaration) {
    if (py::cast<long long>(py::object(declaration["schema_revision"])) != 1) {
        throw std::invalid_argument("unsupported native LiDAR survey declaration schema");
    }
    LidarSurveyDeclaration d;
    d.scene_width = read_declaration_number(declaration, "scene_width");
    d.scene_depth = read_declaration_number(declaration, "scene_depth");

    const auto scanner = py::dict(py::object(declaration["scanner"]));
    d.pulse_rate = read_declaration_number(scanner, "pulse_rate");
    d.scan_freq = read_declaration_number(scanner, "scan_freq");
    d.scan_angle = read_declaration_number(scanner, "scan_angle");
    d.optics = read_declaration_text(scanner, "optics");
    const py::object resolution = scanner["angular_resolution"];
    d.has_angular_resolution = !resolution.is_none();
    d.angular_resolution = d.has_angular_resolution ? py::cast<double>(resolution) : 0.0;

    const auto platform = py::dict(py::object(declaration["platform"]));
    const std::string kind = read_declaration_text(platform, "kind");
    d.platform_kind = lidar_platform_kind(kind);
    d.altitude = read_declaration_number(platform, "altitude");
    d.height = read_declaration_number(platform, "height");
    d.speed = read_declaration_number(platform, "speed");

    bindings::for_each_sequence_item(py::object(declaration["legs"]), [&](const py::object& leg_item) {
        const auto leg = py::dict(leg_item);
        const std::string leg_kind = read_declaration_text(leg, "kind");
        const py::object z = leg["z"];
        if (leg_kind == "waypoint") {
            LidarWaypointLeg w;
            w.x = read_declaration_number(leg, "x");
            w.y = read_declaration_number(leg, "y");
            w.has_z = !z.is_none();
            w.z = w.has_z ? py::cast<double>(z) : 0.0;
            w.active = py::cast<bool>(py::object(leg["active"]));
            d.waypoints.push_back(w);
        } else if (leg_kind == "scan_position") {
            LidarScanPositionLeg p;
            p.x = read_declaration_number(leg, "x");
            p.y = read_declaration_number(leg, "y");
            p.has_z = !z.is_none();
            p.z = p.has_z ? py::cast<double>(z) : 0.0;
            p.azimuth_min = read_declaration_number(leg, "azimuth_min");
            p.azimuth_max = read_declaration_number(leg, "azimuth_max");
            p.zenith_min = read_declaration_number(leg, "zenith_min");
            p.zenith_max = read_declaration_number(leg, "zenith_max");
            d.scan_positions.push_back(p);
        } else {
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
    const LidarSurveyDeclaration d = parse_lidar_survey_declaration(declaration);
    // Generation reads only the native declaration.
    const std::vector<LidarSurveyPulse> pulses =
        bindings::without_python_lock([&] { return generate_survey_pulses(d); });
    const auto n = static_cast<py::ssize_t>(pulses.size());
    py::array_t<float> rows({n, static_cast<py::ssize_t>(6)});
    py::array_t<double> times(n);
    float* row = rows.mutable_data();
    double* time = times.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const LidarSurveyPulse& p = pulses[static_cast<std::size_t>(i)];
        std::memcpy(row + 6 * i, p.origin, sizeof(p.origin));
        std::memcpy(row + 6 * i + 3, p.direction, sizeof(p.direction));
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

const NativeModelBindingRegistrar lidar_survey_registrar("sensor.lidar_survey", &bind_lidar_survey);

}  // namespace
}  // namespace orvik::sensor
