/*
 * Checks instance counts and transforms and derives the matrix that carries normals. The two
 * determinant tests differ: the traversal check takes any nonzero value computed in double, while
 * the normal matrix needs more than 2^-23 in float. A uniform scale of 0.004 has determinant
 * 6.4e-8, so it passes the first and throws in the second.
 */
#include "backends/vulkan/instance_records.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik::vulkan {

void check_top_level_instance_count(uint64_t count) {
    // The largest accepted count is 2^24 - 1 = 16777215.
    if (count >= kMaxTopLevelInstances) {
        throw std::overflow_error("Vulkan instance count " + std::to_string(count) + " exceeds native device indexing");
    }
}

void check_traversable_transform(uint64_t index, const float* t) {
    bool finite = true;
    for (int k = 0; k < 12; ++k) finite = finite && std::isfinite(t[k]);
    // Widening before the products keeps tiny scales from underflowing: a uniform 1e-16 gives
    // 1e-48, which is zero in float. The translation does not enter the determinant and is checked
    // for finiteness alone.
    const double det = double{t[0]} * (double{t[5]} * t[10] - double{t[6]} * t[9]) -
                       double{t[1]} * (double{t[4]} * t[10] - double{t[6]} * t[8]) +
                       double{t[2]} * (double{t[4]} * t[9] - double{t[5]} * t[8]);
    if (!finite || det == 0.0) {
        throw std::invalid_argument("Vulkan: instance " + std::to_string(index) +
                                    " transform is not finite and invertible");
    }
}

std::array<float, 12> instance_normal_matrix(const float* t) {
    const float m00 = t[0], m01 = t[1], m02 = t[2];
    const float m10 = t[4], m11 = t[5], m12 = t[6];
    const float m20 = t[8], m21 = t[9], m22 = t[10];
    // Cofactors divided by the determinant give the inverse transpose directly, with no
    // transposition step. For diag(2, 1, 1) the cofactors are 1, 2, 2 and the determinant is 2, so
    // the rows scale by 0.5, 1, 1.
    const float c00 = m11 * m22 - m12 * m21, c01 = m12 * m20 - m10 * m22, c02 = m10 * m21 - m11 * m20;
    const float c10 = m02 * m21 - m01 * m22, c11 = m00 * m22 - m02 * m20, c12 = m01 * m20 - m00 * m21;
    const float c20 = m01 * m12 - m02 * m11, c21 = m02 * m10 - m00 * m12, c22 = m00 * m11 - m01 * m10;
    const float det = m00 * c00 + m01 * c01 + m02 * c02;
    // NaN fails the comparison too, and is refused with the singular ones.
    if (!(std::fabs(det) > 0x1p-23f)) {
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    }
    const float s = 1.0f / det;
    return {s * c00, s * c01, s * c02, 0.0f, s * c10, s * c11, s * c12, 0.0f, s * c20, s * c21, s * c22, 0.0f};
}

}  // namespace orvik::vulkan
