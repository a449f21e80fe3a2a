// Conversion of the Python arguments of the scene-manager methods into owned
// native values, with the shape checks the Python surface defines.
//
// Every function copies what it reads: no reference to a caller's array
// survives. Shape faults throw std::invalid_argument (ValueError) or, where
// the Python surface says so, std::runtime_error (RuntimeError).
#pragma once

#include "core/bindings/checked_array.h"
#include "core/energy_balance_arguments.h"
#include "core/ray_query.h"
#include "core/scene/geometry.h"
#include "core/scene/settings.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvik::bindings {

// Any array NumPy converts without loss, forced to the element type
// (checked_array.h); existing aligned float32 or int32 arrays of any strides
// are used as they are.
using F32Array = CheckedArray<float, pybind11::array::forcecast>;
using I32Array = CheckedArray<int32_t, pybind11::array::forcecast>;
// As F32Array, made C-contiguous.
using F32CArray = CheckedArray<float, pybind11::array::c_style | pybind11::array::forcecast>;
// As I32Array, made C-contiguous.
using I32CArray = CheckedArray<int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

struct MeshArguments {
    std::vector<Float3> vertices;
    std::vector<Float3> normals;
    std::vector<Int3> indices;
    std::vector<Float2> texcoords;
};

// Throws std::invalid_argument "vertices, normals, and indices must have
// shape (N, 3)" unless all three do.
void check_mesh_shapes(const F32Array& vertices, const F32Array& normals, const I32Array& indices);

// Returns the rows of the three (N, 3) arrays and of texcoords (None, or
// anything NumPy converts to float32 of shape (vertex rows, 2)).
MeshArguments mesh_arguments(const F32Array& vertices, const F32Array& normals, const I32Array& indices,
                             const pybind11::object& texcoords);

// Returns the 12 values of a (12,) array in index order.
Transform3x4 transform_argument(const F32Array& xform);

// Returns the N x 12 values of an (N, 12) array, row after row; a view of any
// other shape throws std::runtime_error.
std::vector<float> transforms_argument(const F32CArray& xforms);

// The forms of scene managers that take a transform of any shape: 12 values
// in row-major order, else std::invalid_argument "transform must contain 12
// floats"; and (N, 12) rows, else std::invalid_argument "transforms must
// have shape (N, 12)".
Transform3x4 transform_values_argument(const F32CArray& transform);
std::vector<float> transform_rows_argument(const F32CArray& transforms);

// Returns the first three values of a one-dimensional direction (another
// number of dimensions throws check_array_dimensions' error naming
// `direction`); fewer than three values throw std::invalid_argument
// "direction must have at least 3 values".
Float3 direction_argument(const F32Array& direction);

// Returns the sensor record for set_sensor (fov in degrees, cam_xform a
// one-dimensional array of 16 values, refused by check_camera_transform
// otherwise).
SensorDescription sensor_argument(int32_t type, int32_t width, int32_t height, float ortho_w, float ortho_h,
                                  const F32Array& cam_xform, float fov_degrees, int32_t projection_type);

// Returns one QueryRay per row of the (N, 3) origins and directions
// (directions unnormalised; mask 255). Throws std::invalid_argument "origins
// and directions must have matching shape (N, 3)" otherwise, then the
// refusals of check_query_interval and check_query_rays.
std::vector<QueryRay> query_rays_argument(const F32Array& origins, const F32Array& directions, float t_min,
                                          float t_max);

// An optional array argument: None stays absent; anything else becomes a
// C-contiguous float32 array, so a kernel can read it through one pointer.
std::optional<F32CArray> optional_f32(const pybind11::object& value, const char* name);
// The shape of an optional array; absent for None.
std::optional<ArrayShape> optional_shape(const std::optional<F32CArray>& array);
// A kernel's view of an optional array: null when absent or empty.
const float* data_or_null(const std::optional<F32CArray>& array);

}  // namespace orvik::bindings
