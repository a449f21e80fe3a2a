// The fingerprint of a static-photosynthesis element's solve environment:
// elements that would solve under the same microclimate and formulation share
// it, so a consumer can tell which results are comparable.
#pragma once

#include <cstdint>

namespace orvik::physiology {

struct PhotosynthesisEnvironment {
    float co2 = 0.0f;
    float pressure = 0.0f;
    float oxygen = 0.0f;
    float vapor_pressure = 0.0f;
    float relative_humidity = 0.0f;
};

// FNV-1a 64 over the u32 schema version, the five floats in field order (each
// little-endian), the formulation byte and the active byte. Never 0 and never
// all ones, which consumers keep for "none" and "unknown".
std::uint64_t environment_fingerprint(const PhotosynthesisEnvironment& environment, std::uint8_t formulation,
                                      std::uint8_t active);

// The FNV-1a 64 state after the u32 schema version, where every process's
// environment fingerprint starts.
std::uint64_t begin_environment_fingerprint();

// The finished fingerprint: 0 becomes 1 and all ones all ones minus 1.
std::uint64_t finish_environment_fingerprint(std::uint64_t hash);

}  // namespace orvik::physiology
