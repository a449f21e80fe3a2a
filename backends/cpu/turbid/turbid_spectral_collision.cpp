/*
 * Resolves which resident field holds the emission of each owner key, then reads single radiance
 * values out of it. The constructor of TurbidResidentSources does the searching through relation
 * parts, domains and field owners; a collision then costs an index into sources_ and one array
 * read. A caller passes the result of find straight to resolve_turbid_spectral_collision, which
 * turns null into an exception. The stored field pointers borrow from the scene tables, so the
 * tables must outlive the sources and keep their fields in place.
 */
#include "backends/cpu/turbid/turbid_spectral_collision.h"

#include "turbid/field_lookup.h"

#include <cmath>
#include <stdexcept>

namespace orvik::embree {

namespace {

const turbid::TurbidRelationPart* owner_part(const turbid::TurbidSceneRelations& relations, std::int32_t key) {
    // Several parts may share an instance id; the first in table order wins, and both callers
    // depend on getting the same one.
    for (const turbid::TurbidRelationPart& part : relations.parts) {
        if (part.backend_instance_id == key) return &part;
    }
    return nullptr;
}

// Gives one of three outcomes: a null field for no source, a field with an error text, or a field
// with the index of its owner.
TurbidOwnerSource owner_source(const turbid::TurbidSceneTables& tables, std::int32_t key, std::uint8_t kind) {
    TurbidOwnerSource source;
    source.field = find_resident_turbid_field(tables, key, kind);
    if (source.field == nullptr) return source;
    const turbid::TurbidSceneRelations& relations = tables.domains.relations();
    const turbid::TurbidRelationPart* part = owner_part(relations, key);
    const turbid::TurbidRelationOwner* owner = nullptr;
    for (const turbid::TurbidRelationOwner& r : relations.owners) {
        // part cannot be null here: find_resident_turbid_field has already found the same part for
        // this key, or the function would have returned above.
        if (r.owner_id == part->owner_id) {
            owner = &r;
            break;
        }
    }
    if (owner == nullptr) {
        source.error = "Turbid spectral collision has no authoritative transport part";
        return source;
    }
    const auto& owners = source.field->owners;
    for (std::uint32_t i = 0; i < owners.size(); ++i) {
        // Relations and fields number their owners separately, so the match is on the instance,
        // model and medium ids together, and the index kept is the one within the field.
        if (owners[i].instance_id == owner->instance_id && owners[i].model_id == owner->model_id &&
            owners[i].medium_id == owner->medium_id) {
            source.owner = i;
            return source;
        }
    }
    source.error = "Turbid spectral collision owner has no resident field owner";
    return source;
}

}  // namespace

const turbid::TurbidField* find_resident_turbid_field(const turbid::TurbidSceneTables& tables, std::int32_t owner_key,
                                                      std::uint8_t kind) {
    const turbid::TurbidRelationPart* part = owner_part(tables.domains.relations(), owner_key);
    if (part == nullptr) return nullptr;
    std::uint64_t domain_id = 0;
    for (const std::uint64_t id : tables.domains.domain_ids()) {
        if (tables.domains.find(id).request.view().domain_key == part->domain_key) {
            domain_id = id;
            break;
        }
    }
    const turbid::TurbidField* field = tables.fields.find_for_domain(domain_id);
    return field != nullptr && field->spectral_source_kind == kind ? field : nullptr;
}

TurbidResidentSources::TurbidResidentSources(const turbid::TurbidSceneTables& tables, std::int32_t keys) {
    if (tables.fields.size() == 0) return;
    // A negative key count gives an empty table, and the loop below then does not run.
    sources_.resize(2 * static_cast<std::size_t>(std::max(keys, 0)));
    for (std::int32_t key = 0; key < keys; ++key) {
        sources_[2 * key] = owner_source(tables, key, kTurbidThermalSource);
        sources_[2 * key + 1] = owner_source(tables, key, kTurbidSifSource);
    }
}

const TurbidOwnerSource* TurbidResidentSources::find(std::int32_t key, std::uint8_t kind) const {
    if (key < 0 || 2 * static_cast<std::size_t>(key) >= sources_.size()) return nullptr;
    // Each key has two neighbouring slots, thermal then fluorescence: key 3 with kind 2 reads slot
    // 2 * 3 + 1 = 7. The kind must therefore be one of the two constants.
    const TurbidOwnerSource& source = sources_[2 * static_cast<std::size_t>(key) + (kind - 1)];
    return source.field != nullptr ? &source : nullptr;
}

float resolve_turbid_spectral_collision(const TurbidOwnerSource* source, const float point[3], const float normal[3],
                                        std::int32_t band, bool flipped) {
    // The null test must come first, since the band test reads through source. A band outside the
    // wavelengths is reported ahead of the source's own error.
    if (source == nullptr || band < 0 || static_cast<std::size_t>(band) >= source->field->wavelengths.size()) {
        throw std::invalid_argument("Turbid collision has no compatible resident spectral source");
    }
    if (source->error != nullptr) throw std::invalid_argument(source->error);
    const turbid::TurbidField& field = *source->field;
    const turbid::TurbidFieldSourceBin read = turbid::turbid_field_source_bin(field, source->owner, point, normal);
    // An unflipped leaf shows its front face.
    const std::vector<float>& values = flipped ? field.spectral_source_back : field.spectral_source_front;
    // Values are laid out by cell, then bin, then band. With 4 wavelengths, band 2 of bin 3 in
    // cell 0 is at 3 * 4 + 2 = 14.
    const std::size_t at =
        (static_cast<std::size_t>(read.cell) * turbid::kTurbidFieldBinCount + read.bin) * field.wavelengths.size() +
        band;
    // The size test also covers a side whose array is empty, and it must precede the read of the
    // value.
    if (at >= values.size() || !std::isfinite(values[at])) {
        throw std::runtime_error("Turbid resident spectral source is unavailable");
    }
    return values[at];
}

}  // namespace orvik::embree
