/*
 * Checks the shapes of NumPy arguments and turns them into the C++ values that scene calls take.
 * Shape checks come before element reads, because the unchecked views and raw pointers used for
 * reading test no bounds. Most results are copies independent of the Python arrays; optional_f32
 * and data_or_null instead work on an array that the caller must keep alive. A refused shape
 * leaves as a C++ exception, which pybind11 translates for Python.
 */
#include "core/bindings/scene_arguments.h"
#include "core/bindings/array_extents.h"

#include "core/query_rays.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace orvik::bindings {

namespace {

// The dimension count is tested first because shape(1) itself throws on a one-dimensional array.
// Zero rows pass.
bool is_rows_of(const py::array& array, py::ssize_t columns) { return array.ndim() == 2 && array.shape(1) == columns; }

// N must not exceed the column count, which callers establish with is_rows_of beforehand.
template <class T, size_t N, class Array>
std::vector<std::array<T, N>> copy_rows(const Array& array) {
    // unchecked follows the strides, so transposed and strided views read
    // the same values as their contiguous copies.
    const auto view = array.template unchecked<2>();
    std::vector<std::array<T, N>> rows(static_cast<size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
        for (size_t k = 0; k < N; ++k) rows[static_cast<size_t>(i)][k] = view(i, static_cast<py::ssize_t>(k));
    }
    return rows;
}

}  // namespace

void check_mesh_shapes(const F32Array& vertices, const F32Array& normals, const I32Array& indices) {
    if (!is_rows_of(vertices, 3) || !is_rows_of(normals, 3) || !is_rows_of(indices, 3)) {
        throw std::invalid_argument("vertices, normals, and indices must have shape (N, 3)");
    }
}

MeshArguments mesh_arguments(const F32Array& vertices, const F32Array& normals, const I32Array& indices,
                             const py::object& texcoords) {
    check_mesh_shapes(vertices, normals, indices);
    MeshArguments out;
    // None skips the block and leaves out.texcoords as constructed. Otherwise there must be one
    // pair per vertex: 4 vertices need shape (4, 2).
    if (!texcoords.is_none()) {
        const F32Array uv = checked_array_argument<float, py::array::forcecast>(texcoords, "texcoords");
        if (!is_rows_of(uv, 2) || uv.shape(0) != vertices.shape(0)) {
            throw std::invalid_argument("texcoords must have shape (N, 2) matching vertices");
        }
        out.texcoords = copy_rows<float, 2>(uv);
    }
    out.vertices = copy_rows<float, 3>(vertices);
    out.normals = copy_rows<float, 3>(normals);
    out.indices = copy_rows<int32_t, 3>(indices);
    return out;
}

Transform3x4 transform_argument(const F32Array& xform) {
    if (xform.ndim() != 1 || xform.shape(0) != 12) throw std::invalid_argument("xform must have shape (12,)");
    const auto view = xform.unchecked<1>();
    Transform3x4 t{};
    for (py::ssize_t k = 0; k < 12; ++k) t[static_cast<size_t>(k)] = view(k);
    return t;
}

// Row i starts at data + 12 * i, so the copy relies on contiguous rows; shape (2, 12) gives 24
// floats. A wrong shape is a runtime_error here, a RuntimeError in Python, where
// transform_rows_argument gives a ValueError.
std::vector<float> transforms_argument(const F32CArray& xforms) {
    const py::buffer_info info = xforms.request();
    if (info.ndim != 2 || info.shape[1] != 12) {
        throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
    }
    const auto* data = static_cast<const float*>(info.ptr);
    return std::vector<float>(data, data + info.shape[0] * 12);
}

// Any shape with 12 elements in total is taken, (12,) and (3, 4) alike, and read in storage order;
// transform_argument accepts only the flat form.
Transform3x4 transform_values_argument(const F32CArray& transform) {
    if (transform.ndim() == 0 || transform.size() != 12)
        throw std::invalid_argument("transform must contain 12 floats");
    Transform3x4 t{};
    std::copy(transform.data(), transform.data() + 12, t.begin());
    return t;
}

std::vector<float> transform_rows_argument(const F32CArray& transforms) {
    if (transforms.ndim() != 2 || transforms.shape(1) != 12) {
        throw std::invalid_argument("transforms must have shape (N, 12)");
    }
    return std::vector<float>(transforms.data(), transforms.data() + transforms.size());
}

Float3 direction_argument(const F32Array& direction) {
    check_array_dimensions(direction, 1, "direction", "(3,)");
    // Reading three values from a shorter array would read past it.
    if (direction.shape(0) < 3) throw std::invalid_argument("direction must have at least 3 values");
    // Values after the third are ignored, so a longer vector is accepted.
    const auto view = direction.unchecked<1>();
    return {view(0), view(1), view(2)};
}

SensorDescription sensor_argument(int32_t type, int32_t width, int32_t height, float ortho_w, float ortho_h,
                                  const F32Array& cam_xform, float fov_degrees, int32_t projection_type) {
    check_array_dimensions(cam_xform, 1, "cam_xform", "(16,)");
    const auto view = cam_xform.unchecked<1>();
    float values[16] = {};
    const py::ssize_t n = std::min<py::ssize_t>(view.shape(0), 16);
    for (py::ssize_t k = 0; k < n; ++k) values[k] = view(k);
    // The check receives the array's real length, while the description gets the count copied. For
    // 20 values n is 16 and the check still sees 20; for 12 values both are 12 and the last four
    // entries stay zero.
    check_camera_transform(values, static_cast<size_t>(view.shape(0)));
    return make_sensor_description(type, width, height, ortho_w, ortho_h, values, static_cast<size_t>(n), fov_degrees,
                                   projection_type);
}

std::vector<QueryRay> query_rays_argument(const F32Array& origins, const F32Array& directions, float t_min,
                                          float t_max) {
    if (!is_rows_of(origins, 3) || !is_rows_of(directions, 3) || origins.shape(0) != directions.shape(0)) {
        throw std::invalid_argument("origins and directions must have matching shape (N, 3)");
    }
    // The interval is shared by all rays and checked once, before any is built; the rays
    // themselves are checked after the loop has filled them.
    check_query_interval(t_min, t_max);
    const auto o = origins.unchecked<2>();
    const auto d = directions.unchecked<2>();
    std::vector<QueryRay> rays(static_cast<size_t>(o.shape(0)));
    for (py::ssize_t i = 0; i < o.shape(0); ++i) {
        QueryRay& ray = rays[static_cast<size_t>(i)];
        for (py::ssize_t k = 0; k < 3; ++k) {
            ray.origin[k] = o(i, k);
            ray.direction[k] = d(i, k);
        }
        ray.tmin = t_min;
        ray.tmax = t_max;
        ray.mask = 255;
    }
    check_query_rays(rays);
    return rays;
}

// None becomes nullopt, which keeps an argument left out distinct from an empty array.
std::optional<F32CArray> optional_f32(const py::object& value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return checked_array_argument<float>(value, name);
}

std::optional<ArrayShape> optional_shape(const std::optional<F32CArray>& array) {
    if (!array) return std::nullopt;
    return ArrayShape(array->shape(), array->shape() + array->ndim());
}

// The pointer belongs to the array inside the optional and is valid only while that array lives.
// An empty array gives null just as a missing one does; optional_shape tells the two apart.
const float* data_or_null(const std::optional<F32CArray>& array) {
    return (array && array->size() > 0) ? array->data() : nullptr;
}

}  // namespace orvik::bindings
