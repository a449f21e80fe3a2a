/*
 * Turns a list of view directions into per-band reflectance factors by calling the supplied
 * backward renderer once per direction. The span overload only packs its arguments into a request
 * for the main function. That function fixes one sample count for the whole request, then for each
 * direction swaps a sheared view into the caller's scene, runs the renderer on it and averages the
 * returned radiance over the pixels. Because the scene itself is modified during the loop, a guard
 * object keeps a copy of the caller's sensor and writes it back on return or exception.
 */
#include "backends/cpu/optical_brf.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace orvik::embree {

namespace {

// Puts the caller's sensor back however the BRF loop ends.
class SensorRestore {
public:
    explicit SensorRestore(SceneDescription& scene) : scene_(scene), saved_(scene.sensor()) {}
    ~SensorRestore() { scene_.set_run_sensor(saved_); }
    SensorRestore(const SensorRestore&) = delete;
    SensorRestore& operator=(const SensorRestore&) = delete;
    const SensorDescription& saved() const { return saved_; }

private:
    SceneDescription& scene_;
    // Held by value because the loop replaces the scene's sensor; every view is also built from
    // this copy, so nothing carries over from one direction to the next.
    SensorDescription saved_;
};

constexpr int32_t kBrfPixels = kBrfImageSide * kBrfImageSide;

}  // namespace

int32_t brf_samples_per_pixel(int64_t num_photons, int64_t directions) {
    // Widened to 64 bits before multiplying, and kept at 1 or more so that zero directions cannot
    // divide by zero. For 1,000,000 photons and 4 directions this is 1,000,000 / 4096 = 244
    // samples per pixel.
    const int64_t per_pixel = num_photons / std::max<int64_t>(1, int64_t{kBrfPixels} * directions);
    // The clamp can override the photon budget: 1000 photons in one direction give 0 here and
    // still run 16 samples per pixel, which is 16,384 samples.
    return static_cast<int32_t>(std::clamp<int64_t>(per_pixel, 16, 4096));
}

void run_optical_brf(BrfResult& result, SceneDescription& scene, std::span<const float> directions, bool flat,
                     int64_t num_photons, int32_t max_depth, const ProgressCallback& progress,
                     const BrfDirectionRun& run_direction) {
    run_optical_brf(result, scene, BrfRequest{directions, flat, num_photons, max_depth}, progress, run_direction);
}

