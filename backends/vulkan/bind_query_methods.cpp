/*
 * Registers a module function that lists Vulkan devices as Python dicts, including incompatible
 * ones with the reason they are unavailable.
 */
#include "backends/vulkan/bind_query_methods.h"

#include "backends/vulkan/device_info.h"

namespace py = pybind11;

namespace orvik::vulkan {

namespace {

py::list list_vulkan_devices() {
    py::list devices;
    int32_t compatible_index = 0;
    for (const VulkanDeviceInfo& d : describe_vulkan_devices()) {
        py::dict entry;
        // Counts only compatible devices, in listing order: yes, no, yes gives 0, -1, 1. The
        // counter moves only on a compatible device, so this index can differ from physical_index.
        entry["device_index"] = d.compatible ? compatible_index++ : -1;
        entry["physical_index"] = d.physical_index;
        entry["name"] = py::str(d.name);
        entry["vendor_id"] = d.vendor_id;
        entry["device_id"] = d.device_id;
        entry["device_type"] = d.device_type;
        entry["is_discrete"] = d.device_type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        entry["api_version"] = d.api_version;
        // The shift divides by 1048576 and rounds down to whole MiB.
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

void bind_query_methods(py::module_& m) { m.def("list_vulkan_devices", &list_vulkan_devices); }

}  // namespace orvik::vulkan
