// The token through which every Turbid result chains to the next: which
// state of which domain, at which stage and revisions. A token that no
// longer matches what it names is stale and refused.
#pragma once

#include "turbid/domain_view.h"

#include <cstdint>
#include <string_view>

namespace orvik::turbid {

struct TurbidStateToken {
    std::uint64_t state_id = 0;
    std::uint64_t domain_id = 0;
    std::uint8_t stage = 0;  // TurbidWorkflowStage
    std::uint64_t workflow_revision = 1;
    std::uint64_t domain_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint64_t scientific_fingerprint = 0;  // 0: none, refused for static physiology

    // Returns the stage name of a valid token; throws std::invalid_argument
    // at the first zero id or revision, a reserved stage, or a
    // static-physiology token without a fingerprint.
    std::string_view validate() const;
    // Throws the stale-token error unless all thirteen fields equal given's.
    void require_equal(const TurbidStateToken& given) const;

    friend bool operator==(const TurbidStateToken&, const TurbidStateToken&) = default;
    // Validates, then throws "<name> mismatch" at the first of the domain's
    // six revisions this token does not carry.
    void require_domain_revisions(const TurbidDomainRevisions& revisions) const;
};
static_assert(sizeof(TurbidStateToken) == 104);

// The revisions of a token in the order they are checked, with their names.
struct TurbidTokenRevision {
    std::uint64_t TurbidStateToken::* member;
    const char* name;
};
inline constexpr TurbidTokenRevision kTurbidTokenRevisions[] = {
    {&TurbidStateToken::workflow_revision, "workflow revision"},
    {&TurbidStateToken::domain_revision, "domain revision"},
    {&TurbidStateToken::geometry_revision, "geometry revision"},
    {&TurbidStateToken::transport_revision, "transport revision"},
    {&TurbidStateToken::property_revision, "property revision"},
    {&TurbidStateToken::illumination_revision, "illumination revision"},
    {&TurbidStateToken::microclimate_revision, "microclimate revision"},
    {&TurbidStateToken::sampling_revision, "sampling revision"},
    {&TurbidStateToken::state_revision, "state revision"},
};

// Throws std::invalid_argument "Stale TurbidState token belongs to another
// scene/domain or revision. No fallback was performed.".
[[noreturn]] void throw_stale_turbid_state_token();

}  // namespace orvik::turbid
