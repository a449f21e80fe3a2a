// The registry's side of the scene relations: installing a table,
// synthesizing one from the domains, and checking that both agree.
#include "turbid/domain_registry.h"

#include "core/fnv1a.h"
#include "turbid/contract_checks.h"
#include "turbid/identifiers.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

namespace orvik::turbid {

namespace {

// Hashed first into each synthesized id, so owner ids and part ids start from different input even
// when the numbers after the tag agree.
constexpr std::uint64_t kOwnerTag = 0x6F776E6572ull;  // "owner"
constexpr std::uint64_t kPartTag = 0x70617274ull;     // "part"

// Half-open ranges counted in whole vertices and triangles, so users multiply by 3 to index the
// flat arrays. Triangle indices inside a slice still count from the domain's first vertex, not
// from vertex_begin.
struct GeometryRange {
    std::uint64_t vertex_begin = 0, vertex_end = 0;
    std::uint64_t triangle_begin = 0, triangle_end = 0;
};

// A component's own slice of the domain geometry when per-owner offset
// tables are given, otherwise the whole geometry.
GeometryRange component_geometry(const TurbidDomainRequest& request, std::size_t component) {
    const TurbidDomainRequestView& view = request.view();
    const TurbidBuffer<std::uint64_t>& vertex_offsets = view.offset_tables[0];
    const TurbidBuffer<std::uint64_t>& triangle_offsets = view.offset_tables[1];
    const std::uint64_t rows = request.components().size() + 1;
    // Both tables need one entry more than there are components; if either differs, every
    // component gets the whole geometry. With two components and vertex offsets {0, 8, 20},
    // component 1 owns vertices 8 to 19.
    if (vertex_offsets.count == rows && triangle_offsets.count == rows) {
        return {vertex_offsets.data[component], vertex_offsets.data[component + 1], triangle_offsets.data[component],
                triangle_offsets.data[component + 1]};
    }
    return {0, request.vertices().size() / 3, 0, request.triangles().size() / 3};
}

// The id depends on the tag and the four values in this order and on nothing else, so synthesizing
// again from the same domains gives the same ids. A hash that lands on 0 or kMissingStableId
// throws rather than being altered.
std::uint64_t synthesized_id(std::uint64_t tag, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    std::uint64_t h = kTurbidHashBasis;
    for (const std::uint64_t v : {tag, a, b, c, d}) h = fnv1a64_feed(h, v);
    if (h == 0 || h == kMissingStableId)
        throw std::overflow_error("Synthesized Turbid relation identifier is reserved");
    return h;
}

// The registered domains in ascending key order: the order relations list
// their owners in.
std::vector<const TurbidDomain*> domains_by_key(const std::unordered_map<std::uint64_t, TurbidDomain>& registered) {
    // The map iterates in no fixed order; without the sort the layout of a synthesized table could
    // differ between equal registries. The pointers refer to the map's own elements, so they last
    // until a domain is erased.
    std::vector<const TurbidDomain*> domains;
    for (const auto& [key, domain] : registered) domains.push_back(&domain);
    std::sort(domains.begin(), domains.end(), [](const TurbidDomain* a, const TurbidDomain* b) {
        return a->request.view().domain_key < b->request.view().domain_key;
    });
    return domains;
}

}  // namespace

void TurbidDomainRegistry::install_relations(TurbidSceneRelations table) {
    // Everything that can throw works on the by-value table, and relations_ is assigned last, so a
    // refused table leaves the installed one as it was.
    table.validate();
    table.installed_fingerprint = table.fingerprint();
    // With revision 7 installed, equal content stays at 7, while new content that brings 3 becomes
    // 8 and new content that brings 12 becomes 12. When no owners are installed, the table keeps
    // the revision it came with.
    if (!relations_.owners.empty()) {
        table.relation_revision =
            table.installed_fingerprint == relations_.installed_fingerprint
                ? relations_.relation_revision
                : next_turbid_domain_revision(relations_.relation_revision, table.relation_revision);
    }
    relations_ = std::move(table);
}

void TurbidDomainRegistry::synthesize_relations() {
    if (!relations_.owners.empty() || domains_.empty()) return;
    const std::vector<const TurbidDomain*> domains = domains_by_key(domains_);

    TurbidSceneRelations table;
    // Starting at 1 keeps the synthesized revision nonzero even when every domain's geometry
    // revision is 0.
    std::uint64_t revision = 1;
    std::unordered_set<std::uint64_t> owner_ids, part_ids;
    std::set<std::pair<std::uint64_t, std::uint64_t>> overlaps;
    for (const TurbidDomain* domain : domains) {
        const TurbidDomainRequest& request = domain->request;
        const TurbidDomainRequestView& view = request.view();
        revision = std::max(revision, view.view.revisions.geometry);
        const std::vector<TurbidComponent>& components = request.components();
        for (std::size_t i = 0; i < components.size(); ++i) {
            const TurbidComponent& c = components[i];
            const std::uint64_t owner_id =
                synthesized_id(kOwnerTag, view.domain_key, c.instance_id, c.model_id, c.medium_id);
            const std::uint64_t part_id = synthesized_id(kPartTag, owner_id, c.geometry_id, 0, 0);
            // Besides chance hash collisions, this refuses two components of one domain that share
            // instance, model and medium ids, because both would hash to the same owner id.
            if (!owner_ids.insert(owner_id).second || !part_ids.insert(part_id).second) {
                refuse("Synthesized Turbid relation identity collision");
            }
            table.owners.push_back({owner_id, c.instance_id, c.model_id, c.medium_id, view.domain_key});

            const GeometryRange range = component_geometry(request, i);
            TurbidRelationPart part;
            // Both offsets are read before this component's arrays are appended, so they name the
            // first vertex and triangle it is about to occupy.
            part.vertex_offset = table.vertices.size() / 3;
            part.vertex_count = range.vertex_end - range.vertex_begin;
            part.triangle_offset = table.triangles.size() / 3;
            part.triangle_count = range.triangle_end - range.triangle_begin;
            table.vertices.insert(table.vertices.end(), request.vertices().begin() + 3 * range.vertex_begin,
                                  request.vertices().begin() + 3 * range.vertex_end);
            // Rebases each index from the domain's vertex numbering to the table's. If the slice
            // begins at vertex 8 and the table already holds 20 vertices, index 10 becomes 10 - 8
            // + 20 = 22.
            for (std::uint64_t k = 3 * range.triangle_begin; k < 3 * range.triangle_end; ++k) {
                table.triangles.push_back(
                    static_cast<std::uint32_t>(request.triangles()[k] - range.vertex_begin + part.vertex_offset));
            }
            part.part_id = part_id;
            part.owner_id = owner_id;
            part.medium_id = c.medium_id;
            part.alias_medium_id = c.alias_medium_id;
            part.domain_key = view.domain_key;
            // Equals the part's index in table.parts, because the part is pushed further down in
            // the same pass.
            part.backend_instance_id = static_cast<std::int32_t>(table.parts.size());
            part.bounds_min = c.bounds_min;
            part.bounds_max = c.bounds_max;
            // Reads the vertices and triangles back from the table, so it has to follow both
            // appends. The absolute value drops the sign that comes from winding, so a part wound
            // either way gets a positive volume.
            part.volume =
                std::abs(neumaier_signed_volume(table, part.vertex_offset, part.triangle_offset, part.triangle_count)) /
                6.0;
            if (!std::isfinite(part.volume) || !(part.volume > 0.0)) {
                refuse("Synthesized Turbid relation part is not a closed volume");
            }
            table.parts.push_back(part);

            const TurbidBuffer<std::uint64_t>& offsets = view.view.overlap_offsets;
            // Row i of the overlap table lists the media that component i overlaps. A domain whose
            // offsets do not have one row per component plus the end entry contributes no
            // overlaps.
            if (offsets.count == components.size() + 1) {
                for (std::uint64_t k = offsets.data[i]; k < offsets.data[i + 1]; ++k) {
                    // Ordering the two ids makes the relation symmetric: medium 5 listing 9 and
                    // medium 9 listing 5 both give (5, 9), which the set keeps once. The set also
                    // yields the pairs in ascending order.
                    const std::uint64_t other = view.view.overlap_medium_ids.data[k];
                    overlaps.emplace(std::min(c.medium_id, other), std::max(c.medium_id, other));
                }
            }
        }
    }
    for (const auto& [first, second] : overlaps) table.overlaps.push_back({first, second});
    // No owners are installed at this point, so install_relations keeps this revision instead of
    // advancing it.
    table.relation_revision = revision;
    install_relations(std::move(table));
}

// Matches in two stages: each component claims one owner by domain key and ids, then that owner's
// parts, laid end to end, must reproduce the component's vertices and triangles. Any mismatch is
// refused at once, and nothing is modified.
void TurbidDomainRegistry::check_relation_coverage() const {
    relations_.validate();
    std::uint64_t component_total = 0;
    for (const auto& [key, domain] : domains_) component_total += domain.request.components().size();
    if (component_total != relations_.owners.size()) refuse("Turbid domain/relation owner coverage mismatch");

    using OwnerKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
    // A multimap keeps owners with equal keys side by side, so a duplicate can be reported below
    // instead of being silently dropped.
    std::multimap<OwnerKey, std::size_t> owner_of;
    for (std::size_t o = 0; o < relations_.owners.size(); ++o) {
        const TurbidRelationOwner& owner = relations_.owners[o];
        owner_of.emplace(OwnerKey{owner.domain_key, owner.instance_id, owner.model_id, owner.medium_id}, o);
    }
    std::multimap<std::uint64_t, const TurbidRelationPart*> parts_of;  // by owner id
    for (const TurbidRelationPart& part : relations_.parts) parts_of.emplace(part.owner_id, &part);

    const std::vector<const TurbidDomain*> domains = domains_by_key(domains_);
    std::vector<bool> claimed(relations_.owners.size(), false);
    for (const TurbidDomain* domain : domains) {
        const TurbidDomainRequest& request = domain->request;
        const std::uint64_t key = request.view().domain_key;
        for (std::size_t i = 0; i < request.components().size(); ++i) {
            const TurbidComponent& c = request.components()[i];
            const auto [first, last] = owner_of.equal_range(OwnerKey{key, c.instance_id, c.model_id, c.medium_id});
            if (first == last) refuse("Missing Turbid domain/relation owner coverage");
            if (std::next(first) != last) refuse("Duplicate Turbid domain/relation owner coverage");
            // Two components with the same ids in one domain find the same owner; the second is
            // refused here, since an owner may serve one component.
            if (claimed[first->second]) refuse("Missing Turbid domain/relation owner coverage");
            claimed[first->second] = true;

            std::vector<const TurbidRelationPart*> parts;
            const auto [p0, p1] = parts_of.equal_range(relations_.owners[first->second].owner_id);
            for (auto p = p0; p != p1; ++p) parts.push_back(p->second);
            if (parts.empty()) refuse("Turbid relation owner has no authoritative part");
            // The parts are compared as consecutive pieces of the component, so their order
            // matters. Parts with equal vertex offsets keep their order in the table.
            std::stable_sort(parts.begin(), parts.end(), [](const TurbidRelationPart* a, const TurbidRelationPart* b) {
                return a->vertex_offset < b->vertex_offset;
            });

            const GeometryRange range = component_geometry(request, i);
            const std::uint64_t component_vertices = range.vertex_end - range.vertex_begin;
            const std::uint64_t component_triangles = range.triangle_end - range.triangle_begin;
            std::uint64_t vertices_done = 0, triangles_done = 0;
            for (const TurbidRelationPart* part : parts) {
                // Comparing against what remains avoids overflow in a sum and bounds the reads
                // below. With 12 component vertices and 8 done, a part of 5 is refused because 5 >
                // 4.
                if (part->vertex_count > component_vertices - vertices_done ||
                    part->triangle_count > component_triangles - triangles_done) {
                    refuse("Turbid domain/relation geometry range mismatch");
                }
                const float* mine = relations_.vertices.data() + 3 * part->vertex_offset;
                const float* theirs = request.vertices().data() + 3 * (range.vertex_begin + vertices_done);
                for (std::uint64_t k = 0; k < 3 * part->vertex_count; ++k) {
                    // Written as a negated equality so that a NaN on either side is refused too;
                    // 0.0 and -0.0 count as equal.
                    if (!(mine[k] == theirs[k])) refuse("Turbid domain/relation vertex mismatch");
                }
                const std::uint32_t* mine_t = relations_.triangles.data() + 3 * part->triangle_offset;
                const std::uint32_t* theirs_t =
                    request.triangles().data() + 3 * (range.triangle_begin + triangles_done);
                for (std::uint64_t k = 0; k < 3 * part->triangle_count; ++k) {
                    // Both sides become indices relative to the component's first vertex. For a
                    // part at table offset 20 with 8 vertices done, index 23 gives 11, which
                    // matches domain index 19 in a slice that begins at vertex 8.
                    if (mine_t[k] - part->vertex_offset + vertices_done != theirs_t[k] - range.vertex_begin) {
                        refuse("Turbid domain/relation triangle mismatch");
                    }
                }
                vertices_done += part->vertex_count;
                triangles_done += part->triangle_count;
            }
            // The test inside the loop stops parts from running over; this one refuses parts that
            // end before the component's geometry does.
            if (vertices_done != component_vertices || triangles_done != component_triangles) {
                refuse("Turbid domain/relation geometry range mismatch");
            }
        }
    }
    if (std::find(claimed.begin(), claimed.end(), false) != claimed.end()) {
        refuse("Turbid relation table contains an unowned resident");
    }
}

}  // namespace orvik::turbid
