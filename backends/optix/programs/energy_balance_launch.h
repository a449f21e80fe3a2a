// The tail of the energy-balance launches (single band and multiband): the
// launches write it with write_energy_balance_tail at block offset 1368; the
// ray generations read it back with energy_balance_tail. Addresses are
// device addresses, 0 for an absent buffer; every other byte of the block
// beyond the scene part is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "core/device/host_device.h"

namespace orvik::optix::programs {

// Bands of one multiband launch; more run as groups of this many.
inline constexpr std::int32_t kEnergyBalanceBandGroup = 64;

struct EnergyBalanceTail {
    std::int32_t band_type = 0;  // 0 shortwave, 1 longwave; 0 for multiband
    std::int32_t samples = 0;    // per primitive
    float sun_irradiance = 0.0f;
    float sky_diffuse_radiance = 0.0f;
    float sky_lw_radiance = 0.0f;
    float sun_direction[3] = {0.0f, 0.0f, 0.0f};
    std::uint64_t top = 0;        // f32 per primitive
    std::uint64_t bottom = 0;     // f32 per primitive, 0 when one-sided
    std::uint64_t sw_albedos = 0; // f32 per primitive, or 0
    std::uint64_t lw_reflectance = 0;  // f32 per primitive, or 0
    std::int32_t lw_max_depth = 0;     // surfaces of a longwave path
    std::int32_t first_sample = 0;     // the samples run in passes: the pass's first sample
    std::uint64_t transport_status = 0;  // u32 word the multiband paths OR their failure bits into
    // The passes are rows of a sample: launch row y is instance first_instance + y.
    std::int32_t first_instance = 0;
    std::int32_t pass_samples = 0;       // the pass's samples, from first_sample
    std::uint8_t unused[20] = {};
    // Multiband.
    std::int32_t bands = 0;
    std::uint64_t band_sun_irradiance = 0;        // f32 per band
    std::uint64_t band_sky_diffuse_radiance = 0;  // f32 per band
    std::uint64_t directional_sky = 0;            // f32, bands x 16 x 32, or 0
    std::uint64_t band_top = 0;                   // f32, bands x primitives (band-major)
    std::uint64_t band_bottom = 0;
    std::uint64_t direct_top = 0;
    std::uint64_t direct_bottom = 0;
    std::uint64_t sunlit_fraction = 0;  // f32 per primitive
    std::uint64_t partitioned_top = 0;
    std::uint64_t partitioned_bottom = 0;
    std::uint64_t partitioned_direct_top = 0;
    std::uint64_t partitioned_direct_bottom = 0;
    std::uint64_t band_sw_albedos = 0;  // f32, bands x primitives, or 0
    std::uint64_t sw_reflectance = 0;   // split optics, bands x primitives each, or 0
    std::uint64_t sw_back_reflectance = 0;
    std::uint64_t sw_transmittance = 0;
    std::int32_t max_depth = 0;
    std::int32_t first_band = 0;
};

inline constexpr std::size_t kEnergyBalanceTailOffset = 1368;

#define ORVIK_EB_OFFSET(member, offset)                                                       \
    static_assert(kEnergyBalanceTailOffset + offsetof(EnergyBalanceTail, member) == (offset), \
                  #member " sits at " #offset)
ORVIK_EB_OFFSET(samples, 1372);
ORVIK_EB_OFFSET(sun_irradiance, 1376);
ORVIK_EB_OFFSET(sky_lw_radiance, 1384);
ORVIK_EB_OFFSET(sun_direction, 1388);
ORVIK_EB_OFFSET(top, 1400);
ORVIK_EB_OFFSET(bottom, 1408);
ORVIK_EB_OFFSET(sw_albedos, 1416);
ORVIK_EB_OFFSET(lw_reflectance, 1424);
ORVIK_EB_OFFSET(lw_max_depth, 1432);
ORVIK_EB_OFFSET(first_sample, 1436);
ORVIK_EB_OFFSET(transport_status, 1440);
ORVIK_EB_OFFSET(first_instance, 1448);
ORVIK_EB_OFFSET(pass_samples, 1452);
ORVIK_EB_OFFSET(bands, 1476);
ORVIK_EB_OFFSET(band_sun_irradiance, 1480);
ORVIK_EB_OFFSET(band_sky_diffuse_radiance, 1488);
ORVIK_EB_OFFSET(directional_sky, 1496);
ORVIK_EB_OFFSET(band_top, 1504);
ORVIK_EB_OFFSET(direct_top, 1520);
ORVIK_EB_OFFSET(sunlit_fraction, 1536);
ORVIK_EB_OFFSET(partitioned_top, 1544);
ORVIK_EB_OFFSET(partitioned_direct_bottom, 1568);
ORVIK_EB_OFFSET(band_sw_albedos, 1576);
ORVIK_EB_OFFSET(sw_reflectance, 1584);
ORVIK_EB_OFFSET(sw_transmittance, 1600);
ORVIK_EB_OFFSET(max_depth, 1608);
ORVIK_EB_OFFSET(first_band, 1612);
#undef ORVIK_EB_OFFSET
static_assert(kEnergyBalanceTailOffset + sizeof(EnergyBalanceTail) <= sizeof(LaunchParams));

// Zeroes the block, puts the scene part at its place and the tail at 1368.
inline void write_energy_balance_launch(LaunchParams& block, const SceneLaunchParams& scene,
                                        const EnergyBalanceTail& tail) {
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.scene = scene;
    std::memcpy(reinterpret_cast<unsigned char*>(&block) + kEnergyBalanceTailOffset, &tail, sizeof tail);
}

ORVIK_HD inline EnergyBalanceTail energy_balance_tail(const LaunchBlock& block) {
    EnergyBalanceTail tail;
    std::memcpy(&tail, block.bytes + kEnergyBalanceTailOffset, sizeof tail);
    return tail;
}

}  // namespace orvik::optix::programs
