/*
 * Hashes a solve's microclimate, formulation and active flag into one 64-bit value, between a
 * begin and a finish step that can also be called separately.
 */
#include "physiology/environment_fingerprint.h"

#include "core/fnv1a.h"
#include "physiology/plant_results.h"

namespace orvik::physiology {

std::uint64_t environment_fingerprint(const PhotosynthesisEnvironment& environment, std::uint8_t formulation,
                                      std::uint8_t active) {
    std::uint64_t h = begin_environment_fingerprint();
    // FNV-1a depends on order, so reordering this list changes the fingerprints of otherwise equal
    // environments.
    for (const float v : {environment.co2, environment.pressure, environment.oxygen, environment.vapor_pressure,
                          environment.relative_humidity}) {
        h = fnv1a64_feed_float(h, v);
    }
    h = fnv1a64_feed(h, formulation, 1);
    h = fnv1a64_feed(h, active, 1);
    return finish_environment_fingerprint(h);
}

std::uint64_t begin_environment_fingerprint() {
    return fnv1a64_feed(kFnv1a64OffsetBasis, kEnvironmentFingerprintSchemaVersion, 4);
}

std::uint64_t finish_environment_fingerprint(std::uint64_t hash) {
    // Raw hashes 0 and 1 both finish as 1, a collision accepted to keep 0 reserved.
    if (hash == 0) return 1;
    if (hash == ~std::uint64_t{0}) return ~std::uint64_t{0} - 1;
    return hash;
}

}  // namespace orvik::physiology
