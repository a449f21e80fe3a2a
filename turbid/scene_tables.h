// The Turbid host tables of one scene: its domains, the states published on
// them with their StateField catalogue, and the fields built on those
// states. A change is staged on copies and made live by the backend's
// commit, which swaps whole tables in; nothing edits them in place.
#pragma once

#include "turbid/domain_registry.h"
#include "turbid/field_registry.h"
#include "turbid/state_field_catalog.h"
#include "turbid/state_store.h"

#include <memory>

namespace orvik::turbid {

struct TurbidSceneTables {
    TurbidDomainRegistry domains;
    TurbidStateStore states;
    std::unique_ptr<StateFieldCatalog> state_field_catalog = std::make_unique<StateFieldCatalog>();
    TurbidFieldRegistry fields;
};

}  // namespace orvik::turbid
