#include "backends/optix/turbid/field_buffers.h"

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

}  // namespace orvik::optix
