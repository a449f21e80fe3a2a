// What the Turbid calls raise for a token of another scene, domain, state or
// revision.
#pragma once

#include <string>

namespace orvik::test {

inline const std::string kStaleDomainHandle =
    "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";
inline const std::string kStaleStateToken =
    "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.";
// As outcome reports them.
inline const std::string kStaleDomainOutcome = "invalid: " + kStaleDomainHandle;
inline const std::string kStaleStateOutcome = "invalid: " + kStaleStateToken;
inline const std::string kStaleFieldOutcome =
    "invalid: Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.";

}  // namespace orvik::test
