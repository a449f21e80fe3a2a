/*
 * Checks the static physiology request, keeps its views and computes its environment fingerprint.
 * refresh_views turns the owned vectors into pairs of pointer and count, and both validate and the
 * fingerprint read those pairs, so a changed vector counts only after a refresh. validate goes
 * from revisions, domain and token through table lengths to each owner's values, and recomputes
 * the fingerprint last, when the tables are known to be long enough. A caller thus fills the
 * vectors, refreshes, stores the fingerprint and then validates.
 */
#include "physiology/turbid_static_physiology_request.h"

#include "core/fnv1a.h"
#include "physiology/environment_fingerprint.h"
#include "physiology/request_checks.h"
#include "turbid/contract_checks.h"
#include "turbid/workflow_words.h"

#include <cmath>
#include <string>

namespace orvik::turbid {

namespace {

template <class T>
TurbidBuffer<T> view_of(const std::vector<T>& v) {
    return {v.empty() ? nullptr : v.data(), v.size()};
}

bool non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

// Tests the ranges shared by both formulations first, then the rules of each. With the other
// fields in range, vcmax25 60 and jmax25 100 pass as Farquhar, but Scope refuses them until jmax25
// is 0.
bool valid_owner(const StaticPhysiologyOwnerParameters& o) {
    const bool ranges = non_negative(o.vcmax25) && non_negative(o.jmax25) && non_negative(o.rd25) &&
                        non_negative(o.ball_berry_slope) && non_negative(o.ball_berry_intercept) &&
                        non_negative(o.quantum_yield) && o.quantum_yield <= 1.0f && o.active <= 1 &&
                        o.fluorescent <= 1 && physiology::plant_finite_positive(o.temperature_sunlit) &&
                        physiology::plant_finite_positive(o.temperature_shaded) && o.formulation <= 1;
    if (!ranges) return false;
    // Scope has no Jmax and needs its Ball-Berry pair even while inactive.
    if (o.formulation == 0 &&
        (o.jmax25 != 0.0f || !(o.vcmax25 > 0.0f) || !(o.ball_berry_slope > 0.0f) || !(o.ball_berry_intercept > 0.0f))) {
        return false;
    }
    if (o.formulation == 1 && !(o.jmax25 > 0.0f)) return false;
    // Matters for Farquhar only, as Scope has already needed a positive vcmax25 above: an inactive
    // Farquhar owner may have 0, an active one may not.
    return o.active == 0 || o.vcmax25 > 0.0f;
}

}  // namespace

StaticPhysiologyRequest& StaticPhysiologyRequest::operator=(const StaticPhysiologyRequest& other) {
    if (this == &other) return *this;
    contract_revision = other.contract_revision;
    workflow_revision = other.workflow_revision;
    radiation_token = other.radiation_token;
    environment_fingerprint = other.environment_fingerprint;
    max_iterations = other.max_iterations;
    tolerance = other.tolerance;
    owners = other.owners;
    co2 = other.co2;
    relative_humidity = other.relative_humidity;
    pressure = other.pressure;
    oxygen = other.oxygen;
    vapor_pressure = other.vapor_pressure;
    // The copied vectors have buffers of their own, so the views are rebuilt here and not copied
    // from other.
    refresh_views();
    return *this;
}

void StaticPhysiologyRequest::refresh_views() {
    owner_view = view_of(owners);
    co2_view = view_of(co2);
    relative_humidity_view = view_of(relative_humidity);
    pressure_view = view_of(pressure);
    oxygen_view = view_of(oxygen);
    vapor_pressure_view = view_of(vapor_pressure);
}

void StaticPhysiologyRequest::validate(const TurbidDomainView& domain) const {
    if (contract_revision != kStaticPhysiologyContractRevision) {
        refuse("unsupported Turbid static physiology contract revision");
    }
    if (workflow_revision == 0) refuse("workflow revision must be non-zero");
    domain.validate();
    // Comes before the token's own check, so a token of another stage is reported as such whatever
    // else is wrong with it.
    if (radiation_token.stage != static_cast<std::uint8_t>(TurbidWorkflowStage::radiation)) {
        refuse("StaticPhysiology requires a radiation-stage token");
    }
    radiation_token.validate();
    const std::uint64_t n = owner_view.count;
    if (n != domain.components.count) refuse("StaticPhysiology owners must match domain components");
    if (n != 0 && owner_view.data == nullptr) refuse("physiology owners buffer length mismatch");
    const std::pair<const TurbidBuffer<float>*, const char*> climate[] = {
        {&co2_view, "physiology co2"},
        {&relative_humidity_view, "physiology relative humidity"},
        {&pressure_view, "physiology pressure"},
        {&oxygen_view, "physiology oxygen"},
        {&vapor_pressure_view, "physiology vapor_pressure"}};
    for (const auto& [view, name] : climate) {
        // Each table is measured against the owner count; a null pointer is accepted only when
        // there are no owners.
        if (view->count != n || (n != 0 && view->data == nullptr))
            refuse(std::string(name) + " buffer length mismatch");
    }
    if (max_iterations == 0) refuse("StaticPhysiology max_iterations must be positive");
    if (!physiology::plant_finite_positive(tolerance)) refuse("StaticPhysiology tolerance must be finite and positive");
    for (std::uint64_t k = 0; k < n; ++k) {
        const StaticPhysiologyOwnerParameters& o = owner_view.data[k];
        if (!valid_owner(o)) refuse("invalid StaticPhysiology owner parameters");
        const float rh = relative_humidity_view.data[k];
        // Relative humidity is a fraction: 0.65 passes, 65 is refused.
        if (!physiology::plant_co2(co2_view.data[k]) || !(std::isfinite(rh) && rh >= 0.0f && rh <= 1.0f) ||
            !physiology::plant_finite_positive(pressure_view.data[k]) ||
            !physiology::plant_finite_positive(oxygen_view.data[k]) ||
            !physiology::plant_finite_positive(vapor_pressure_view.data[k])) {
            refuse("invalid StaticPhysiology scalar input");
        }
        // Sits inside the loop because one Scope owner is enough to impose the limit: 100
        // iterations pass and 101 do not, while a request of Farquhar owners alone may ask for
        // 500.
        if (o.formulation == 0 && max_iterations > kStaticPhysiologyScopeIterationLimit) {
            refuse("StaticPhysiology Scope max_iterations exceeds 100");
        }
    }
    // Catches a climate value changed after the fingerprint was stored. Zero, the default, stands
    // for a fingerprint that was never set and is refused without computing one.
    if (environment_fingerprint == 0 || environment_fingerprint != static_physiology_environment_fingerprint(*this)) {
        refuse("StaticPhysiology scientific environment fingerprint mismatch");
    }
}

// Covers the climate, the formulation and the active flag, so a new vcmax25, leaf temperature or
// tolerance leaves the value as it was. The climate views must hold at least as many entries as
// there are owners, which validate makes sure of before it calls this.
std::uint64_t static_physiology_environment_fingerprint(const StaticPhysiologyRequest& request) {
    std::uint64_t h = physiology::begin_environment_fingerprint();
    h = fnv1a64_feed(h, request.owner_view.count, 8);
    for (std::uint64_t k = 0; k < request.owner_view.count; ++k) {
        h = fnv1a64_feed(h, request.owner_view.data[k].formulation, 1);
        h = fnv1a64_feed(h, request.owner_view.data[k].active, 1);
        // The order of this list is part of the value: swapping two tables would make fingerprints
        // stored by callers mismatch.
        for (const TurbidBuffer<float>* v : {&request.co2_view, &request.relative_humidity_view, &request.pressure_view,
                                             &request.oxygen_view, &request.vapor_pressure_view}) {
            h = fnv1a64_feed_float(h, v->data[k]);
        }
    }
    return physiology::finish_environment_fingerprint(h);
}

}  // namespace orvik::turbid
