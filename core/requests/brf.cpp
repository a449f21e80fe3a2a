/*
 * Renders one small image of the scene tile per view direction through a callback and reduces each
 * image to one value per band. The loop borrows the caller's scene: it installs a sheared sensor
 * for each direction, and a guard object puts the former sensor back on every exit. The standalone
 * direction functions and the loop share the refusal of zero, NaN and infinite input, so both
 * report the same words. The request check has to come first, because the loop tests neither the
 * array's length nor the photon count.
 */
#include "core/requests/brf.h"
#include "core/runtime/stopwatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

constexpr char kNonzero[] = "BRF observation directions must be nonzero";
constexpr char kUpward[] = "BRF observation directions must point upward";
constexpr char kUnknownExtent[] = "BRF scene extent is unknown";
// A view direction's z must exceed this: a grazing view sees the tile along
// an unbounded slant.
constexpr float kMinViewZ = 0.001f;

[[noreturn]] void refuse_view(std::string_view prefix, const char* message) {
    throw std::invalid_argument(std::string(prefix) + message);
}

constexpr std::int32_t kBrfPixels = kBrfImageSide * kBrfImageSide;

// Puts the caller's sensor back however the BRF loop ends.
class SensorRestore {
public:
    // The sensor is copied by value, so views installed later leave the copy intact. Build the
    // guard before the first set_run_sensor, or it saves a view instead of the caller's sensor.
    explicit SensorRestore(SceneDescription& scene) : scene_(scene), saved_(scene.sensor()) {}
    // Covers the normal end, the early return after an aborted run, and exceptions from a refused
    // direction or from the callback.
    ~SensorRestore() { scene_.set_run_sensor(saved_); }
    SensorRestore(const SensorRestore&) = delete;
    SensorRestore& operator=(const SensorRestore&) = delete;
    const SensorDescription& saved() const { return saved_; }

private:
    SceneDescription& scene_;
    SensorDescription saved_;
};

// Refuses a view direction that has no unit vector, with the BRF run's words.
void refuse_unnormalisable_view(const float* direction, std::string_view prefix) {
    // Infinity is only noted until all three components are seen, so a NaN anywhere takes
    // precedence: (inf, NaN, 1) is refused as not nonzero, (inf, 0, 1) as not upward.
    bool infinite = false;
    for (int k = 0; k < 3; ++k) {
        // A NaN makes the BRF run's squared length NaN, which it refuses as zero.
        if (std::isnan(direction[k])) refuse_view(prefix, kNonzero);
        infinite = infinite || std::isinf(direction[k]);
    }
    // Divided by an infinite length, the BRF run's z is 0 or NaN: no upward view.
    if (infinite) refuse_view(prefix, kUpward);
    if (direction[0] == 0.0f && direction[1] == 0.0f && direction[2] == 0.0f) refuse_view(prefix, kNonzero);
}

}  // namespace

Direction3 brf_view_direction(const float* direction, std::string_view prefix) {
    refuse_unnormalisable_view(direction, prefix);
    const Direction3 unit = unit_direction(direction, "BRF observation direction");
    // The negated comparison refuses a NaN z as well as a z of exactly kMinViewZ.
    if (!(unit[2] > kMinViewZ)) refuse_view(prefix, kUpward);
    return unit;
}

