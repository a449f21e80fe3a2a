// Which resident optical media carry each owner of a Turbid domain during
// the radiation transport (its own and those of the owners it overlaps),
// and the per-band leaf optics of every resident medium, taken from the
// owners whose transport medium it is. The leaf transport itself reads the
// optics of the media's materials: these tables are checked and shipped to
// every backend alike, and the owners' optics decide nothing.
#pragma once

#include "physiology/turbid_radiation_request.h"
#include "turbid/domain_registry.h"

#include <cstdint>
#include <vector>

namespace orvik::turbid {

// Per owner, for the device programs that expand it per sample.
struct TurbidRadiationMediumOptics {
    std::vector<std::int32_t> owner_transport_media;
    std::vector<std::int32_t> owner_transport_instances;
    std::vector<std::int32_t> active_offsets;  // owners + 1, first 0
    std::vector<std::int32_t> active_transport_media;
    std::vector<std::int32_t> active_transport_instances;
    std::uint64_t expanded_count = 0;     // sum of samples x active media per owner
    std::vector<float> reflectance;       // media x bands; rows no owner uses stay 0
    std::vector<float> back_reflectance;  // same shape
    std::vector<float> transmittance;     // same shape
    std::vector<float> sky_radiance;      // per band
};

// Already expanded per pool sample, as the CPU leaf transport reads it.
struct TurbidRadiationSampleOptics {
    std::vector<float> positions;  // 3 per sample
    std::vector<float> normals;    // 3 per sample
    std::vector<std::int32_t> medium_ids;    // per sample, its owner's transport medium
    std::vector<std::int32_t> instance_ids;  // per sample, its owner's transport instance
    std::vector<std::int32_t> active_offsets;  // samples + 1, first 0
    std::vector<std::int32_t> active_medium_ids;
    std::vector<std::int32_t> active_instance_ids;
    std::vector<float> reflectance;  // media x bands
    std::vector<float> back_reflectance;
    std::vector<float> transmittance;
    std::vector<float> sky_radiance;
};

// Two owners on one transport medium whose leaf optics differ: the medium
// could carry only one of them.
inline constexpr char kConflictingTransportMediumOptics[] = "shared Turbid transport medium has conflicting optics";

// Each owner's active owners: itself, then the owner (by owner_media, one
// medium id per owner) of every medium its component overlaps, each once,
// in order of first appearance. std::invalid_argument `unknown` for an
// overlap medium that no owner carries.
std::vector<std::vector<std::uint64_t>> turbid_active_owner_lists(const TurbidDomainView& view,
                                                                  const std::vector<std::uint64_t>& owner_media,
                                                                  const char* unknown);

// Both validate the request against the domain first. std::invalid_argument
// "Turbid radiation requires resident optical media" for n_media 0,
// "Turbid radiation overlap references an unknown owner", "Turbid transport
// medium ID is not resident in the scene", "shared Turbid transport medium
// has conflicting optics"; std::overflow_error "Turbid radiation
// active-medium index overflow" past the 32-bit signed range.
TurbidRadiationMediumOptics assemble_turbid_radiation_medium_optics(const TurbidDomain& domain,
                                                                    const TurbidRadiationRequest& request,
                                                                    std::uint64_t n_media);
TurbidRadiationSampleOptics assemble_turbid_radiation_sample_optics(const TurbidDomain& domain,
                                                                    const TurbidRadiationRequest& request,
                                                                    std::uint64_t n_media);

}  // namespace orvik::turbid
