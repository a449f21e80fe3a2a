// Free paths through overlapping media and the hotspot-corrected
// transmittance: the formulas that the transport kernels of every backend and
// the Python diagnostics share.
//
// Free path: the union of up to kMaxOverlappingMedia media has the summed
// extinction S, so the distance to the next collision is exponential with
// rate S (inverted with one uniform) and the medium that collides is chosen
// with probability sigma_k / S (a second uniform walked through the slots).
//
// Hotspot: following Kuusk's (1991) correlation of the illumination and view
// legs in a leaf canopy, the optical depth that the two legs share, H, is
// given back: T = exp(min(0, H - tau)), H = sqrt(sigma_s sigma_o)
// (1 - exp(-k A)) / k, k = |s - o| / leaf size, A the shorter leg, H never
// above either leg's own depth.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/host_device.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/vec3.h"

namespace orvik {

inline constexpr int32_t kMaxOverlappingMedia = 8;
// Distance reported when no collision happens: the largest finite float.
inline constexpr float kNoCollisionDistance = 3.4028235e38f;
// Keeps the inverted logarithm finite when a uniform reaches 1 exactly.
inline constexpr float kMinFreePathSurvival = 1e-7f;
// Largest float below 1: a selection sample of 1 still lands in the last slot.
inline constexpr float kMaxSelectionSample = 0.99999994f;

struct FreePathSample {
    float distance = kNoCollisionDistance;  // in units of 1 / extinction (m for 1/m)
    float total_extinction = 0.0f;          // 1/m, summed in slot order
    int32_t slot = -1;                      // index into the active list, -1 for none
    int32_t medium = -1;                    // medium index of the slot, -1 for none
};

// Returns the exponential free-path distance -ln(max(1 - u, 1e-7)) / total
// (units of 1 / total); finite for every u in [0, 1]. total must be > 0.
// Double callers keep their precision.
template <class T>
ORVIK_HD inline T free_path_distance(T u, T total_extinction) {
    const T survival = T(1) - u;
    const T floor = T(kMinFreePathSurvival);
    return -std::log(survival > floor ? survival : floor) / total_extinction;
}

// Returns the slot that collides for selection sample u among `count`
// extinctions (1/m) whose sum is `total`: the first slot where the running
// remainder of clamp(u) x total reaches 0, the last slot when rounding leaves
// a remainder; -1 when count <= 0 or total <= 0.
template <class T>
ORVIK_HD inline int32_t select_collision_slot(const T* extinctions, int32_t count, float u, T total) {
    if (count <= 0 || !(total > T(0))) {
        return -1;
    }
    float clamped = u > 0.0f ? u : 0.0f;
    clamped = clamped < kMaxSelectionSample ? clamped : kMaxSelectionSample;
    T remainder = static_cast<T>(clamped) * total;
    for (int32_t k = 0; k < count; ++k) {
        remainder -= extinctions[k];
        if (remainder <= T(0)) {
            return k;
        }
    }
    return count - 1;
}

// Returns the free path through `count` overlapping media with the given
// extinctions (1/m) and medium indices: the default (no collision, total 0)
// when count is 0 or above kMaxOverlappingMedia; no collision with the total
// when the total is not positive; else the distance for u_distance and the
// slot and medium chosen by u_select.
ORVIK_HD inline FreePathSample combined_free_path_from_extinctions(const float* extinctions, const int32_t* medium_ids,
                                                                   int32_t count, float u_distance, float u_select) {
    FreePathSample sample;
    if (count <= 0 || count > kMaxOverlappingMedia) {
        return sample;
    }
    float total = 0.0f;
    for (int32_t k = 0; k < count; ++k) {
        total += extinctions[k];
    }
    sample.total_extinction = total;
    if (!(total > 0.0f)) {
        return sample;
    }
    sample.distance = free_path_distance(u_distance, total);
    sample.slot = select_collision_slot(extinctions, count, u_select, total);
    sample.medium = medium_ids[sample.slot];
    return sample;
}

// Returns the length |s - o| of the difference of two directions, as the
// hotspot formula measures their separation (dimensionless for unit vectors).
ORVIK_HD inline float hotspot_direction_separation(Vec3f source, Vec3f observation) {
    return length(source - observation);
}

// Returns the natural log (<= 0, except as noted) of the hotspot-corrected
// transmittance of a source leg of optical depth tau and length
// source_length (m) inside a medium with leaf size leaf_length (m), given an
// observation leg of length observation_length (m) in the same medium.
// sigma_source and sigma_observation are the extinctions (1/m) along the two
// directions and separation their hotspot_direction_separation. Without a
// correlation (a leg or the leaf size not positive) it is min(0, -tau); for
// coincident directions only the source leg beyond the observation leg
// attenuates, -sigma_source x max(0, source_length - observation_length).
ORVIK_HD inline float hotspot_log_transmittance(float tau, float source_length, float observation_length,
                                                float leaf_length, float sigma_source, float sigma_observation,
                                                float separation) {
    if (!(observation_length > 0.0f && source_length > 0.0f && leaf_length > 0.0f)) {
        return -tau < 0.0f ? -tau : 0.0f;
    }
    if (separation <= 1e-6f) {
        const float beyond = source_length - observation_length;
        return -sigma_source * (beyond > 0.0f ? beyond : 0.0f);
    }
    const float k = separation / leaf_length;
    const float shared_length = observation_length < source_length ? observation_length : source_length;
    const float product = sigma_observation * sigma_source;
    // expm1 keeps 1 - exp(-k A) accurate when k A is small (near the hotspot).
    float shared = std::sqrt(product > 0.0f ? product : 0.0f) * -std::expm1(-k * shared_length) / k;
    const float source_depth = source_length * sigma_source;
    const float observation_depth = observation_length * sigma_observation;
    const float leg_bound = source_depth < observation_depth ? source_depth : observation_depth;
    shared = shared < leg_bound ? shared : leg_bound;
    const float exponent = shared - tau;
    return exponent < 0.0f ? exponent : 0.0f;
}

// Returns the hotspot-corrected transmittance (dimensionless, in [0, 1]) of a
// source path of optical depth tau whose leg in `medium` is source_length (m)
// long, given an observation leg of observation_length (m) in the same
// medium; source and observation are unit directions.
ORVIK_HD inline float conditional_hotspot_transmittance(const OpticalTurbidMediumRecord& medium, float tau,
                                                        float source_length, float observation_length, Vec3f source,
                                                        Vec3f observation) {
    const float sigma_source = optical_turbid_extinction(medium, source);
    const float sigma_observation = optical_turbid_extinction(medium, observation);
    return std::exp(hotspot_log_transmittance(tau, source_length, observation_length, medium.leaf_characteristic_length,
                                              sigma_source, sigma_observation,
                                              hotspot_direction_separation(source, observation)));
}

}  // namespace orvik
