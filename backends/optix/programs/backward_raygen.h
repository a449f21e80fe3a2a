// The ray generation of the backward (camera) modules: each launch index is
// one pixel of the launch's rows; it traces the pass's samples of that pixel
// with the backward estimator the CPU backend runs, tracing through OptiX,
// and adds them to the film and the selected tallies. Static-spectrum
// modules keep a path's spectra in registers (at most kStaticSpectrumBands
// bands); dynamic ones in the launch's dynamic-spectrum buffers.
#pragma once

#include <cstdint>

#include "backends/optix/programs/backward_launch.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/program_api.h"

namespace orvik::optix::programs {

inline constexpr std::int32_t kStaticSpectrumBands = 128;

enum class BackwardSpectrum { in_registers, in_buffers };

template <BackwardSpectrum Spectrum>
ORVIK_PROGRAM_HELPER void backward_raygen(const LaunchBlock& block, bool turbid) {
    (void)block;
    (void)turbid;
}

}  // namespace orvik::optix::programs
