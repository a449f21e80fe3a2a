/*
 * Turns native scene data into Python dicts of newly allocated NumPy arrays. World triangles come
 * in as one record per primitive and leave as parallel columns in which row i describes the same
 * triangle. Closest-hit results go the other way round: the arrays are allocated first, native
 * code fills them through raw column pointers, and the same arrays are then handed to Python.
 */
#include "core/bindings/scene_binding.h"

#include <algorithm>
#include <initializer_list>

namespace py = pybind11;

namespace orvik::bindings {

py::dict sensor_config_dict(const SensorDescription& sensor) {
    py::dict out;
    out["type"] = sensor.type;
    out["width"] = sensor.width;
    out["height"] = sensor.height;
    out["ortho_width"] = sensor.ortho_width;
    out["ortho_height"] = sensor.ortho_height;
    out["fov"] = sensor.fov;
    out["projection_type"] = sensor.projection_type;
    // The copy below takes its length from cam_xform, so that member must hold exactly 16 floats:
    // more would overrun the array, fewer would leave uninitialised values at its end.
    py::array_t<float> camera(16);
    std::copy(std::begin(sensor.cam_xform), std::end(sensor.cam_xform), camera.mutable_data());
    out["camera_to_world"] = camera;
    return out;
}

namespace {

template <class T>
py::array_t<T> new_array(std::initializer_list<py::ssize_t> shape) {
    // The elements start uninitialised, so whoever asks for an array must write all of it.
    return py::array_t<T>(std::vector<py::ssize_t>(shape));
}

}  // namespace

py::array_t<float> primitive_normals_array(const std::vector<WorldTriangle>& triangles) {
    const auto n = static_cast<py::ssize_t>(triangles.size());
    auto normals = new_array<float>({n, 3});
    float* out = normals.mutable_data();
    // std::copy returns the position after its last write, so out moves three floats per triangle
    // and triangle 2 starts at float 6.
    for (const WorldTriangle& t : triangles) out = std::copy(t.normal.begin(), t.normal.end(), out);
    return normals;
}

py::dict primitive_geometry_dict(const std::vector<WorldTriangle>& triangles) {
    const auto n = static_cast<py::ssize_t>(triangles.size());
    auto vertices = new_array<float>({n, 3, 3});
    auto areas = new_array<float>({n});
    auto material_ids = new_array<int32_t>({n});
    auto instance_ids = new_array<int32_t>({n});
    auto primitive_ids = new_array<int32_t>({n});
    float* v = vertices.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const WorldTriangle& t = triangles[static_cast<size_t>(i)];
        // v runs on across both loops, nine floats per triangle: vertex2 of triangle 1 starts at
        // float 9 + 6 = 15, which is element [1, 2, 0].
        for (const Float3* p : {&t.vertex0, &t.vertex1, &t.vertex2}) v = std::copy(p->begin(), p->end(), v);
        areas.mutable_data()[i] = t.area;
        material_ids.mutable_data()[i] = t.material_id;
        instance_ids.mutable_data()[i] = t.instance_index;
        primitive_ids.mutable_data()[i] = t.triangle_index;
    }
    py::dict out;
    out["vertices"] = vertices;
    out["normals"] = primitive_normals_array(triangles);
    out["areas"] = areas;
    out["material_ids"] = material_ids;
    out["instance_ids"] = instance_ids;
    out["primitive_ids"] = primitive_ids;
    return out;
}

ClosestHitArrays::ClosestHitArrays(size_t count) {
    const auto n = static_cast<py::ssize_t>(count);
    t_ = new_array<float>({n});
    instance_id_ = new_array<int32_t>({n});
    primitive_id_ = new_array<int32_t>({n});
    global_primitive_id_ = new_array<int32_t>({n});
    hit_ = new_array<bool>({n});
    back_face_ = new_array<bool>({n});
    normal_ = new_array<float>({n, 3});
    geometric_normal_ = new_array<float>({n, 3});
    material_id_ = new_array<int32_t>({n});
}

ClosestHitColumns ClosestHitArrays::columns() {
    // The pointers are matched by position, and neighbours share a type, so a swapped pair would
    // still compile.
    return {t_.mutable_data(),
            instance_id_.mutable_data(),
            primitive_id_.mutable_data(),
            global_primitive_id_.mutable_data(),
            hit_.mutable_data(),
            back_face_.mutable_data(),
            normal_.mutable_data(),
            geometric_normal_.mutable_data(),
            material_id_.mutable_data()};
}

py::dict ClosestHitArrays::to_dict() const {
    py::dict out;
    // The dict shares the arrays rather than copying them, so later writes through columns()
    // pointers would show in Python.
    out["t"] = t_;
    out["instance_id"] = instance_id_;
    out["primitive_id"] = primitive_id_;
    out["global_primitive_id"] = global_primitive_id_;
    out["hit"] = hit_;
    out["is_back_face"] = back_face_;
    out["normal"] = normal_;
    out["geometric_normal"] = geometric_normal_;
    out["material_id"] = material_id_;
    return out;
}

}  // namespace orvik::bindings
