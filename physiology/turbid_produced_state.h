// Checks shared by the Turbid process runs on the states they read and
// publish.
#pragma once

#include "turbid/domain_registry.h"
#include "turbid/state_store.h"
#include "turbid/state_token.h"

namespace orvik::turbid {

// The stored state the source token names, checked against its
// domain. The stale-token error also when that state belongs to another
// domain than the one the process runs on: its values would otherwise be
// published as this domain's state.
const TurbidState& resolve_process_source(const TurbidStateStore& store, const TurbidStateToken& token,
                                          const TurbidDomain& domain, const TurbidDomainRegistry& domains);

// The produced static-physiology state as the backend staged it: the token
// valid and stored as given (the stale-token error otherwise), then stage
// static_physiology, a fingerprint, one formulation byte of 0 or 1 per
// component and ids matching its domain, else std::invalid_argument
// "StaticPhysiology native scientific identity mismatch".
void check_produced_static_physiology_state(const TurbidStateStore& staged, const TurbidStateToken& token,
                                            const TurbidDomainRegistry& domains);

}  // namespace orvik::turbid
