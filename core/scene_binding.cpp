#include "core/scene_binding.h"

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
    py::array_t<float> camera(16);
    std::copy(std::begin(sensor.cam_xform), std::end(sensor.cam_xform), camera.mutable_data());
    out["camera_to_world"] = camera;
    return out;
}

namespace {

template <class T>
py::array_t<T> new_array(std::initializer_list<py::ssize_t> shape) {
    return py::array_t<T>(std::vector<py::ssize_t>(shape));
}

}  // namespace

py::array_t<float> primitive_normals_array(const std::vector<WorldTriangle>& triangles) {
    const auto n = static_cast<py::ssize_t>(triangles.size());
    auto normals = new_array<float>({n, 3});
    float* out = normals.mutable_data();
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

py::dict closest_hits_dict(const std::vector<ClosestHit>& hits) {
    const auto n = static_cast<py::ssize_t>(hits.size());
    auto t = new_array<float>({n});
    auto instance_id = new_array<int32_t>({n});
    auto primitive_id = new_array<int32_t>({n});
    auto global_primitive_id = new_array<int32_t>({n});
    auto hit = new_array<bool>({n});
    auto back_face = new_array<bool>({n});
    auto normal = new_array<float>({n, 3});
    auto geometric_normal = new_array<float>({n, 3});
    auto material_id = new_array<int32_t>({n});
    for (py::ssize_t i = 0; i < n; ++i) {
        const ClosestHit& h = hits[static_cast<size_t>(i)];
        t.mutable_data()[i] = h.t;
        instance_id.mutable_data()[i] = h.instance_index;
        primitive_id.mutable_data()[i] = h.primitive_id;
        global_primitive_id.mutable_data()[i] = h.global_primitive_id;
        hit.mutable_data()[i] = h.hit != 0;
        back_face.mutable_data()[i] = h.back_face != 0;
        std::copy(h.shading_normal, h.shading_normal + 3, normal.mutable_data() + 3 * i);
        std::copy(h.geometric_normal, h.geometric_normal + 3, geometric_normal.mutable_data() + 3 * i);
        material_id.mutable_data()[i] = h.material_id;
    }
    py::dict out;
    out["t"] = t;
    out["instance_id"] = instance_id;
    out["primitive_id"] = primitive_id;
    out["global_primitive_id"] = global_primitive_id;
    out["hit"] = hit;
    out["is_back_face"] = back_face;
    out["normal"] = normal;
    out["geometric_normal"] = geometric_normal;
    out["material_id"] = material_id;
    return out;
}

}  // namespace orvik::bindings
