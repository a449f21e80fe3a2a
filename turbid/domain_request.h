// A Turbid domain request: the placed components, their closed boundary
// geometry and offset tables, the revisions and the sampling descriptor;
// the borrowed view of one and the owned copy a registered domain keeps.
#pragma once

#include "turbid/domain_view.h"
#include "turbid/sampling_descriptor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvik::turbid {

// The offset basis of every Turbid FNV-1a hash: fingerprints, keys, ids.
inline constexpr std::uint64_t kTurbidHashBasis = 0x14650FB0739D0383ull;

// The optional offset tables of the boundary geometry, in request order.
inline constexpr std::size_t kTurbidBoundaryOffsetTableCount = 5;
inline constexpr std::string_view kTurbidBoundaryOffsetTableKeys[kTurbidBoundaryOffsetTableCount] = {
    "component_vertex_offsets", "component_triangle_offsets", "component_part_offsets",
    "part_vertex_offsets",      "part_triangle_offsets",
};

struct TurbidDomainRequestView {
    std::uint64_t domain_key = 0;  // 0 until a private key is derived
    TurbidDomainView view;
    TurbidDomainDescriptor descriptor;
    std::uint64_t sampling_revision = 0;
    TurbidBuffer<float> vertices;              // xyz triples; count is the number of triples
    TurbidBuffer<std::uint32_t> triangles;     // vertex-index triples; count likewise
    std::array<TurbidBuffer<std::uint64_t>, kTurbidBoundaryOffsetTableCount> offset_tables;  // absent: null, 0
    std::uint32_t candidate_limit = 0;         // most candidates the sampler may test
};

// Shape checks of the request arrays, on their extents; a failed conversion
// passes no extents. Each throws std::invalid_argument naming the key and
// the expected shape.
void check_turbid_vertex_array_shape(std::span<const std::int64_t> extents);
void check_turbid_triangle_array_shape(std::span<const std::int64_t> extents);
void check_turbid_offset_table_shape(std::size_t table, std::span<const std::int64_t> extents);

// Throws std::invalid_argument key + " must contain " + required + " values"
// unless count equals required.
void check_turbid_value_count(std::string_view key, std::size_t count, std::size_t required);
// Throws std::invalid_argument "property_ids must contain four stable
// identifiers" unless count is 4.
void check_turbid_property_id_count(std::size_t count);

// Returns the limit as 32 bits; throws std::overflow_error "Turbid candidate
// limit exceeds uint32 candidate indexing" above 4294967295.
std::uint32_t checked_turbid_candidate_limit(std::uint64_t candidate_limit);

// The key of a domain whose caller gave none: FNV-1a over a fixed tag and
// each component's model and geometry ids, in order. Throws
// std::invalid_argument when the hash lands on 0 or all-ones.
std::uint64_t private_turbid_domain_key(std::span<const TurbidComponent> components);

// The owned request: ten vectors and a view whose spans always point at
// them (an empty vector gives a null span). Copies and moves re-point the
// views; a moved-from request is empty.
class TurbidDomainRequest {
public:
    TurbidDomainRequest() { refresh_views(); }
    // Validates view's domain view and descriptor, copies every array, then
    // validates the owned domain view again.
    explicit TurbidDomainRequest(const TurbidDomainRequestView& view);
    TurbidDomainRequest(const TurbidDomainRequest& other);
    TurbidDomainRequest(TurbidDomainRequest&& other) noexcept;
    TurbidDomainRequest& operator=(const TurbidDomainRequest& other);
    TurbidDomainRequest& operator=(TurbidDomainRequest&& other) noexcept;
    ~TurbidDomainRequest() = default;

    const TurbidDomainRequestView& view() const { return view_; }
    const std::vector<TurbidComponent>& components() const { return data_.components; }
    const std::vector<float>& vertices() const { return data_.vertices; }
    const std::vector<std::uint32_t>& triangles() const { return data_.triangles; }

    // Points every span of the view at the owned vectors.
    void refresh_views();

    // What a domain update may change without new arrays; the spans stay.
    void set_revisions(const TurbidDomainRevisions& revisions) { view_.view.revisions = revisions; }
    void set_descriptor(const TurbidDomainDescriptor& descriptor) { view_.descriptor = descriptor; }
    void set_sampling_revision(std::uint64_t revision) { view_.sampling_revision = revision; }
    void set_candidate_limit(std::uint32_t limit) { view_.candidate_limit = limit; }

    // FNV-1a (the Turbid basis) over what decides where samples can lie:
    // every component field but the property ids, the overlap tables, the
    // boundary vertices and triangles, then the five offset tables. The
    // domain key, the revisions and the descriptor are left out.
    std::uint64_t fingerprint() const;

private:
    struct Data {
        std::vector<TurbidComponent> components;
        std::vector<std::uint64_t> overlap_offsets;
        std::vector<std::uint64_t> overlap_medium_ids;
        std::vector<float> vertices;          // xyz triples
        std::vector<std::uint32_t> triangles; // index triples
        std::array<std::vector<std::uint64_t>, kTurbidBoundaryOffsetTableCount> offset_tables;
    };
    Data data_;
    TurbidDomainRequestView view_;
};

}  // namespace orvik::turbid