void run_optical_brf(BrfResult& result, SceneDescription& scene, const BrfRequest& request,
                     const ProgressCallback& progress, const BrfDirectionRun& run_direction) {
    check(request);
    const std::span<const float> directions = request.directions;
    const int64_t num_photons = request.num_photons;
    const int32_t max_depth = request.max_depth;
    const int64_t n = static_cast<int64_t>(directions.size() / 3);
    const int32_t spp = brf_samples_per_pixel(num_photons, n);

    // Declared after the request check and before the first set_run_sensor, so a rejected request
    // leaves the scene alone and any later throw restores it.
    SensorRestore restore(scene);
    const SensorDescription& saved = restore.saved();
    const RepetitionSettings& tile = scene.repetition();
    // The repetition tile sets the window size on each axis separately; an axis without a positive
    // tile size falls back to the caller's orthographic window.
    const float a = tile.scene_x_size > 0.0f ? tile.scene_x_size : saved.ortho_width;
    const float b = tile.scene_y_size > 0.0f ? tile.scene_y_size : saved.ortho_height;
    // Entry 11 is the camera height: the matrix is row-major, with the translation in the fourth
    // column, as in the rows filled below.
    const float z_cam = saved.cam_xform[11];
    const float h_plane = scene.measurement_plane_height();
    // Vertical clearance of the view above the measurement plane. It is at least the scene's
    // height plus 1, so with the plane at or above the scene's lowest point the view starts above
    // the highest one.
    const float distance =
        std::max(std::max(1.0f, scene.max_height() - scene.min_height() + 1.0f), std::fabs(z_cam - h_plane));

    const int32_t bands = scene.num_bands();
    result = BrfResult{};
    result.directions = static_cast<int32_t>(n);
    result.bands = bands;
    result.brf.assign(static_cast<size_t>(n) * static_cast<size_t>(std::max(bands, 0)), 0.0f);
    const auto start = std::chrono::steady_clock::now();
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowOpticalBrf, kOpticalBrfExecutor);
    // A reference into result, so the fields filled inside the loop land in the caller's record
    // directly.
    ExecutionRecord& record = result.execution;

    for (int64_t i = 0; i < n; ++i) {
        float dx = directions[3 * i];
        float dy = directions[3 * i + 1];
        float dz = directions[3 * i + 2];
        const float q = dx * dx + dy * dy + dz * dz;
        // Written as a negated comparison so that a NaN component is rejected too.
        if (!(q > 0.0f)) throw std::invalid_argument("BRF observation directions must be nonzero");
        const float norm = std::sqrt(q);
        dx /= norm;
        dy /= norm;
        dz /= norm;
        // Tested after normalization, so the limit applies to the direction's slope and not to its
        // length. It also bounds the division by dz below: reach stays under 1000 times distance.
        if (!(dz > 0.001f)) throw std::invalid_argument("BRF observation directions must point upward");

        // An orthographic view along -d whose window is sheared so that every
        // pixel's ray meets the measurement plane inside the tile.
        SensorDescription view = saved;
        view.type = 0;
        view.width = kBrfImageSide;
        view.height = kBrfImageSide;
        view.ortho_width = a;
        view.ortho_height = b;
        // Length along d that gains the height distance. With distance 10 and dz 0.5, reach is 20
        // and the view sits 20 * 0.5 = 10 above the plane.
        const float reach = distance / dz;
        // The x and y axes stay horizontal and only the third column tilts to d. Going back by
        // reach along d cancels the offsets, so the window's center lands on (a/2, b/2) of the
        // plane.
        const float rows[16] = {1, 0, dx, a / 2 + dx * reach,   0, 1, dy, b / 2 + dy * reach,
                                0, 0, dz, h_plane + dz * reach, 0, 0, 0,  1};
        std::copy(rows, rows + 16, view.cam_xform);
        scene.set_run_sensor(view);

        OpticalBackwardResult run;
        run_direction(run, scene, spp, max_depth);
        // Copied before the error test, so that an aborted result still names the field program
        // that ran.
        record.field_program_profile = run.execution.field_program_profile;
        record.field_program_key = run.execution.field_program_key;
        record.field_program_requirements = run.execution.field_program_requirements;
        record.field_program_source_sha256 = run.execution.field_program_source_sha256;
        if (run.native_error_flags != 0) {
            // An aborted image is zero, not a BRF of 0: report it instead.
            result.native_error_flags = run.native_error_flags;
            result.brf.clear();
            return;
        }
        for (int32_t band = 0; band < bands; ++band) {
            // Summed in double precision, since 1024 float additions would accumulate rounding
            // error. Radiance is stored pixel by pixel with the bands adjacent, and brf likewise
            // direction by direction.
            double sum = 0.0;
            for (int32_t p = 0; p < kBrfPixels; ++p) {
                sum += run.radiance[static_cast<size_t>(p) * static_cast<size_t>(bands) + static_cast<size_t>(band)];
            }
            const float mean = static_cast<float>(sum * (1.0 / kBrfPixels));
            result.brf[static_cast<size_t>(i) * static_cast<size_t>(bands) + static_cast<size_t>(band)] =
                mean * (b * a) * dz;
        }
        if (progress) {
            // Capped because the minimum of 16 samples per pixel can trace more samples than the
            // caller asked for.
            const int64_t done = std::min(int64_t{spp} * kBrfPixels * (i + 1), num_photons);
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            progress(done, num_photons, static_cast<float>(static_cast<double>(ns.count()) / 1e6));
        }
    }
}

}  // namespace orvik::embree
