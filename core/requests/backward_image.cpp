#include "core/requests/backward_image.h"

#include "core/device/constants.h"
#include "core/device/scene_records.h"
#include "core/requests/path_depths.h"
#include "core/scene/settings.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

// Returns the element count of an output of `planes` images of `elements`
// values; throws std::overflow_error "<name> exceeds native device indexing"
// past the signed 32-bit range.
std::uint64_t checked_output_size(const char* name, std::uint64_t planes, std::uint64_t elements) {
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (elements > kLimit || (planes > 0 && elements > kLimit / planes)) {
        throw std::overflow_error(std::string(name) + " exceeds native device indexing");
    }
    return planes * elements;
}

}  // namespace

void check(const BackwardImageRequest& request) {
    if (request.spp < 1) throw std::invalid_argument("spp must be positive");
}

void check_image_settings(const BackwardImageRequest& request, const SceneTables& tables) {
    check_path_depths({request.max_depth, request.rr_depth, 0});
    // A perspective or pushbroom camera sees less than a half-space (the
    // tangent of half its angle), a fisheye at most the whole sphere; outside
    // that every pixel would be black or a mirror image.
    // Compared in degrees, with room for the single-precision radians of 360.
    const SensorDescription& sensor = tables.sensor;
    const double degrees = static_cast<double>(sensor.fov) * 180.0 / kPi;
    const bool angled = sensor.type == sensor_perspective || sensor.type == sensor_pushbroom;
    if ((angled || sensor.type == sensor_fisheye) && !(sensor.fov > 0.0f)) {
        throw std::invalid_argument("sensor field of view must be positive");
    }
    if (angled && !(degrees < 180.0)) throw std::invalid_argument("sensor field of view must be below 180 degrees");
    if (sensor.type == sensor_fisheye && !(degrees <= 360.0 + 1e-4)) {
        throw std::invalid_argument("fisheye field of view must not exceed 360 degrees");
    }
    // An image without pixels, or one whose rays all start on one point or
    // line, shows nothing of the scene.
    require_sensor_image_size(sensor);
    if (!sensor_extent_positive(sensor)) throw std::invalid_argument("orthographic sensor extent must be positive");
    if (tables.compiled.band_count < 1) throw std::invalid_argument("optical image band count must be positive");
    // Without spectral parameters every material, sky and sun reads nothing:
    // the image would be black.
    if (tables.spectral_param_count < 1) throw std::runtime_error("spectral parameter buffer is empty");
}

BackwardImageShape check(const BackwardImageRequest& request, const SceneTables& tables) {
    check_image_settings(request, tables);
    BackwardImageShape shape;
    shape.bands = tables.compiled.band_count;
    shape.width = std::max(tables.sensor.width, 0);
    shape.height = std::max(tables.sensor.height, 0);
    const OpticalOutputSelection& outputs = request.outputs;
    shape.elements =
        checked_output_size("optical image element count", 1,
                            static_cast<std::uint64_t>(shape.width) * static_cast<std::uint64_t>(shape.height) *
                                static_cast<std::uint64_t>(shape.bands));
    if (outputs.event_aov) checked_output_size("event_aov element count", kEventComponentCount, shape.elements);
    if (outputs.scattering_order) {
        checked_output_size("scattering_order element count",
                            static_cast<std::uint64_t>(scattering_order_bins(outputs)), shape.elements);
    }
    return shape;
}

}  // namespace orvik
