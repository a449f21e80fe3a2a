/*
 * Checks camera rays, ray differentials and surface footprints against closed forms or against
 * rays generated another way. A test builds a sensor record and asks generate_camera_ray for the
 * ray at a pixel and a jitter. The differential tests pass that main ray on to
 * camera_ray_differentials, and the footprint tests pass the result, with a hit point and a
 * tangent plane, to project_ray_differentials. Where no ray, differential or footprint exists, the
 * result's valid flag must be false. The tests share only constants, so they can run in any order.
 */
#include "core/shading/camera.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/scene/settings.h"
#include "tests/support/test_sensor.h"
#include "tests/support/test_values.h"

namespace {

using orvik::Vec3f;
using orvik::test::make_test_sensor;
using orvik::test::TestSensor;

using orvik::test::kDeg;

// A tolerance of 0 demands equal components, and a NaN component fails at any tolerance. A failure
// is reported at the line in this helper, not at the caller's.
void expect_vec_near(Vec3f a, Vec3f b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(OrthographicCamera, PixelCoversItsWorldRectangle) {
    // 4 x 2 pixels over a 4 x 2 world rectangle centred on the camera at
    // (10, 20, 5): pixel column x spans world x in [x - 2, x - 1] + 10.
    const TestSensor s = make_test_sensor(0, 4, 2, 0.0f, 4.0f, 2.0f, 10.0f, 20.0f, 5.0f);
    for (int x = 0; x < 4; ++x) {
        for (int y = 0; y < 2; ++y) {
            // Jitter (0, 0) and (1, 1) pick opposite corners of the pixel: for x = 0, y = 0 the
            // origins are (8, 19, 5) and (9, 20, 5).
            const auto low = orvik::generate_camera_ray(s, x, y, 0.0f, 0.0f);
            const auto high = orvik::generate_camera_ray(s, x, y, 1.0f, 1.0f);
            ASSERT_TRUE(low.valid && high.valid);
            expect_vec_near(low.origin, Vec3f{10.0f + x - 2.0f, 20.0f + y - 1.0f, 5.0f}, 1e-5f);
            expect_vec_near(high.origin, Vec3f{10.0f + x - 1.0f, 20.0f + y, 5.0f}, 1e-5f);
            expect_vec_near(low.direction, Vec3f{0, 0, -1}, 0.0f);
        }
    }
}

TEST(OrthographicCamera, FollowsTheCameraTransform) {
    // Camera x -> world y, camera y -> world z, camera z -> world -x (so it
    // looks along +x), translated to (1, 2, 3).
    TestSensor s = make_test_sensor(0, 2, 2, 0.0f, 2.0f, 2.0f);
    // Stored row by row: entries 3, 7 and 11 hold the translation, and the first three columns are
    // the world directions of the camera's x, y and z axes.
    const float m[16] = {0, 0, -1, 1, 1, 0, 0, 2, 0, 1, 0, 3, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) {
        s.cam_xform[i] = m[i];
    }
    const auto ray = orvik::generate_camera_ray(s, 1, 1, 0.5f, 0.5f);
    ASSERT_TRUE(ray.valid);
    // sx = sy = 0.25: camera point (0.5, 0.5, 0).
    expect_vec_near(ray.origin, Vec3f{1.0f, 2.5f, 3.5f}, 1e-6f);
    // The camera looks along its own -z, and the third column (-1, 0, 0) turns that into world +x.
    expect_vec_near(ray.direction, Vec3f{1, 0, 0}, 1e-7f);
}

TEST(PerspectiveCamera, PixelCentreRaysMatchTheClosedForm) {
    // 8 x 4 pixels, vertical field of view 60 degrees, eye at (1, 2, 3).
    const float fov = 60.0f * kDeg;
    const TestSensor s = make_test_sensor(1, 8, 4, fov, 0, 0, 1.0f, 2.0f, 3.0f);
    // Half the height of the image plane at distance 1: tan(30 degrees) = 0.577.
    const double h = std::tan(0.5 * fov);
    for (int x = 0; x < 8; ++x) {
        for (int y = 0; y < 4; ++y) {
            const auto ray = orvik::generate_camera_ray(s, x, y, 0.5f, 0.5f);
            ASSERT_TRUE(ray.valid);
            // The pixel centre on the image plane at distance 1.
            const double px = ((x + 0.5) / 8.0 - 0.5) * 2.0 * h * 2.0;
            // The field of view is vertical, so py lacks the last factor 2 of px, which is the
            // aspect ratio 8 / 4 and must change with the image size. Pixel (7, 3) gives px =
            // 0.4375 * 2 * 0.577 * 2 = 1.010 and py = 0.375 * 2 * 0.577 = 0.433.
            const double py = ((y + 0.5) / 4.0 - 0.5) * 2.0 * h;
            const double n = std::sqrt(px * px + py * py + 1.0);
            expect_vec_near(ray.direction,
                            Vec3f{static_cast<float>(px / n), static_cast<float>(py / n), static_cast<float>(-1 / n)},
                            1e-6f);
            expect_vec_near(ray.origin, Vec3f{1, 2, 3}, 0.0f);
        }
    }
}

TEST(PerspectiveCamera, ImageEdgeIsHalfTheVerticalFieldOfView) {
    const float fov = 40.0f * kDeg;
    const TestSensor s = make_test_sensor(1, 3, 3, fov);
    // Row 2 with jitter 1 is the upper edge, (2 + 1) / 3 - 0.5 = 0.5, and column 1 with jitter 0.5
    // is the exact middle. The ray therefore has no sideways part and its angle in the y-z plane
    // is the full half field, 20 degrees.
    const auto top = orvik::generate_camera_ray(s, 1, 2, 0.5f, 1.0f);
    EXPECT_NEAR(std::atan2(top.direction.y, -top.direction.z), 0.5f * fov, 1e-6f);
}

TEST(PushbroomCamera, PerspectiveAcrossOrthographicAlong) {
    const float fov = 30.0f * kDeg;
    const TestSensor s = make_test_sensor(3, 10, 4, fov, 0.0f, 8.0f);
    for (int x : {0, 4, 9}) {
        const auto ray = orvik::generate_camera_ray(s, x, 3, 0.25f, 1.0f);
        ASSERT_TRUE(ray.valid);
        // The angle itself is linear in the column, unlike the perspective camera, where the
        // tangent is. Column 0 gives (0.025 - 0.5) * 30 = -14.25 degrees.
        const float a = ((x + 0.25f) / 10.0f - 0.5f) * fov;
        EXPECT_NEAR(std::atan2(ray.direction.x, -ray.direction.z), a, 1e-6f);
        EXPECT_EQ(ray.direction.y, 0.0f);
        // sy = 0.5 of an 8-unit track.
        expect_vec_near(ray.origin, Vec3f{0.0f, 4.0f, 0.0f}, 1e-6f);
    }
}

// Here r is the distance from the image centre as a fraction of the image width, 0.5 at the
// circle's edge, and half is half the field of view in radians. Each formula returns exactly half
// at r = 0.5, which the edge check relies on.
struct FisheyeCase {
    int projection;
    const char* name;
    double (*theta)(double r, double half);  // closed form
};

// The first number is written to projection_type. The orthographic form holds only while half is
// at most 90 degrees, since asin returns no larger angle; the test uses 80.
const FisheyeCase kFisheyes[] = {
    {0, "equisolid", [](double r, double half) { return 2 * std::asin(2 * r * std::sin(half / 2)); }},
    {1, "equidistant", [](double r, double half) { return 2 * r * half; }},
    {2, "orthographic", [](double r, double half) { return std::asin(2 * r * std::sin(half)); }},
    {3, "stereographic", [](double r, double half) { return 2 * std::atan(2 * r * std::tan(half / 2)); }},
};

TEST(FisheyeCamera, ProjectionsMapRadiusToZenith) {
    const float fov = 160.0f * kDeg;
    for (const auto& c : kFisheyes) {
        SCOPED_TRACE(c.name);
        TestSensor s = make_test_sensor(4, 100, 100, fov);
        s.projection_type = c.projection;
        // Pixel 70 column 50 row, jitter 0: sx = 0.2, sy = 0, r = 0.2.
        const auto mid = orvik::generate_camera_ray(s, 70, 50, 0.0f, 0.0f);
        ASSERT_TRUE(mid.valid);
        // The angle is measured from the viewing axis -z. At r = 0.2 the four projections give
        // about 29.8, 32.0, 23.2 and 37.1 degrees, far enough apart that a mixed-up projection
        // number fails.
        EXPECT_NEAR(std::acos(-mid.direction.z), c.theta(0.2, 0.5 * fov), 2e-6);
        EXPECT_NEAR(mid.direction.y, 0.0f, 1e-7f);
        EXPECT_GT(mid.direction.x, 0.0f);
        // Just inside the image circle's edge (r = 0.49999) the zenith is
        // half the field of view.
        const auto edge = orvik::generate_camera_ray(s, 99, 50, 0.999f, 0.0f);
        ASSERT_TRUE(edge.valid);
        const double r_edge = (99.0f + 0.999f) / 100.0f - 0.5f;
        EXPECT_NEAR(std::acos(-edge.direction.z), c.theta(r_edge, 0.5 * fov), 1e-5);
        // The looser tolerance covers the 0.00001 by which r misses the edge. The orthographic
        // form is steepest there and falls short by about 2 * 0.00001 * tan(80 degrees) = 1.1e-4
        // radians.
        EXPECT_NEAR(std::acos(-edge.direction.z), 0.5f * fov, 2e-4f);
        // A corner pixel lies outside the image circle: no ray.
        const auto corner = orvik::generate_camera_ray(s, 0, 0, 0.0f, 0.0f);
        EXPECT_FALSE(corner.valid);
        expect_vec_near(corner.direction, Vec3f{}, 0.0f);
    }
}

TEST(CameraRay, ReadsTheScenesSensorRecord) {
    // The scene's SensorDescription (fov given in degrees) and the test
    // record describe the same perspective camera at (1, 2, 3).
    const float xform[16] = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    const orvik::SensorDescription sensor = orvik::make_sensor_description(1, 8, 6, 0.0f, 0.0f, xform, 16, 45.0f, 0);
    // Reusing the converted fov gives both records the same float, so the rays can be compared
    // with tolerance 0; converting 45 degrees a second time could round differently.
    const TestSensor same = make_test_sensor(1, 8, 6, sensor.fov, 0, 0, 1.0f, 2.0f, 3.0f);
    const auto a = orvik::generate_camera_ray(sensor, 3, 4, 0.25f, 0.75f);
    const auto b = orvik::generate_camera_ray(same, 3, 4, 0.25f, 0.75f);
    ASSERT_TRUE(a.valid);
    expect_vec_near(a.origin, b.origin, 0.0f);
    expect_vec_near(a.direction, b.direction, 0.0f);
}

TEST(CameraRay, TypesWithoutCameraModelGiveNoRay) {
    for (const int type : {2, 5, 7, -1}) {
        // With the eye at (3, 3, 3), a zero origin shows that the ray was left at its default and
        // not filled in from the camera position.
        const TestSensor s = make_test_sensor(type, 4, 4, 1.0f, 1.0f, 1.0f, 3.0f, 3.0f, 3.0f);
        const auto ray = orvik::generate_camera_ray(s, 1, 1, 0.5f, 0.5f);
        EXPECT_FALSE(ray.valid) << type;
        expect_vec_near(ray.origin, Vec3f{}, 0.0f);
        expect_vec_near(ray.direction, Vec3f{}, 0.0f);
    }
}

TEST(CameraRay, SingularTransformGivesNoRay) {
    TestSensor s = make_test_sensor(1, 4, 4, 1.0f);
    // With all entries 0 the matrix has no inverse and maps every direction to length 0, which
    // cannot be normalised.
    for (float& v : s.cam_xform) {
        v = 0.0f;
    }
    EXPECT_FALSE(orvik::generate_camera_ray(s, 1, 1, 0.5f, 0.5f).valid);
}

TEST(RadiometerConeCamera, UsesTheJitterAsUniformsInsideTheCone) {
    const float fov = 20.0f * kDeg;
    const TestSensor s = make_test_sensor(6, 1, 1, fov, 0, 0, 0, 0, 7.0f);
    for (const float u1 : {0.0f, 0.3f, 1.0f}) {
        for (const float u2 : {0.0f, 0.6f}) {
            // The pixel is ignored.
            const auto ray = orvik::generate_camera_ray(s, 12, -3, u1, u2);
            ASSERT_TRUE(ray.valid);
            const float sin_off_axis = std::sqrt(ray.direction.x * ray.direction.x + ray.direction.y * ray.direction.y);
            // The sine of the off-axis angle grows with sqrt(u1): 0 is the axis, 1 the cone's
            // edge, and 0.3 gives 0.1736 * 0.548 = 0.095. Since u2 is absent from the formula,
            // both its values must give the same off-axis angle.
            EXPECT_NEAR(sin_off_axis, std::sin(0.5f * fov) * std::sqrt(u1), 1e-6f);
            expect_vec_near(ray.origin, Vec3f{0, 0, 7}, 0.0f);
        }
    }
}

TEST(RayDifferentials, NeighboursAreTheAdjacentPixelsWithTheSameJitter) {
    const TestSensor s = make_test_sensor(1, 4, 3, 50.0f * kDeg);
    // nx and ny are the expected neighbours: the next pixel, or the previous one in the last
    // column (3 gives 2) or last row (2 gives 1), so that the neighbour stays inside the image.
    const struct {
        int x, y, nx, ny;
    } cases[] = {{1, 1, 2, 2}, {3, 1, 2, 2}, {1, 2, 2, 1}, {3, 2, 2, 1}};
    for (const auto& c : cases) {
        const auto main = orvik::generate_camera_ray(s, c.x, c.y, 0.3f, 0.7f);
        const auto diff = orvik::camera_ray_differentials(s, c.x, c.y, 0.3f, 0.7f, main.origin, main.direction);
        ASSERT_TRUE(diff.valid);
        const auto rx = orvik::generate_camera_ray(s, c.nx, c.y, 0.3f, 0.7f);
        const auto ry = orvik::generate_camera_ray(s, c.x, c.ny, 0.3f, 0.7f);
        expect_vec_near(diff.x_direction, rx.direction, 0.0f);
        expect_vec_near(diff.y_direction, ry.direction, 0.0f);
        expect_vec_near(diff.direction, main.direction, 0.0f);
    }
}

TEST(RayDifferentials, OnePixelWideOrHighImageHasNone) {
    for (const auto& [w, h] : {std::pair{1, 4}, std::pair{4, 1}}) {
        const TestSensor s = make_test_sensor(0, w, h, 0.0f, 1.0f, 1.0f);
        const auto main = orvik::generate_camera_ray(s, 0, 0, 0.5f, 0.5f);
        const auto diff = orvik::camera_ray_differentials(s, 0, 0, 0.5f, 0.5f, main.origin, main.direction);
        EXPECT_FALSE(diff.valid);
        // The invalid result carries the fixed direction (0, 0, 1), not the main ray's.
        expect_vec_near(diff.direction, Vec3f{0, 0, 1}, 0.0f);
        // An invalid differential must give an invalid footprint even though the hit is finite and
        // the plane faces the camera.
        const auto fp =
            orvik::project_ray_differentials(diff, Vec3f{0, 0, -1}, Vec3f{0, 0, 1}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0});
        EXPECT_FALSE(fp.valid);
    }
}

TEST(RayDifferentials, NeighbourOutsideTheFisheyeCircleGivesNone) {
    TestSensor s = make_test_sensor(4, 10, 10, 90.0f * kDeg);
    // With jitter 0.9, pixel (8, 6) lies at r = 0.434, inside the image
    // circle; its x neighbour (9, 6) at r = 0.526 lies outside.
    const auto main = orvik::generate_camera_ray(s, 8, 6, 0.9f, 0.9f);
    ASSERT_TRUE(main.valid);
    // The y neighbour (8, 7), at r = 0.486, is still inside the circle, so a single missing
    // neighbour is enough to reject the differential.
    EXPECT_FALSE(orvik::camera_ray_differentials(s, 8, 6, 0.9f, 0.9f, main.origin, main.direction).valid);
}

TEST(SurfaceFootprint, OrthographicPixelOnAFlatGround) {
    // 4 x 2 pixels over 8 x 2 world units: one pixel is 2 units in x and 1
    // in y. Texture u advances 0.5 per world x unit, v 0.25 per world y unit.
    const TestSensor s = make_test_sensor(0, 4, 2, 0.0f, 8.0f, 2.0f, 0, 0, 10.0f);
    const auto main = orvik::generate_camera_ray(s, 1, 0, 0.5f, 0.5f);
    const auto diff = orvik::camera_ray_differentials(s, 1, 0, 0.5f, 0.5f, main.origin, main.direction);
    ASSERT_TRUE(diff.valid);
    // The ray starts at (-1, -0.5, 10) and reaches the ground z = 0 after 10 units.
    const Vec3f hit = main.origin + main.direction * 10.0f;
    // The last two vectors are the gradients of u and v over world position, not the position's
    // derivatives by u and v. A texture step is the gradient dotted with the pixel's world step:
    // 0.5 * 2 = 1 for u and 0.25 * 1 = 0.25 for v.
    const auto fp = orvik::project_ray_differentials(diff, hit, Vec3f{0, 0, 1}, Vec3f{0.5f, 0, 0}, Vec3f{0, 0.25f, 0});
    ASSERT_TRUE(fp.valid);
    EXPECT_NEAR(fp.dpdx_x, 2.0f, 1e-6f);
    EXPECT_NEAR(fp.dpdx_y, 0.0f, 1e-6f);
    EXPECT_NEAR(fp.dpdy_x, 0.0f, 1e-6f);
    EXPECT_NEAR(fp.dpdy_y, 1.0f, 1e-6f);
    EXPECT_NEAR(fp.dudx, 1.0f, 1e-6f);
    EXPECT_NEAR(fp.dvdx, 0.0f, 1e-6f);
    EXPECT_NEAR(fp.dudy, 0.0f, 1e-6f);
    EXPECT_NEAR(fp.dvdy, 0.25f, 1e-6f);
}

TEST(SurfaceFootprint, RaysParallelToTheTangentPlaneOrNonFiniteHitsGiveNone) {
    const TestSensor s = make_test_sensor(0, 4, 4, 0.0f, 4.0f, 4.0f);
    const auto main = orvik::generate_camera_ray(s, 1, 1, 0.5f, 0.5f);
    const auto diff = orvik::camera_ray_differentials(s, 1, 1, 0.5f, 0.5f, main.origin, main.direction);
    // The differential has to be valid here, or the refusals below would say nothing about the
    // plane and the hit point.
    ASSERT_TRUE(diff.valid);
    const Vec3f du{1, 0, 0}, dv{0, 1, 0};
    // A wall containing the viewing direction.
    EXPECT_FALSE(orvik::project_ray_differentials(diff, Vec3f{0, 0, -1}, Vec3f{1, 0, 0}, du, dv).valid);
    EXPECT_FALSE(orvik::project_ray_differentials(diff, Vec3f{NAN, 0, -1}, Vec3f{0, 0, 1}, du, dv).valid);
    EXPECT_FALSE(orvik::project_ray_differentials(diff, Vec3f{0, 0, -1}, Vec3f{0, 0, INFINITY}, du, dv).valid);
}

TEST(TangentPlane, IntersectionAndItsFailures) {
    // The arguments are ray origin, ray direction, a point on the plane and its normal. From z = 5
    // down to z = 1 the distance is 4. Of the later rays, the grazing one travels 5 / 1e-6 = 5e6,
    // while 3e38 / 1e-7 exceeds the float range of about 3.4e38.
    const auto hit = orvik::intersect_tangent_plane(Vec3f{1, 2, 5}, Vec3f{0, 0, -1}, Vec3f{0, 0, 1}, Vec3f{0, 0, 1});
    ASSERT_TRUE(hit.valid);
    expect_vec_near(hit.point, Vec3f{1, 2, 1}, 0.0f);
    // Parallel within 1e-8.
    EXPECT_FALSE(orvik::intersect_tangent_plane(Vec3f{0, 0, 5}, Vec3f{1, 0, 1e-9f}, Vec3f{}, Vec3f{0, 0, 1}).valid);
    // Grazing but not parallel: a far, finite point.
    EXPECT_TRUE(orvik::intersect_tangent_plane(Vec3f{0, 0, 5}, Vec3f{1, 0, -1e-6f}, Vec3f{}, Vec3f{0, 0, 1}).valid);
    // The intersection overflows.
    EXPECT_FALSE(
        orvik::intersect_tangent_plane(Vec3f{0, 0, 3e38f}, Vec3f{1, 0, -1e-7f}, Vec3f{}, Vec3f{0, 0, 1}).valid);
}

}  // namespace
