#include "backends/vulkan/bindings/bind_query_methods.h"

#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "backends/vulkan/bindings/bind_turbid_domain.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

#include "backends/vulkan/runtime/device_info.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/scene_binding.h"
#include "core/runtime/call_gate.h"
#include "core/device/constants.h"

namespace py = pybind11;

namespace orvik::vulkan {

namespace {

// trace_closest(origins, directions, t_min=1e-4, t_max=1e30) -> the CPU
// module's per-ray arrays plus "reflectance" (N, bands): each hit
// material's value on the side hit, 0 for a miss.
py::dict trace_closest(VulkanSceneManager& scene, const bindings::F32Array& origins,
                       const bindings::F32Array& directions, float t_min, float t_max) {
    const std::vector<QueryRay> rays = bindings::query_rays_argument(origins, directions, t_min, t_max);
    // As pinned_scene_call: another thread's call on the scene goes first,
    // and edits are refused while the query runs without the lock.
    const CallGate::Hold turn(scene.call_gate());
    // The reflectances come from the spectral table: a NaN there is refused
    // as a run refuses it, before the query.
    scene.check_settings();
    const SceneDescription::QueryPin pin(scene);
    bindings::ClosestHitArrays result(rays.size());
    const ClosestHitColumns columns = result.columns();
    const auto n = static_cast<py::ssize_t>(rays.size());
    const int32_t bands = std::max(scene.num_bands(), 0);
    py::array_t<float> reflectance(std::vector<py::ssize_t>{n, bands});
    float* out = reflectance.mutable_data();
    bindings::without_python_lock([&] {
        scene.trace_closest(rays, columns);
        std::fill(out, out + n * bands, 0.0f);
        for (py::ssize_t i = 0; i < n; ++i) {
            if (!columns.hit[i]) continue;
            for (int32_t b = 0; b < bands; ++b) {
                out[i * bands + b] = scene.lidar_material_reflectance(columns.material_id[i], b, columns.back_face[i]);
            }
        }
    });
    py::dict dict = result.to_dict();
    dict["reflectance"] = reflectance;
    return dict;
}

py::list list_vulkan_devices() {
    py::list devices;
    int32_t compatible_index = 0;
    for (const VulkanDeviceInfo& d : describe_vulkan_devices()) {
        py::dict entry;
        entry["device_index"] = d.compatible ? compatible_index++ : -1;
        entry["physical_index"] = d.physical_index;
        entry["name"] = py::str(d.name);
        entry["vendor_id"] = d.vendor_id;
        entry["device_id"] = d.device_id;
        entry["device_type"] = d.device_type;
        entry["is_discrete"] = d.device_type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        entry["api_version"] = d.api_version;
        entry["device_local_memory_mb"] = d.device_local_bytes >> 20;
        entry["has_compute_queue"] = d.has_compute_queue;
        entry["has_acceleration_structure"] = d.has_acceleration_structure;
        entry["has_ray_query"] = d.has_ray_query;
        entry["has_buffer_device_address"] = d.has_buffer_device_address;
        entry["compatible"] = d.compatible;
        entry["unavailable_reason"] = d.unavailable_reason;
        devices.append(std::move(entry));
    }
    return devices;
}

}  // namespace

void bind_query_methods(py::module_& m) {
    SceneClass cls = scene_class(m);
    cls.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = kRayStart,
            py::arg("t_max") = 1e30f);
    bind_turbid_samples_debug(m);
    m.def("list_vulkan_devices", &list_vulkan_devices);
}

}  // namespace orvik::vulkan
