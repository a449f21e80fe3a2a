// The camera, ray-differential and radiometer twins against their C++
// functions: every sensor type at the image corners, fisheye projections at
// the rim of the image circle, degenerate images and transforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/shading/camera.h"
#include "core/shading/pcg32.h"
#include "core/shading/radiometer.h"
#include "core/scene/settings.h"
#include "tests/backends/vulkan/twins/camera_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

SensorDescription sensor(int32_t type, int32_t width, int32_t height, float fov_degrees, const float (&m)[12],
                         int32_t projection = 0) {
    return make_sensor_description(type, width, height, 4.0f, 3.0f, m, 12, fov_degrees, projection);
}

// Identity looking down -z from z = 10; a tilted camera looking at the
// origin from the side; a camera with a collapsed (singular) transform.
constexpr float kDown[12] = {1, 0, 0, 0.5f, 0, 1, 0, -0.25f, 0, 0, 1, 10};
constexpr float kTilted[12] = {0.8660254f, 0, 0.5f, 5, 0, 1, 0, 1, -0.5f, 0, 0.8660254f, 8.660254f};
constexpr float kSingular[12] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};

std::vector<SensorDescription> sensors() {
    std::vector<SensorDescription> s;
    for (const auto* m : {&kDown, &kTilted}) {
        s.push_back(sensor(kCameraOrthographic, 8, 6, 0.0f, *m));
        s.push_back(sensor(kCameraPerspective, 8, 6, 60.0f, *m));
        s.push_back(sensor(kCameraPerspective, 5, 9, 150.0f, *m));
        s.push_back(sensor(kCameraPushbroom, 16, 4, 90.0f, *m));
        for (int32_t projection : {0, 1, 2, 3}) s.push_back(sensor(kCameraFisheye, 9, 9, 180.0f, *m, projection));
        s.push_back(sensor(kCameraFisheye, 10, 7, 220.0f, *m, 0));
        s.push_back(sensor(kCameraFisheye, 10, 7, 120.0f, *m, 2));
        s.push_back(sensor(kCameraRadiometerCone, 1, 1, 10.0f, *m));
        s.push_back(sensor(kCameraRadiometerCone, 1, 1, 179.0f, *m));
    }
    s.push_back(sensor(kCameraPerspective, 1, 6, 60.0f, kDown));  // one column: no differential
    s.push_back(sensor(kCameraOrthographic, 8, 1, 0.0f, kDown));  // one row
    s.push_back(sensor(2, 8, 6, 60.0f, kDown));                    // no camera rays
    s.push_back(sensor(5, 8, 6, 60.0f, kDown));
    s.push_back(sensor(kCameraPerspective, 8, 6, 60.0f, kSingular));
    s.push_back(sensor(kCameraOrthographic, 8, 6, 0.0f, kSingular));
    return s;
}

