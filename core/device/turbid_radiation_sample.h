// One leaf-area sample of a Turbid radiation state, assembled from what the
// leaf transport delivered to it: per band its sunlit and shaded leaf
// (turbid_leaf_split.h), and over the bands the face sums and the absorbed
// PAR of each side. The CPU radiation stage and the device assembly kernel
// both run it, so a state's planes are the same on either.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"
#include "core/device/turbid_leaf_split.h"

namespace orvik {

// What one band of a sample leaves on each leaf, in the order the CPU
// state's spectrum branches keep: sunlit total, shaded total, sunlit top,
// sunlit bottom, shaded top, shaded bottom.
struct TurbidRadiationBand {
    double branches[6];
};

// A sample's sums over its bands (W m-2 leaf area; PAR and APAR in
// micromoles of photons m-2 s-1).
struct TurbidRadiationSampleSums {
    double sunlit_top = 0.0;
    double sunlit_bottom = 0.0;
    double shaded_top = 0.0;
    double shaded_bottom = 0.0;
    double sunlit_apar = 0.0;
    double shaded_apar = 0.0;
    double sunlit_par = 0.0;
    double shaded_par = 0.0;
};

// The sums of the sample whose band b values lie at top[b * stride] (and
// likewise bottom, direct_top, direct_bottom), with p its sunlit probability
// already clamped; photons(b) is the band's photon factor
// (turbid_par_photons_per_joule, 0 outside PAR) and driver(b) the owner's
// absorption-driver fraction. emit(b, band) receives each band's split.
template <class Photons, class Driver, class Emit>
ORVIK_HD TurbidRadiationSampleSums assemble_turbid_radiation_sample(float p, std::uint64_t bands, const float* top,
                                                                    const float* bottom, const float* direct_top,
                                                                    const float* direct_bottom, std::uint64_t stride,
                                                                    const Photons& photons, const Driver& driver,
                                                                    Emit& emit) {
    TurbidRadiationSampleSums sums;
    for (std::uint64_t b = 0; b < bands; ++b) {
        const std::uint64_t at = b * stride;
        const TurbidLeafSplit split =
            split_turbid_leaf_exposure(p, top[at], bottom[at], direct_top[at], direct_bottom[at]);
        const double sun_top = split.sun_top;
        const double sun_bottom = split.sun_bottom;
        const double shade_top = split.shade_top;
        const double shade_bottom = split.shade_bottom;
        const double sun_total = sun_bottom + sun_top;
        const double shade_total = shade_bottom + shade_top;
        const TurbidRadiationBand band{{sun_total, shade_total, sun_top, sun_bottom, shade_top, shade_bottom}};
        emit(b, band);
        sums.sunlit_top += sun_top;
        sums.sunlit_bottom += sun_bottom;
        sums.shaded_top += shade_top;
        sums.shaded_bottom += shade_bottom;
        const double q = photons(b);
        if (q != 0.0) {
            const double f = driver(b);
            sums.sunlit_apar += f * q * sun_total;
            sums.shaded_apar += f * q * shade_total;
            sums.sunlit_par += q * sun_total;
            sums.shaded_par += q * shade_total;
        }
    }
    return sums;
}

}  // namespace orvik
