// What a domain commit installs beside the domains: the live states,
// their StateField catalogue and the fields as the staged domains leave
// them. Every backend's domain and state commits derive these the same way.
#pragma once

#include "turbid/scene_tables.h"

#include <cstdint>
#include <memory>

namespace orvik::turbid {

struct DerivedTurbidTables {
    TurbidStateStore states;
    std::unique_ptr<StateFieldCatalog> state_field_catalog;
    TurbidFieldRegistry fields;
};

// The live entries of a backend's buffer table whose id keep accepts, as a
// commit carries them over (sharing or copying what they hold).
template <class Table, class Keep>
Table carried_entries(const Table& live, const Keep& keep) {
    Table carried;
    for (const auto& [id, entry] : live) {
        if (keep(id)) carried.emplace(id, entry);
    }
    return carried;
}

// The live fields as the given domains and states leave them: a field over
// a changed state or domain is dropped.
TurbidFieldRegistry stage_turbid_fields(const TurbidFieldRegistry& live, const TurbidDomainRegistry& domains,
                                        const TurbidStateStore& states);

// The live store pruned against the staged domains, a catalogue rebuilt
// from it for the backend code, and the live fields pruned against both.
// The pruning's refusals propagate; live is not changed.
DerivedTurbidTables stage_derived_turbid_tables(const TurbidSceneTables& live, const TurbidDomainRegistry& staged,
                                                std::uint8_t native_backend);

}  // namespace orvik::turbid