TEST_F(TwinTest, CameraRaysDifferentialsAndRadiometerDirectionsMatchTheHost) {
    std::vector<CameraCase> cases;
    Pcg32 draw;
    draw.seed(31, 7);
    const float jitters[][2] = {{0.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, 0.5f}, {0.999f, 0.0f}};
    for (const SensorDescription& s : sensors()) {
        // The four corners and the centre with every jitter, then random pixels.
        std::vector<std::pair<int32_t, int32_t>> pixels{
            {0, 0}, {s.width - 1, 0}, {0, s.height - 1}, {s.width - 1, s.height - 1}, {s.width / 2, s.height / 2}};
        for (int k = 0; k < 6; ++k) {
            pixels.emplace_back(static_cast<int32_t>(draw.next_u32() % static_cast<uint32_t>(s.width)),
                                static_cast<int32_t>(draw.next_u32() % static_cast<uint32_t>(s.height)));
        }
        for (size_t p = 0; p < pixels.size(); ++p) {
            for (size_t j = 0; j < (p < 5 ? 4u : 1u); ++j) {
                CameraCase c{};
                c.sensor = s;
                c.x = pixels[p].first;
                c.y = pixels[p].second;
                c.jx = p < 5 ? jitters[j][0] : draw.next_float();
                c.jy = p < 5 ? jitters[j][1] : draw.next_float();
                // The sun along the camera axis, at the cone's rim, or anywhere.
                const Vec3f axis = camera_axis(s);
                const Vec3f sun = j == 0   ? axis
                                  : j == 1 ? normalize(axis + Vec3f{0.08f, 0.0f, 0.0f})
                                           : unit_vector(draw.next_float(), draw.next_float());
                c.sun = v4(sun);
                c.ua = j == 3 ? 0.5f : draw.next_float();
                c.ub = j == 2 ? 1.0f : draw.next_float();
                c.uc = draw.next_float();
                c.photon = words(uint64_t{draw.next_u32()} << 16 | p);
                // A hit on a plane through the ray, tilted one way or another.
                const CameraRay ray = generate_camera_ray(s, c.x, c.y, c.jx, c.jy);
                const Vec3f normal = j % 2 ? normalize(Vec3f{0.3f, -0.2f, 1.0f}) : Vec3f{0, 0, 1};
                c.position = v4(ray.origin + ray.direction * (3.0f + static_cast<float>(j)));
                c.normal = v4(normal);
                c.du = v4(Vec3f{0.5f, 0.0f, 0.1f});
                c.dv = v4(Vec3f{0.0f, -0.25f, 0.0f});
                cases.push_back(c);
            }
        }
    }
    const std::vector<CameraResult> device = run_twin<CameraResult>(*context, twin_program("twin_camera"), cases);
    TwinComparison cmp;
    // Directions and positions go through tan, asin, atan2, sin and cos,
    // whose last places differ between the libraries: a few ulps of the
    // angle, carried into positions of up to about 20 world units.
    const FloatBound ray_bound{16, 4e-6f, 4e-6f};
    // The footprint is a difference of two nearby plane hits, where the
    // rays' errors meet cancellation: compared relative to the hit's size.
    const FloatBound footprint_bound{16, 1e-4f, 2e-5f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const CameraCase& c = cases[i];
        const CameraResult& d = device[i];
        const CameraRay ray = generate_camera_ray(c.sensor, c.x, c.y, c.jx, c.jy);
        const RayDifferential diff =
            camera_ray_differentials(c.sensor, c.x, c.y, c.jx, c.jy, ray.origin, ray.direction);
        const SurfaceFootprint f = project_ray_differentials(diff, v3(c.position), v3(c.normal), v3(c.du), v3(c.dv));
        Vec3f cone{};
        const float cone_weight = sample_sun_or_sensor_cone(c.sensor, v3(c.sun), c.ua, c.ub, c.uc, cone);
        Pcg32 rng = photon_stream(joined(c.photon));
        Vec3f drawn{};
        const float drawn_weight = sample_radiometer_direction(c.sensor, v3(c.sun), rng, drawn);
        cmp.exact("ray valid", i, d.ray_valid, uint32_t{ray.valid});
        cmp.exact("differential valid", i, d.differential_valid, uint32_t{diff.valid});
        cmp.exact("footprint valid", i, d.footprint_valid, uint32_t{f.valid});
        const struct {
            const char* name;
            vec4 device;
            Vec3f host;
        } vectors[] = {{"origin", d.origin, ray.origin},
                       {"direction", d.direction, ray.direction},
                       {"x_origin", d.x_origin, diff.x_origin},
                       {"x_direction", d.x_direction, diff.x_direction},
                       {"y_origin", d.y_origin, diff.y_origin},
                       {"y_direction", d.y_direction, diff.y_direction},
                       {"camera_axis", d.axis, camera_axis(c.sensor)},
                       {"cone direction", d.cone, cone},
                       {"drawn direction", d.drawn, drawn}};
        for (const auto& v : vectors) {
            cmp.close(v.name, i, v.device.x, v.host.x, ray_bound);
            cmp.close(v.name, i, v.device.y, v.host.y, ray_bound);
            cmp.close(v.name, i, v.device.z, v.host.z, ray_bound);
        }
        const float host_footprint[8] = {f.dudx, f.dvdx, f.dudy, f.dvdy, f.dpdx_x, f.dpdx_y, f.dpdy_x, f.dpdy_y};
        for (int k = 0; k < 8; ++k) cmp.close("footprint", i, d.footprint[k], host_footprint[k], footprint_bound);
        cmp.close("cone weight", i, d.cone_weight, cone_weight, ray_bound);
        cmp.close("drawn weight", i, d.drawn_weight, drawn_weight, ray_bound);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
