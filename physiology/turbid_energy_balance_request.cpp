/*
 * Copies and validates the energy-balance request for turbid domains, and derives from its owners
 * the longwave tables for media and instances. The request holds an owner vector and a view that
 * may look at that vector or at outside storage, and copying keeps this distinction. Validation
 * and table building read owners through the view, so both also work for outside storage. The
 * table builder tests ids against its table sizes but takes emissivities and air temperature as
 * they stand, so validate() should come first.
 */
#include "physiology/turbid_energy_balance_request.h"

#include "core/energy_balance_arguments.h"
#include "physiology/turbid_radiation_medium_optics.h"
#include "turbid/contract_checks.h"
#include "turbid/workflow_words.h"

#include <cmath>
#include <limits>

namespace orvik::turbid {

namespace {

// Finite and in [low, high]; a NaN fails every comparison, an infinity the
// finiteness.
bool in_closed(float v, float low, float high = std::numeric_limits<float>::max()) {
    return std::isfinite(v) && v >= low && v <= high;
}

// Zero is excluded and `high` included: with a limit of 1, an emissivity of 1 passes and 0 does
// not.
bool positive(float v, float high = std::numeric_limits<float>::max()) {
    return std::isfinite(v) && v > 0.0f && v <= high;
}

// An owner with active 0 is held to the same ranges as an active one, so its fields need valid
// values too.
bool valid_owner(const TurbidEnergyBalanceOwnerParameters& o) {
    return o.active <= 1 && positive(o.emissivity, 1.0f) && in_closed(o.sidedness, 1.0f, 2.0f) &&
           positive(o.leaf_width) && positive(o.stomata_sides) && in_closed(o.sensible_derivative, 0.0f) &&
           in_closed(o.latent_coefficient, 0.0f) && in_closed(o.ground_heat, 0.0f) &&
           in_closed(o.ground_heat_fraction, 0.0f, 1.0f);
}

}  // namespace

// Members are default-initialised and then assigned, which keeps the handling of the owner view in
// one place.
TurbidEnergyBalanceRequest::TurbidEnergyBalanceRequest(const TurbidEnergyBalanceRequest& other) { *this = other; }

// Copies field by field, and the copy constructor relies on it, so a field added to the request
// must be added here or copies will lose it.
TurbidEnergyBalanceRequest& TurbidEnergyBalanceRequest::operator=(const TurbidEnergyBalanceRequest& other) {
    if (this == &other) return *this;
    // The view counts as the source's own when both pointer and count match its vector, or when
    // both are empty. Any other view is copied unchanged and keeps referring to the storage the
    // source refers to.
    const bool own_view = other.owner_view.data == (other.owners.empty() ? nullptr : other.owners.data()) &&
                          other.owner_view.count == other.owners.size();
    contract_revision = other.contract_revision;
    workflow_revision = other.workflow_revision;
    source_token = other.source_token;
    owner_view = other.owner_view;
    air_temperature = other.air_temperature;
    vapor_pressure = other.vapor_pressure;
    pressure = other.pressure;
    wind = other.wind;
    sky_lw_radiance = other.sky_lw_radiance;
    rays_per_sample = other.rays_per_sample;
    max_depth = other.max_depth;
    max_iterations = other.max_iterations;
    convergence_tolerance = other.convergence_tolerance;
    damping = other.damping;
    newton_max_iterations = other.newton_max_iterations;
    newton_tolerance = other.newton_tolerance;
    owners = other.owners;
    // Must follow the assignment of `owners`, which can move the vector's storage; until this call
    // the copied view still points into the source's vector.
    if (own_view) view_owners();
    return *this;
}

void TurbidEnergyBalanceRequest::validate(const TurbidDomainView& domain) const {
    if (contract_revision != kTurbidEnergyBalanceContractRevision) {
        refuse("unsupported Turbid energy-balance contract revision");
    }
    if (workflow_revision == 0) refuse("workflow revision must be non-zero");
    // The domain and the token check themselves before the stage and component count are read from
    // them.
    domain.validate();
    source_token.validate();
    const auto stage = static_cast<TurbidWorkflowStage>(source_token.stage);
    if (stage != TurbidWorkflowStage::radiation && stage != TurbidWorkflowStage::static_physiology) {
        refuse("TurbidEnergyBalance requires a radiation- or static-physiology-stage token");
    }
    if (owner_view.count != domain.components.count) refuse("TurbidEnergyBalance owners must match domain components");
    // Null is accepted for a domain without components; with a positive count the loop at the end
    // dereferences the pointer.
    if (owner_view.count != 0 && owner_view.data == nullptr) refuse("energy-balance owners buffer length mismatch");

    constexpr auto kMaxSignedCount = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    // The iteration budget is unsigned, so it is capped at 2147483647, the largest value that fits
    // a signed 32-bit count.
    if (rays_per_sample == 0 || max_depth == 0 || max_iterations == 0 || max_iterations > kMaxSignedCount) {
        refuse("TurbidEnergyBalance ray/depth/iteration budgets must be positive");
    }
    if (!positive(convergence_tolerance) || !positive(damping, 1.0f) || newton_max_iterations <= 0 ||
        !positive(newton_tolerance)) {
        refuse("invalid TurbidEnergyBalance convergence scalars");
    }
    const float climate[] = {air_temperature, vapor_pressure, pressure, wind, sky_lw_radiance};
    // Finiteness comes first because positive infinity would pass the comparisons that follow.
    // Those accept zero wind, vapour pressure and sky radiance, but not zero air temperature or
    // pressure.
    for (const float v : climate) {
        if (!std::isfinite(v)) refuse("TurbidEnergyBalance microclimate must be finite");
    }
    if (!(air_temperature > 0.0f) || !(vapor_pressure >= 0.0f) || !(pressure > 0.0f) || !(sky_lw_radiance >= 0.0f) ||
        !(wind >= 0.0f)) {
        refuse("TurbidEnergyBalance microclimate is outside its domain");
    }
    // Past these the longwave balance overflows single precision on a device
    // while the host's doubles return a result: the sky above the radiances
    // every run takes, air whose grey-body emission would lie above them.
    constexpr float kMaxAirTemperature = 2e6f;  // sigma T^4 stays below 1e20 W m^-2
    // Both limits are inclusive. At 2e6 K the fourth power is 1.6e25 and sigma T^4 about 9.1e17 W
    // m^-2.
    if (sky_lw_radiance > kMaxRadiance || air_temperature > kMaxAirTemperature) {
        refuse("TurbidEnergyBalance microclimate is outside its domain");
    }
    for (std::uint64_t k = 0; k < owner_view.count; ++k) {
        if (!valid_owner(owner_view.data[k])) refuse("invalid TurbidEnergyBalance owner parameters");
    }
}

// Media that no owner names keep reflectance 0, and unnamed instances keep emissivity 0.98. Owners
// are used whether active or not.
TurbidEnergyBalanceLongwaveTables make_turbid_energy_balance_longwave_tables(const TurbidEnergyBalanceRequest& request,
                                                                             std::uint64_t n_media,
                                                                             std::uint64_t n_instances) {
    constexpr double kInstanceGreyBody = 5.55696693062e-8;  // 0.98 sigma
    constexpr double kInversePi = 0.31830987334251404;
    constexpr float kInstanceEmissivity = 0.98f;
    const auto names = [](std::int32_t id, std::uint64_t count) {
        return id >= 0 && static_cast<std::uint64_t>(id) < count;
    };
    TurbidEnergyBalanceLongwaveTables out;
    out.medium_reflectance.assign(n_media, 0.0f);
    // Reflectance 0 cannot mark an unset medium, since an emissivity of 1 gives exactly that, so
    // claims are tracked separately.
    std::vector<bool> claimed(n_media, false);
    for (std::uint64_t k = 0; k < request.owner_view.count; ++k) {
        const TurbidEnergyBalanceOwnerParameters& o = request.owner_view.data[k];
        if (!names(o.transport_medium_id, n_media)) continue;
        float& reflectance = out.medium_reflectance[o.transport_medium_id];
        if (!claimed[o.transport_medium_id]) {
            reflectance = 1.0f - o.emissivity;
            // The first owner sets the medium and later ones must agree without tolerance: 0.95
            // twice passes, 0.95 and 0.96 are refused.
            claimed[o.transport_medium_id] = true;
        } else if (!(reflectance == 1.0f - o.emissivity)) {
            refuse(kConflictingTransportMediumOptics);
        }
    }
    // The power is formed in double and rounded to float once. Air at 300 K gives 8.1e9 x
    // 5.557e-8, about 450 W m^-2, and so a radiance near 143.3 W m^-2 sr^-1.
    const double air = request.air_temperature;
    out.instance_lw_radiance.assign(n_instances,
                                    static_cast<float>(air * air * air * air * kInstanceGreyBody * kInversePi));
    out.instance_emissivity.assign(n_instances, kInstanceEmissivity);
    for (std::uint64_t k = 0; k < request.owner_view.count; ++k) {
        const TurbidEnergyBalanceOwnerParameters& o = request.owner_view.data[k];
        // Several owners may name one instance; the last in view order wins, with no conflict test
        // as for media.
        if (names(o.transport_instance_id, n_instances))
            out.instance_emissivity[o.transport_instance_id] = o.emissivity;
    }
    return out;
}

}  // namespace orvik::turbid
