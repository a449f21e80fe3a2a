/*
 * Decides whether a state token is well formed and whether it still matches what a caller holds.
 * The revision checks walk tables that pair a value with its name, so the first bad entry in table
 * order supplies the message. Comparing with a domain validates the token first, while the
 * equality check goes straight to the field comparison and reports any difference with the one
 * stale-token error.
 */
#include "turbid/state_token.h"

#include "turbid/contract_checks.h"
#include "turbid/workflow_words.h"

#include <stdexcept>
#include <string>

namespace orvik::turbid {

std::string_view TurbidStateToken::validate() const {
    if (state_id == 0) refuse("state token id must be non-zero");
    if (domain_id == 0) refuse("state token domain id must be non-zero");
    // Looked up before the revisions, so a reserved stage byte is reported ahead of a zero
    // revision.
    const std::string_view stage_name = turbid_workflow_stage_name(stage);
    for (const TurbidTokenRevision& r : kTurbidTokenRevisions) {
        if (this->*r.member == 0) refuse(std::string(r.name) + " must be non-zero");
    }
    if (stage == static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology) && scientific_fingerprint == 0) {
        refuse("static-physiology state token scientific fingerprint is zero");
    }
    return stage_name;
}

void TurbidStateToken::require_equal(const TurbidStateToken& given) const {
    if (!(*this == given)) throw_stale_turbid_state_token();
}

void TurbidStateToken::require_domain_revisions(const TurbidDomainRevisions& revisions) const {
    validate();
    struct Compared {
        std::uint64_t expected, carried;
        const char* name;
    };
    // The workflow, sampling and state revisions take no part here; a state view checks the
    // sampling revision against its pool.
    const Compared compared[] = {
        {revisions.domain, domain_revision, "domain revision"},
        {revisions.geometry, geometry_revision, "geometry revision"},
        {revisions.transport, transport_revision, "transport revision"},
        {revisions.property, property_revision, "property revision"},
        {revisions.illumination, illumination_revision, "illumination revision"},
        {revisions.microclimate, microclimate_revision, "microclimate revision"},
    };
    for (const Compared& c : compared) {
        if (c.carried != c.expected) refuse(std::string(c.name) + " mismatch");
    }
}

void throw_stale_turbid_state_token() {
    throw std::invalid_argument(
        "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

}  // namespace orvik::turbid
