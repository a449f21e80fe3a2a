// Numeric ids of the registered Surface models.
//
// A registered Surface (material type 14) is named by an id text such as
// "surface.rpv" and stored as the 32-bit FNV-1a hash of that text, so that
// kernels compare one integer instead of a string.
#pragma once

#include "core/device/host_device.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvik {

// Stored in SceneMaterial::surface_model_id of every material that is not a
// registered Surface, and returned for an unknown id text.
inline constexpr std::uint32_t kNoSurfaceModelId = 0xFFFFFFFFu;

// Returns the 32-bit FNV-1a hash of `size` bytes (offset basis 0x811C9DC5,
// prime 0x01000193).
ORVIK_HD constexpr std::uint32_t fnv1a32(const char* bytes, std::size_t size) {
    std::uint32_t hash = 0x811C9DC5u;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<std::uint8_t>(bytes[i]);
        hash *= 0x01000193u;
    }
    return hash;
}

// Returns the 32-bit FNV-1a hash of the bytes of `text`.
constexpr std::uint32_t fnv1a32(std::string_view text) { return fnv1a32(text.data(), text.size()); }

inline constexpr std::uint32_t kSurfaceLambertianId = 0x3AD8A4A5u;          // "surface.lambertian"
inline constexpr std::uint32_t kSurfaceRpvId = 0x8C7944C6u;                 // "surface.rpv"
inline constexpr std::uint32_t kSurfaceDiffuseTransmitterId = 0x7BBE3950u;  // "surface.diffuse_transmitter"
inline constexpr std::uint32_t kSurfaceWaterId = 0xE7257071u;               // "surface.water"

// Returns the numeric id of one of the four built-in Surface id texts (exact
// bytes, case-sensitive), or kNoSurfaceModelId for any other text.
constexpr std::uint32_t builtin_surface_model_id(std::string_view id_text) {
    constexpr std::string_view kIds[] = {"surface.lambertian", "surface.rpv", "surface.diffuse_transmitter",
                                         "surface.water"};
    for (std::string_view id : kIds) {
        if (id_text == id) return fnv1a32(id);
    }
    return kNoSurfaceModelId;
}

// Returns true when `id` is one of the four built-in Surface ids.
ORVIK_HD constexpr bool is_builtin_surface_model_id(std::uint32_t id) {
    return id == kSurfaceLambertianId || id == kSurfaceRpvId || id == kSurfaceDiffuseTransmitterId ||
           id == kSurfaceWaterId;
}

}  // namespace orvik
