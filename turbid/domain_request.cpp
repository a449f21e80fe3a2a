/*
 * Turns a borrowed domain request into an owned one and derives the hashes that identify it. The
 * shape and count checks reject badly formed input arrays with a message naming the key.
 * Construction validates the borrowed view, copies its arrays into vectors, re-points the view at
 * them and validates again. Copying and moving follow the same rule: whenever the vectors change
 * hands, refresh_views must run before the view is read.
 */
#include "turbid/domain_request.h"

#include "core/checked_size.h"
#include "core/fnv1a.h"

#include <bit>
#include <limits>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvik::turbid {

namespace {

constexpr std::uint64_t kPrivateKeyTag = 0x707269766174652Dull;  // "private-"

// The length is tested first, so empty extents give false without reading a second entry.
bool is_triples(std::span<const std::int64_t> extents) { return extents.size() == 2 && extents[1] == 3; }

// Copies count elements of a borrowed array; refuses a null array that
// claims elements.
template <class T>
std::vector<T> copy_buffer(const T* data, std::uint64_t count, std::string_view name) {
    // A zero count returns before the pointer is looked at, so an absent array, null with count 0,
    // is accepted as empty.
    if (count == 0) return {};
    if (data == nullptr) throw std::invalid_argument(std::string(name) + " buffer length mismatch");
    return std::vector<T>(data, data + count);
}

template <class T>
std::uint64_t feed_all(std::uint64_t hash, const std::vector<T>& values) {
    for (const T v : values) {
        // Floats go through their own feed function, while integers are fed at their element
        // width, so a 32-bit index contributes 4 bytes and a 64-bit offset 8.
        if constexpr (std::is_same_v<T, float>) {
            hash = fnv1a64_feed_float(hash, v);
        } else {
            hash = fnv1a64_feed(hash, v, sizeof(T));
        }
    }
    return hash;
}

// Feeds field by field rather than as raw memory, so struct padding cannot reach the hash. The
// order and widths are part of the result: changing either changes the fingerprint of unchanged
// content.
std::uint64_t feed_component(std::uint64_t h, const TurbidComponent& c) {
    h = fnv1a64_feed(h, c.instance_id);
    h = fnv1a64_feed(h, c.model_id);
    h = fnv1a64_feed(h, c.medium_id);
    for (const float v : c.object_to_world) h = fnv1a64_feed_float(h, v);
    for (const float v : c.bounds_min) h = fnv1a64_feed_float(h, v);
    for (const float v : c.bounds_max) h = fnv1a64_feed_float(h, v);
    h = fnv1a64_feed_float(h, c.leaf_area_density);
    h = fnv1a64_feed_float(h, c.leaf_length);
    h = fnv1a64_feed_float(h, c.leaf_width);
    h = fnv1a64_feed(h, c.sidedness, 1);
    h = fnv1a64_feed(h, c.leaf_angle_distribution, 1);
    h = fnv1a64_feed(h, c.boundary_geometry_kind, 1);
    h = fnv1a64_feed(h, c.geometry_id);
    h = fnv1a64_feed(h, static_cast<std::uint8_t>(c.closed_orientation), 1);
    h = fnv1a64_feed(h, c.parent_medium_id);
    return fnv1a64_feed(h, c.alias_medium_id);
}

}  // namespace

void check_turbid_vertex_array_shape(std::span<const std::int64_t> extents) {
    if (!is_triples(extents)) throw std::invalid_argument("vertices must have float32 shape [n, 3]");
}

void check_turbid_triangle_array_shape(std::span<const std::int64_t> extents) {
    if (!is_triples(extents)) throw std::invalid_argument("triangles must have uint32 shape [n, 3]");
}

// Checks the rank alone, not the length. The table index selects the key for the message, so it
// must be below kTurbidBoundaryOffsetTableCount; index 3, for example, reports part_vertex_offsets
// with [parts+1].
void check_turbid_offset_table_shape(std::size_t table, std::span<const std::int64_t> extents) {
    if (extents.size() == 1) return;
    // The first three tables have a row per owner, the last two one per part.
    throw std::invalid_argument(std::string(kTurbidBoundaryOffsetTableKeys[table]) + " must have uint64 shape " +
                                (table < 3 ? "[owners+1]" : "[parts+1]"));
}

void check_turbid_value_count(std::string_view key, std::size_t count, std::size_t required) {
    if (count != required) {
        throw std::invalid_argument(std::string(key) + " must contain " + std::to_string(required) + " values");
    }
}

void check_turbid_property_id_count(std::size_t count) {
    if (count != 4) throw std::invalid_argument("property_ids must contain four stable identifiers");
}

std::uint32_t checked_turbid_candidate_limit(std::uint64_t candidate_limit) {
    if (candidate_limit > std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("Turbid candidate limit exceeds uint32 candidate indexing");
    }
    return static_cast<std::uint32_t>(candidate_limit);
}

