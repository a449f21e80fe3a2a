// StateFieldDescriptor: what a published per-element array means (producer,
// quantity, unit, domain and axes, validity, convergence, uncertainty,
// upstream inputs) and where it resides, with a content hash that ignores the
// residency so that the same content hashes alike in every module.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orvik::turbid {

// Producer codes; 0 is refused by validation.
enum class StateFieldProducer : std::uint8_t { radiation = 1, energy_balance = 2, physiology = 3, fluorescence = 4 };

// Quantity numbers of the descriptor's `quantity` field.
enum class StateFieldQuantity : std::int32_t {
    temperature = 5,
    absorption_partition = 6,
    fluorescence_yield = 7,
    sif_emission_spectrum = 8,
    apar_spectrum = 9,
    turbid_state_field = 19,
};

// Element domains: mesh primitives of the scene, or Turbid leaf-area samples.
enum class StateFieldDomain : std::int32_t { primitive = 0, turbid_sample = 1 };

enum class StateFieldAxisKind : std::uint8_t { element = 1, band = 2, turbid_sample = 3, side = 4 };

inline constexpr std::int32_t kStateFieldScalar = 0;
inline constexpr std::int32_t kStateFieldBanded = 1;
inline constexpr std::uint8_t kStateFieldHostResidency = 0;
inline constexpr std::uint8_t kStateFieldNativeResidency = 1;
// Quantity code that takes its unit and normalization from the Turbid per-field table.
inline constexpr std::uint8_t kTurbidStateFieldQuantityCode = 10;
inline constexpr int kStateFieldDependencySlots = 9;
inline constexpr int kStateFieldMaxAxes = 4;
inline constexpr int kStateFieldMaxUpstreams = 8;

struct StateFieldAxis {
    std::uint8_t kind = 0;
    std::int32_t extent = 0;
    std::uint64_t identity = 0;
};

struct StateFieldValidity {
    std::uint8_t kind = 0;  // 1 all valid, 2 some valid (mask), 3 none valid
    std::uint64_t valid_count = 0;
    std::uint64_t total_count = 0;
    std::uint64_t mask_identity = 0;
};

struct StateFieldConvergence {
    std::uint8_t kind = 0;  // 1 and 4 no iteration data, 2 converged, 3 not converged
    std::int32_t iterations = 0;
    double residual = 0.0;
    double tolerance = 0.0;
};

struct StateFieldUncertainty {
    std::uint8_t kind = 0;  // 1 none
    std::int32_t index = -1;
    std::uint64_t identity = 0;
    double value = 0.0;
};

struct StateFieldUpstream {
    std::uint64_t hash = 0;
    std::uint32_t kind = 0;
};

// Active dependency slots (bit i of mask) and the revision each depends on.
struct StateFieldDependencies {
    std::uint64_t mask = 0;
    std::array<std::uint64_t, kStateFieldDependencySlots> revisions{};
};

struct StateFieldDescriptor {
    std::uint8_t producer = 0;
    std::uint64_t producer_revision = 0;
    std::uint64_t state_revision = 0;
    std::int32_t value_kind = 0;
    std::int32_t quantity = 0;
    std::int32_t domain = 0;
    std::int32_t topology = 0;  // carried through to the resource row, never validated
    std::int32_t elements = 0;
    std::int32_t bands = 0;
    std::uint64_t dependency_mask = 0;
    std::array<std::uint64_t, kStateFieldDependencySlots> dependency_revisions{};
    std::uint8_t residency = 0;
    std::uint8_t native_backend = 0;  // 1 _trace_nv, 2 _trace_vk, 3 _trace_cpu
    std::array<std::uint64_t, 2> native_identity{};
    std::uint32_t provenance_schema = 0;
    std::uint8_t quantity_code = 0;
    std::uint64_t quantity_identity = 0;
    std::uint8_t unit_code = 0;
    std::uint8_t domain_code = 0;
    std::uint8_t normalization_code = 0;
    std::int32_t axis_count = 0;
    std::array<StateFieldAxis, kStateFieldMaxAxes> axes{};
    StateFieldValidity validity{};
    StateFieldConvergence convergence{};
    StateFieldUncertainty uncertainty{};
    std::int32_t upstream_count = 0;
    std::array<StateFieldUpstream, kStateFieldMaxUpstreams> upstreams{};
    std::uint64_t content_hash_value = 0;

    // Returns the hash of every field but the residency (never 0); does not store it.
    std::uint64_t content_hash() const;
    // Recomputes and stores the content hash; returns it.
    std::uint64_t refresh_content_hash();
    // Returns the revision of dependency slot 0..8, nothing for any other slot.
    std::optional<std::uint64_t> dependency_revision(std::uint8_t slot) const;
    // Appends (hash, kind) and refreshes the hash; returns false, changing nothing,
    // for a zero hash, a full list or a pair already listed.
    bool add_upstream(std::uint64_t hash, std::uint32_t kind);
    // Returns the content hash of a valid descriptor; throws std::invalid_argument otherwise.
    std::uint64_t validate() const;
    // The metadata half of validate(): provenance, codes, axes, validity,
    // convergence, uncertainty, upstreams and hash. Returns the content hash.
    std::uint64_t validate_metadata() const;
};

// Returns the unit code of a quantity code (5..9), 0 for every other code.
std::uint8_t state_field_unit_code(std::uint8_t quantity_code);
// Returns the normalization code of a quantity code (5..9), 0 for every other code.
std::uint8_t state_field_normalization_code(std::uint8_t quantity_code);

// Returns a host-resident descriptor with codes, axes, validity, convergence and
// uncertainty derived from the arguments, no upstreams and its content hash.
StateFieldDescriptor make_state_field_descriptor(std::uint8_t producer, std::uint64_t producer_revision,
                                                 std::uint64_t state_revision, std::int32_t value_kind,
                                                 std::int32_t quantity, std::int32_t domain, std::int32_t topology,
                                                 std::int32_t elements, std::int32_t bands,
                                                 const StateFieldDependencies& dependencies = {});

// The fold shared by descriptor hashes and value hashes: returns h mixed with v.
constexpr std::uint64_t state_field_hash_fold(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
inline constexpr std::uint64_t kStateFieldHashSeed = 0xcbf29ce484222325ULL;

}  // namespace orvik::turbid