std::vector<float> brf_view_directions(std::span<const float> directions, std::string_view prefix) {
    // Dividing and multiplying by 3 drops an incomplete last triple: 7 values give 6, so the loop
    // never reads past the input.
    std::vector<float> units(directions.size() / 3 * 3);
    for (std::size_t i = 0; i < units.size(); i += 3) {
        const Direction3 unit = brf_view_direction(directions.data() + i, prefix);
        std::copy(unit.begin(), unit.end(), units.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return units;
}

void check(const BrfRequest& request) {
    if (!request.flat || request.directions.empty() || request.directions.size() % 3 != 0) {
        throw std::invalid_argument("directions must be a nonempty flat float3 array");
    }
    if (request.num_photons < 1 || request.max_depth < 1) {
        throw std::invalid_argument("BRF photon count and maximum depth must be positive");
    }
}

std::int32_t brf_samples_per_pixel(std::int64_t num_photons, std::int64_t directions) {
    // The inner max keeps zero directions from dividing by zero. For 1,000,000 photons and 4
    // directions this is 1,000,000 / 4096 = 244; for 10,000 photons and 1 direction it is 9, which
    // the clamp raises to 16. Clamping happens in 64 bits, so the narrowing cast cannot overflow.
    const std::int64_t per_pixel = num_photons / std::max<std::int64_t>(1, std::int64_t{kBrfPixels} * directions);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(per_pixel, 16, 4096));
}

BrfExtent brf_scene_extent(const SceneDescription& scene) {
    const RepetitionSettings& tile = scene.repetition();
    const SensorDescription& sensor = scene.sensor();
    // Each axis falls back on its own: a tile with only its x size set takes y from the sensor.
    return BrfExtent{tile.scene_x_size > 0.0f ? tile.scene_x_size : sensor.ortho_width,
                     tile.scene_y_size > 0.0f ? tile.scene_y_size : sensor.ortho_height};
}

void run_brf_directions(BrfResult& result, SceneDescription& scene, std::span<const float> directions,
                        std::int64_t num_photons, std::int32_t max_depth, std::int32_t spp,
                        const ProgressCallback& progress, const BrfDirectionRun& run_direction,
                        const BrfExecutor& executor) {
    const std::int64_t n = static_cast<std::int64_t>(directions.size() / 3);
    const BrfExtent extent = brf_scene_extent(scene);
    const float a = extent.x;
    const float b = extent.y;
    // Written as negations so that a NaN extent is refused too. This comes before result is reset,
    // so a throw here leaves the caller's result as it was.
    if (!(a > 0.0f) || !(b > 0.0f)) throw std::runtime_error(executor.message_prefix + std::string(kUnknownExtent));

    SensorRestore restore(scene);
    const SensorDescription& saved = restore.saved();
    const float z_cam = saved.cam_xform[11];
    const float h_plane = scene.measurement_plane_height();
    // Height of the view origin above the measurement plane: at least 1, at least the scene's
    // height range plus 1, and at least the saved camera's own distance from the plane. With
    // heights 0 to 20, the plane at 20 and the camera at 50 it is max(21, 30) = 30.
    const float distance =
        std::max(std::max(1.0f, scene.max_height() - scene.min_height() + 1.0f), std::fabs(z_cam - h_plane));

    const std::int32_t bands = scene.num_bands();
    result = BrfResult{};
    result.directions = static_cast<std::int32_t>(n);
    result.bands = bands;
    // A negative band count would turn into a huge size when cast, hence the max with 0.
    result.brf.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(std::max(bands, 0)), 0.0f);
    const auto start = std::chrono::steady_clock::now();
    result.execution = native_execution_record(executor.backend, kNativeWorkflowOpticalBrf, executor.executor);
    ExecutionRecord& record = result.execution;
    const std::string prefix = executor.message_prefix;

    for (std::int64_t i = 0; i < n; ++i) {
        // Checked as each direction is reached, so earlier directions have already been rendered
        // when a later one throws.
        refuse_unnormalisable_view(directions.data() + 3 * i, prefix);
        // A length whose square leaves float range (1e20, 1e-20) is scaled
        // first; any other keeps the bits of the division below.
        const Direction3 given = normalisable_direction(directions.data() + 3 * i, "BRF observation direction");
        float dx = given[0];
        float dy = given[1];
        float dz = given[2];
        const float q = dx * dx + dy * dy + dz * dz;
        const float norm = std::sqrt(q);
        dx /= norm;
        dy /= norm;
        dz /= norm;
        if (!(dz > kMinViewZ)) refuse_view(prefix, kUpward);

        // An orthographic view along -d whose window is sheared so that every
        // pixel's ray meets the measurement plane inside the tile.
        SensorDescription view = saved;
        view.type = 0;
        view.width = kBrfImageSide;
        view.height = kBrfImageSide;
        view.ortho_width = a;
        view.ortho_height = b;
        // Slant length that climbs `distance` vertically along d. For d = (0.6, 0, 0.8) and
        // distance 40 it is 50, so the origin lies 30 beyond the tile centre in x and 40 above the
        // plane. The image axes in the first two columns stay horizontal instead of perpendicular
        // to d, which is the shear.
        const float reach = distance / dz;
        const float rows[16] = {1, 0, dx, a / 2 + dx * reach,   0, 1, dy, b / 2 + dy * reach,
                                0, 0, dz, h_plane + dz * reach, 0, 0, 0,  1};
        std::copy(rows, rows + 16, view.cam_xform);
        scene.set_run_sensor(view);

        OpticalBackwardResult run;
        run_direction(run, scene, spp, max_depth);
        // Copied before the abort test, so a first run that aborts still leaves its program
        // identity in the record.
        if (i == 0) {
            record.field_program_profile = run.execution.field_program_profile;
            record.field_program_key = run.execution.field_program_key;
            record.field_program_requirements = run.execution.field_program_requirements;
            record.field_program_source_sha256 = run.execution.field_program_source_sha256;
        }
        if (run.native_error_flags != 0) {
            // An aborted image is zero, not a BRF of 0: report it instead.
            result.native_error_flags = run.native_error_flags;
            // Drops the values of earlier directions as well; the direction and band counts stay
            // set.
            result.brf.clear();
            return;
        }
        for (std::int32_t band = 0; band < bands; ++band) {
            double sum = 0.0;
            for (std::int32_t p = 0; p < kBrfPixels; ++p) {
                // Bands are interleaved within a pixel: with 4 bands, pixel 2 band 1 is element 9.
                sum += run.radiance[static_cast<std::size_t>(p) * static_cast<std::size_t>(bands) +
                                    static_cast<std::size_t>(band)];
            }
            const float mean = static_cast<float>(sum * (1.0 / kBrfPixels));
            // Scales the mean by the tile area and by the cosine of the view's zenith angle: a
            // mean of 0.1 on a 2 by 3 tile at dz 0.5 gives 0.3.
            result.brf[static_cast<std::size_t>(i) * static_cast<std::size_t>(bands) + static_cast<std::size_t>(band)] =
                mean * (b * a) * dz;
        }
        if (progress) {
            // Capped because the minimum of 16 samples can exceed the request: 10,000 photons in
            // one direction trace 16,384.
            const std::int64_t done = std::min(std::int64_t{spp} * kBrfPixels * (i + 1), num_photons);
            progress(done, num_photons, static_cast<float>(milliseconds_since(start)));
        }
    }
}

}  // namespace orvik
