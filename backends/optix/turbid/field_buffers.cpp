/*
 * Frees the device buffers of a domain, state or field entry. The three overloads pass their
 * addresses to one helper, which counts those that are not 0 before freeing them, so the result
 * can be added to a free counter. Revisions, generations and ids in the entry stay as they were.
 */
#include "backends/optix/turbid/field_buffers.h"

#include <initializer_list>

#include "backends/optix/scene/device_buffers.h"

namespace orvik::optix {

void release_field_view(TurbidFieldDeviceView& view) noexcept {
    for (CUdeviceptr* address :
         {&view.cells, &view.bounds, &view.bins, &view.front_source, &view.back_source, &view.instance_map}) {
        release_device(*address);
    }
    view.band_count = 0;
    view.instance_map_length = 0;
    view.owner_count = 0;
    view.cell_count = 0;
}

namespace {

std::uint64_t release_counted(std::initializer_list<CUdeviceptr*> buffers) noexcept {
    std::uint64_t released = 0;
    for (CUdeviceptr* address : buffers) {
        released += *address != 0 ? 1 : 0;
        release_device(*address);
    }
    return released;
}

}  // namespace

std::uint64_t release_turbid_buffers(TurbidDomainBuffers& entry) noexcept {
    return release_counted({&entry.samples, &entry.owner_offsets});
}

std::uint64_t release_turbid_buffers(TurbidStateBuffers& entry) noexcept {
    entry.band_count = 0;
    return release_counted({&entry.values, &entry.convergence, &entry.direct_spectrum, &entry.diffuse_spectrum});
}

std::uint64_t release_turbid_buffers(TurbidFieldBuffers& entry) noexcept {
    TurbidFieldDeviceView& v = entry.view;
    const std::uint64_t released =
        release_counted({&v.cells, &v.bounds, &v.bins, &v.front_source, &v.back_source, &v.instance_map});
    // Goes over the same six addresses a second time, so it relies on release_device leaving 0 in
    // an address it has freed.
    release_field_view(v);
    return released;
}

}  // namespace orvik::optix
