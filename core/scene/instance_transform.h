// What every module can trace through an instance's placement, and the
// inverse and normal transform derived from it. Each module's tracer maps
// rays into the instance with an inverse it makes in single precision, and
// the hit expansion maps normals with the cofactor of the linear part (its
// determinant times the inverse transpose), so a placement is judged by
// whether those exist in float, whatever the scene's unit.
#pragma once

#include "core/scene/geometry.h"

#include <array>

namespace orvik {

// Determinant of the 3 x 3 linear part of a row-major 3 x 4 transform.
inline double linear_part_determinant(const float* m) {
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}
inline double linear_part_determinant(const std::array<float, 12>& m) { return linear_part_determinant(m.data()); }

enum class TransformFault {
    none,
    not_finite,  // a NaN or infinite entry
    singular,    // no inverse in single precision
};

// Judges the row-major 3 x 4 object-to-world transform m. It is singular
// when its linear part A is singular relative to its own scale: |det A| at
// most 2^-20 times the product of A's row norms and at most 2^-20 times the
// product of its column norms. Both products bound |det A| (Hadamard); a
// unit or an anisotropic scale scales rows or columns, which leaves the
// ratio to the rows' product, or to the columns', as it is; and below the
// bound the rounding of A's entries to float could make A singular. It is
// singular as well when det A is not a normal float, or an entry of A's
// cofactor matrix, of its inverse or of the inverse's translation is not
// finite in float. Uniform scales from about 1e-12 to 1e12 pass, and so do
// diag(1, 1, 1e-7) and such scales turned by a rotation.
TransformFault transform_fault(const float* m);
inline TransformFault transform_fault(const Transform3x4& m) { return transform_fault(m.data()); }

// Returns the row-major 3 x 4 inverse of an affine transform, computed in
// double precision and rounded to float (all zero when transform_fault
// finds a fault).
Transform3x4 invert_transform(const Transform3x4& m);

// Returns the inverse transpose of the linear part of the row-major 3 x 4
// transform m, computed in double precision, as three rows (x, y, z, 0): a
// normal n maps to (row0 . n, row1 . n, row2 . n). All zero when
// transform_fault finds a fault.
std::array<float, 12> normal_matrix(const float* m);

}  // namespace orvik
