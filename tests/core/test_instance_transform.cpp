#include "core/scene/instance_transform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace {

using orvik::Transform3x4;
using orvik::TransformFault;

Transform3x4 scaled(float x, float y, float z) { return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0}; }

// The row-major product of the linear parts a b (translations zero).
Transform3x4 product(const Transform3x4& a, const Transform3x4& b) {
    Transform3x4 out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += double{a[4 * r + k]} * b[4 * k + c];
            out[4 * r + c] = static_cast<float>(sum);
        }
    }
    return out;
}

const float kHalf = std::sqrt(0.5f);
const Transform3x4 kTurn{1, 0, 0, 0, 0, kHalf, -kHalf, 0, 0, kHalf, kHalf, 0};  // 45 degrees about x

TEST(InstanceTransform, JudgesSingularityRelativeToTheTransformsOwnScale) {
    struct Case {
        std::string name;
        Transform3x4 m;
        TransformFault fault;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"identity", orvik::identity_transform(), TransformFault::none},
        {"millimetres", scaled(1e-3f, 1e-3f, 1e-3f), TransformFault::none},
        {"micrometres", scaled(1e-6f, 1e-6f, 1e-6f), TransformFault::none},
        {"kilometres", scaled(1e3f, 1e3f, 1e3f), TransformFault::none},
        {"1e6", scaled(1e6f, 1e6f, 1e6f), TransformFault::none},
        {"1e-12", scaled(1e-12f, 1e-12f, 1e-12f), TransformFault::none},
        {"1e12", scaled(1e12f, 1e12f, 1e12f), TransformFault::none},
        {"0.004", scaled(0.004f, 0.004f, 0.004f), TransformFault::none},
        {"diag(1, 1, 1e-3)", scaled(1, 1, 1e-3f), TransformFault::none},
        {"diag(1, 1, 1e-7)", scaled(1, 1, 1e-7f), TransformFault::none},
        // Flattened along a turned axis: the rows, or the columns, stay apart.
        {"diag(1, 1, 1e-7) turned", product(scaled(1, 1, 1e-7f), kTurn), TransformFault::none},
        {"turned diag(1, 1, 1e-7)", product(kTurn, scaled(1, 1, 1e-7f)), TransformFault::none},
        {"shear 1000", {1, 1000, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, TransformFault::none},
        {"mirror, moved", {-1e-3f, 0, 0, 5, 0, 1e-3f, 0, -3, 0, 0, 1e-3f, 1e9f}, TransformFault::none},
        {"NaN", {nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, TransformFault::not_finite},
        {"infinite translation", {1, 0, 0, inf, 0, 1, 0, 0, 0, 0, 1, 0}, TransformFault::not_finite},
        {"zero", Transform3x4{}, TransformFault::singular},
        {"flat", scaled(1, 1, 0), TransformFault::singular},
        {"rank 2", {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, TransformFault::singular},
        // Within the rounding of float of rank 2: det 3e-6 of entries near 10.
        {"nearly rank 2", {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9.000001f, 0}, TransformFault::singular},
        // det 1e-39 is no normal float: 1 / det overflows.
        {"1e-13", scaled(1e-13f, 1e-13f, 1e-13f), TransformFault::singular},
        // A cofactor of 1e40.
        {"diag(1e20, 1e20, 1e-30)", scaled(1e20f, 1e20f, 1e-30f), TransformFault::singular},
        // The inverse's translation 1e9 / 1e-30.
        {"1e9 along a 1e-30 axis", {1e-30f, 0, 0, 1e9f, 0, 1, 0, 0, 0, 0, 1, 0}, TransformFault::singular},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvik::transform_fault(c.m), c.fault) << c.name;
        if (c.fault != TransformFault::none) {
            EXPECT_EQ(orvik::invert_transform(c.m), Transform3x4{}) << c.name;
            EXPECT_EQ(orvik::normal_matrix(c.m.data()), (std::array<float, 12>{})) << c.name;
            continue;
        }
        // The inverse holds to float rounding relative to the transform's
        // scale, and the normal matrix is its transpose.
        const Transform3x4 inverse = orvik::invert_transform(c.m);
        const std::array<float, 12> normal = orvik::normal_matrix(c.m.data());
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) {
                double identity = 0.0;
                for (int k = 0; k < 3; ++k) identity += double{inverse[4 * r + k]} * c.m[4 * k + col];
                EXPECT_NEAR(identity, r == col ? 1.0 : 0.0, 1e-6) << c.name << " (" << r << ", " << col << ")";
                EXPECT_EQ(normal[4 * r + col], inverse[4 * col + r]) << c.name;
            }
            EXPECT_EQ(normal[4 * r + 3], 0.0f) << c.name;
        }
    }
}

TEST(InstanceTransform, NormalMatrixIsTheInverseTransposeOfTheLinearPart) {
    const auto kThird = static_cast<float>(1.0 / double{3e-12f});
    struct Case {
        const char* name;
        Transform3x4 transform;
        std::array<float, 12> rows;
    };
    const Case cases[] = {
        {"scale 2, moved", {2, 0, 0, 7, 0, 2, 0, 8, 0, 0, 2, 9}, {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0}},
        // A shear x += y: the normal (0, 1, 0) of the plane y = 0 turns into (-1, 1, 0).
        {"shear", {1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, -1, 1, 0, 0, 0, 0, 1, 0}},
        // A mirror keeps the normal's direction in world space.
        {"mirror", {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
        // 1 / x to the float rounding, where cofactor, determinant and
        // reciprocal in float would each round.
        {"3e-12", scaled(3e-12f, 3e-12f, 3e-12f), {kThird, 0, 0, 0, 0, kThird, 0, 0, 0, 0, kThird, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(orvik::normal_matrix(c.transform.data()), ::testing::ElementsAreArray(c.rows)) << c.name;
    }
}

}  // namespace
