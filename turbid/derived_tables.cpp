/*
 * Derives the tables on copies, so the live ones stay as they are if a step throws. States are
 * pruned first, because the catalogue and the fields are both built against the pruned store.
 */
#include "turbid/derived_tables.h"

namespace orvik::turbid {

TurbidFieldRegistry stage_turbid_fields(const TurbidFieldRegistry& live, const TurbidDomainRegistry& domains,
                                        const TurbidStateStore& states) {
    TurbidFieldRegistry staged = live;
    staged.prune_stale(domains, states);
    return staged;
}

DerivedTurbidTables stage_derived_turbid_tables(const TurbidSceneTables& live, const TurbidDomainRegistry& staged,
                                                std::uint8_t native_backend) {
    DerivedTurbidTables derived{live.states, nullptr, {}};
    // Must come before the catalogue, which would otherwise list states pruned here.
    derived.states.prune_stale(staged);
    derived.state_field_catalog = derived.states.build_state_field_catalog(native_backend);
    derived.fields = stage_turbid_fields(live.fields, staged, derived.states);
    return derived;
}

}  // namespace orvik::turbid