// Instance ids, media and placement do not enter, so two lists with the same model and geometry
// ids in the same order share a key. An empty list hashes the tag alone.
std::uint64_t private_turbid_domain_key(std::span<const TurbidComponent> components) {
    std::uint64_t key = fnv1a64_feed(kTurbidHashBasis, kPrivateKeyTag);
    for (const TurbidComponent& c : components) {
        key = fnv1a64_feed(key, c.model_id);
        key = fnv1a64_feed(key, c.geometry_id);
    }
    if (key == 0 || key == std::numeric_limits<std::uint64_t>::max()) {
        throw std::invalid_argument("Private Turbid descriptor domain key is reserved");
    }
    return key;
}

TurbidDomainRequest::TurbidDomainRequest(const TurbidDomainRequestView& view) {
    view.view.validate();
    view.descriptor.validate();
    const TurbidDomainView& v = view.view;
    data_.components = copy_buffer(v.components.data, v.components.count, "components");
    data_.overlap_offsets = copy_buffer(v.overlap_offsets.data, v.overlap_offsets.count, "overlap offsets");
    data_.overlap_medium_ids = copy_buffer(v.overlap_medium_ids.data, v.overlap_medium_ids.count, "overlap_medium_ids");
    // The view counts triples while the vector holds scalars, so 4 vertices copy 12 floats.
    data_.vertices =
        copy_buffer(view.vertices.data, checked_shape_size({view.vertices.count, 3}, "vertices"), "vertices");
    data_.triangles =
        copy_buffer(view.triangles.data, checked_shape_size({view.triangles.count, 3}, "triangles"), "triangles");
    for (std::size_t t = 0; t < kTurbidBoundaryOffsetTableCount; ++t) {
        data_.offset_tables[t] =
            copy_buffer(view.offset_tables[t].data, view.offset_tables[t].count, kTurbidBoundaryOffsetTableKeys[t]);
    }
    // This assignment brings over the scalars but also the caller's pointers; refresh_views must
    // follow, or the view would dangle once the caller's arrays are gone.
    view_ = view;
    refresh_views();
    view_.view.validate();
}

// The copied view still points into other's vectors until refresh_views runs.
TurbidDomainRequest::TurbidDomainRequest(const TurbidDomainRequest& other) : data_(other.data_), view_(other.view_) {
    refresh_views();
}

TurbidDomainRequest::TurbidDomainRequest(TurbidDomainRequest&& other) noexcept
    : data_(std::move(other.data_)), view_(other.view_) {
    refresh_views();
    // A moved-from vector has no guaranteed content, so other is reset explicitly and its spans
    // become null. Its scalars, such as the domain key and descriptor, keep their values.
    other.data_ = Data{};
    other.refresh_views();
}

TurbidDomainRequest& TurbidDomainRequest::operator=(const TurbidDomainRequest& other) {
    // The full copy is built first and then moved in, so a failed allocation leaves this request
    // unchanged.
    if (this != &other) *this = TurbidDomainRequest(other);
    return *this;
}

TurbidDomainRequest& TurbidDomainRequest::operator=(TurbidDomainRequest&& other) noexcept {
    // Without this return, a self-move would go on to clear its own data.
    if (this == &other) return *this;
    data_ = std::move(other.data_);
    view_ = other.view_;
    refresh_views();
    other.data_ = Data{};
    other.refresh_views();
    return *this;
}

std::uint64_t TurbidDomainRequest::fingerprint() const {
    std::uint64_t h = kTurbidHashBasis;
    for (const TurbidComponent& c : data_.components) h = feed_component(h, c);
    h = feed_all(h, data_.overlap_offsets);
    h = feed_all(h, data_.overlap_medium_ids);
    h = feed_all(h, data_.vertices);
    h = feed_all(h, data_.triangles);
    // An absent table is an empty vector here and adds nothing to the hash.
    for (const std::vector<std::uint64_t>& table : data_.offset_tables) h = feed_all(h, table);
    return h;
}

// Has to run after anything that may reallocate or replace a vector. The 3 makes the view count
// triples, so 12 floats are seen as 4 vertices.
void TurbidDomainRequest::refresh_views() {
    view_.view.components = buffer_of(data_.components);
    view_.view.overlap_offsets = buffer_of(data_.overlap_offsets);
    view_.view.overlap_medium_ids = buffer_of(data_.overlap_medium_ids);
    view_.vertices = buffer_of(data_.vertices, 3);
    view_.triangles = buffer_of(data_.triangles, 3);
    for (std::size_t t = 0; t < kTurbidBoundaryOffsetTableCount; ++t) {
        view_.offset_tables[t] = buffer_of(data_.offset_tables[t]);
    }
}

}  // namespace orvik::turbid
