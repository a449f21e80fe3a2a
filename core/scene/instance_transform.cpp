#include "core/scene/instance_transform.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik {

namespace {

// det A and the cofactor matrix C of the linear part (C[3 r + c] is the
// cofactor of entry (r, c)), in double: no product of float entries
// overflows or underflows there.
struct LinearPart {
    double a[9];
    double cofactor[9];
    double det;
};

LinearPart linear_part(const float* m) {
    LinearPart p{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) p.a[3 * r + c] = m[4 * r + c];
    }
    const double* a = p.a;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            p.cofactor[3 * r + c] = a[3 * r1 + c1] * a[3 * r2 + c2] - a[3 * r1 + c2] * a[3 * r2 + c1];
        }
    }
    p.det = linear_part_determinant(m);
    return p;
}

bool finite_in_float(double v) { return std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max()); }

// The inverse of an affine transform whose linear part is p, in double.
std::array<double, 12> inverse_of(const float* m, const LinearPart& p) {
    std::array<double, 12> inverse{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) inverse[4 * r + c] = p.cofactor[3 * c + r] / p.det;
    }
    for (int r = 0; r < 3; ++r) {
        const double* row = inverse.data() + 4 * r;
        inverse[4 * r + 3] = -(row[0] * m[3] + row[1] * m[7] + row[2] * m[11]);
    }
    return inverse;
}

// Hadamard: |det A| <= the product of the norms of A's rows, and of its columns.
constexpr double kSingularRatio = 0x1p-20;

}  // namespace

TransformFault transform_fault(const float* m) {
    if (!std::all_of(m, m + 12, [](float v) { return std::isfinite(v); })) return TransformFault::not_finite;
    const LinearPart p = linear_part(m);
    double rows = 1.0, columns = 1.0;
    for (int k = 0; k < 3; ++k) {
        rows *= std::hypot(p.a[3 * k], p.a[3 * k + 1], p.a[3 * k + 2]);
        columns *= std::hypot(p.a[k], p.a[3 + k], p.a[6 + k]);
    }
    const double det = std::fabs(p.det);
    if (!(det > kSingularRatio * std::min(rows, columns))) return TransformFault::singular;
    if (det < static_cast<double>(std::numeric_limits<float>::min()) || !finite_in_float(det)) {
        return TransformFault::singular;
    }
    if (!std::all_of(p.cofactor, p.cofactor + 9, finite_in_float)) return TransformFault::singular;
    const std::array<double, 12> inverse = inverse_of(m, p);
    if (!std::all_of(inverse.begin(), inverse.end(), finite_in_float)) return TransformFault::singular;
    return TransformFault::none;
}

Transform3x4 invert_transform(const Transform3x4& m) {
    if (transform_fault(m) != TransformFault::none) return Transform3x4{};
    const std::array<double, 12> inverse = inverse_of(m.data(), linear_part(m.data()));
    Transform3x4 out{};
    std::transform(inverse.begin(), inverse.end(), out.begin(), [](double v) { return static_cast<float>(v); });
    return out;
}

std::array<float, 12> normal_matrix(const float* m) {
    std::array<float, 12> rows{};
    if (transform_fault(m) != TransformFault::none) return rows;
    const LinearPart p = linear_part(m);
    // (A^-1)^T has entry (r, c) = cofactor (r, c) / det.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) rows[4 * r + c] = static_cast<float>(p.cofactor[3 * r + c] / p.det);
    }
    return rows;
}

}  // namespace orvik
