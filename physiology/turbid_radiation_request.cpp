/*
 * Copies, moves and checks the radiation request of a Turbid domain. The request holds its tables
 * as owned vectors and again as raw pointers with counts; both assignments bring the vectors over
 * first and then call refresh_views, so the target points at its own buffers. validate looks at
 * the pointers and counts alone, so whoever fills the vectors has to refresh before validating. It
 * goes from revisions and the domain through table shapes to single values, because the later
 * reads rely on the earlier checks.
 */
#include "physiology/turbid_radiation_request.h"

#include "core/checked_size.h"
#include "core/energy_balance_arguments.h"
#include "turbid/contract_checks.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace orvik::turbid {

namespace {

// data() of an empty vector may return any pointer, so it is mapped to null here; validate can
// then take a null view as a missing table.
template <class T>
const T* data_or_null(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}

bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

// As the transports take irradiances and radiances: none above kMaxRadiance.
bool radiance_in_range(float v) { return finite_non_negative(v) && v <= kMaxRadiance; }

}  // namespace

// A field added to the request has to be added here and in the move assignment, or it keeps the
// target's old value. Copying the view pointers instead of rebuilding them would leave this object
// reading the buffers of other.
TurbidRadiationRequest& TurbidRadiationRequest::operator=(const TurbidRadiationRequest& other) {
    if (this == &other) return *this;
    contract_revision = other.contract_revision;
    workflow_revision = other.workflow_revision;
    for (int i = 0; i < 3; ++i) sun_direction[i] = other.sun_direction[i];
    rays_per_sample = other.rays_per_sample;
    max_depth = other.max_depth;
    seed = other.seed;
    owned_wavelengths = other.owned_wavelengths;
    owned_band_widths = other.owned_band_widths;
    owned_direct_irradiance = other.owned_direct_irradiance;
    owned_sky_radiance = other.owned_sky_radiance;
    owned_owners = other.owned_owners;
    owned_reflectance = other.owned_reflectance;
    owned_back_reflectance = other.owned_back_reflectance;
    owned_transmittance = other.owned_transmittance;
    owned_absorption_driver_fraction = other.owned_absorption_driver_fraction;
    refresh_views();
    return *this;
}

TurbidRadiationRequest& TurbidRadiationRequest::operator=(TurbidRadiationRequest&& other) noexcept {
    // A self-move would move each vector onto itself, which leaves its contents unspecified.
    if (this == &other) return *this;
    contract_revision = other.contract_revision;
    workflow_revision = other.workflow_revision;
    for (int i = 0; i < 3; ++i) sun_direction[i] = other.sun_direction[i];
    rays_per_sample = other.rays_per_sample;
    max_depth = other.max_depth;
    seed = other.seed;
    owned_wavelengths = std::move(other.owned_wavelengths);
    owned_band_widths = std::move(other.owned_band_widths);
    owned_direct_irradiance = std::move(other.owned_direct_irradiance);
    owned_sky_radiance = std::move(other.owned_sky_radiance);
    owned_owners = std::move(other.owned_owners);
    owned_reflectance = std::move(other.owned_reflectance);
    owned_back_reflectance = std::move(other.owned_back_reflectance);
    owned_transmittance = std::move(other.owned_transmittance);
    owned_absorption_driver_fraction = std::move(other.owned_absorption_driver_fraction);
    refresh_views();
    // The source's pointers still name buffers that now belong to this object; rebuilding them
    // from what its vectors have left cuts that tie.
    other.refresh_views();
    return *this;
}

void TurbidRadiationRequest::refresh_views() {
    wavelengths = data_or_null(owned_wavelengths);
    band_widths = data_or_null(owned_band_widths);
    band_count = owned_wavelengths.size();
    direct_irradiance = data_or_null(owned_direct_irradiance);
    sky_radiance = data_or_null(owned_sky_radiance);
    owners = data_or_null(owned_owners);
    owner_count = owned_owners.size();
    reflectance = data_or_null(owned_reflectance);
    back_reflectance = data_or_null(owned_back_reflectance);
    transmittance = data_or_null(owned_transmittance);
    optics_count = owned_reflectance.size();
    absorption_driver_fraction = data_or_null(owned_absorption_driver_fraction);
    absorption_driver_count = owned_absorption_driver_fraction.size();
}

void TurbidRadiationRequest::validate(const TurbidDomainView& domain) const {
    if (contract_revision != kTurbidRadiationContractRevision) {
        refuse("unsupported Turbid radiation contract revision");
    }
    if (workflow_revision == 0) refuse("workflow revision must be non-zero");
    // Has to pass before domain.components is used below for the owner count and identities.
    domain.validate();
    if (band_count == 0) refuse("Turbid radiation bands cannot be empty");
    check_native_device_indexing(band_count, "Turbid radiation band");
    const std::pair<const float*, const char*> bands[] = {{wavelengths, "wavelengths"},
                                                          {band_widths, "band_widths"},
                                                          {direct_irradiance, "direct_irradiance"},
                                                          {sky_radiance, "sky_radiance"}};
    for (const auto& [view, name] : bands) {
        if (view == nullptr) refuse(std::string(name) + " buffer length mismatch");
    }
    if (owner_count != domain.components.count) refuse("Turbid radiation owners must match domain components");
    if (owner_count != 0 && owners == nullptr) refuse("radiation owners buffer length mismatch");
    // Three owners and four bands need 12 entries, for example, and of() then finds owner 2, band
    // 1 at 2 * 4 + 1 = 9.
    const std::uint64_t entries = checked_shape_size({owner_count, band_count}, "Turbid radiation optics");
    check_native_device_indexing(entries, "Turbid radiation optics");
    if (optics_count != entries || (entries != 0 && reflectance == nullptr)) {
        refuse("reflectance buffer length mismatch");
    }
    if (entries != 0 && back_reflectance == nullptr) refuse("back_reflectance buffer length mismatch");
    if (entries != 0 && transmittance == nullptr) refuse("transmittance buffer length mismatch");
    if (absorption_driver_count != entries || (entries != 0 && absorption_driver_fraction == nullptr)) {
        refuse("absorption_driver_fraction buffer length mismatch");
    }
    if (rays_per_sample == 0 || max_depth == 0) refuse("Turbid radiation ray and depth budgets must be positive");

    for (const float c : sun_direction) require_finite(c, "sun direction");
    // This is the squared length, so the tolerance of 1e-4 allows about half as much on the length
    // itself: 1.00004 gives about 1.00008 and passes, 1.0001 gives about 1.0002 and is refused.
    // Finite components that overflow the sum to infinity fail too.
    const float s =
        sun_direction[0] * sun_direction[0] + sun_direction[1] * sun_direction[1] + sun_direction[2] * sun_direction[2];
    if (!(s > 0.0f) || std::fabs(s - 1.0f) > 1e-4f) refuse("Turbid radiation sun direction must be normalized");

    // Minus infinity lets the first band take any finite wavelength. The comparison is strict, so
    // 450, 550, 550 is refused at the third band.
    float previous = -std::numeric_limits<float>::infinity();
    for (std::uint64_t b = 0; b < band_count; ++b) {
        const float w = wavelengths[b];
        const bool ok = std::isfinite(w) && w > previous && std::isfinite(band_widths[b]) && band_widths[b] > 0.0f &&
                        radiance_in_range(direct_irradiance[b]) && radiance_in_range(sky_radiance[b]);
        if (!ok) refuse("invalid Turbid radiation spectral input");
        previous = w;
    }

    // The margin over 1 absorbs float rounding in leaves that absorb almost nothing. Front and
    // back reflectance are each added to the same transmittance: with t = 0.4, r = 0.5 passes, but
    // rb = 0.7 gives 1.1 and is refused.
    constexpr float kOpticsBound = 1.000001f;
    for (std::uint64_t k = 0; k < owner_count; ++k) {
        const TurbidRadiationOwner& o = owners[k];
        const TurbidComponent& c = domain.components.data[k];
        // Owners are matched by position, so the right owners in another order are refused. The
        // two transport ids have no counterpart in the component and are only required not to be
        // negative.
        if (o.instance_id != c.instance_id || o.model_id != c.model_id || o.medium_id != c.medium_id ||
            o.transport_medium_id < 0 || o.transport_instance_id < 0) {
            refuse("Turbid radiation owner identity mismatch");
        }
        for (std::uint64_t b = 0; b < band_count; ++b) {
            const float r = of(reflectance, k, b);
            const float rb = of(back_reflectance, k, b);
            const float t = of(transmittance, k, b);
            if (!finite_non_negative(r) || !finite_non_negative(rb) || !finite_non_negative(t) ||
                !(t + r <= kOpticsBound) || !(t + rb <= kOpticsBound)) {
                refuse("invalid Turbid radiation owner optics");
            }
            const float f = of(absorption_driver_fraction, k, b);
            // No rounding margin here, unlike the optics sums: 1 passes and the next float above
            // it does not.
            if (!std::isfinite(f) || f < 0.0f || f > 1.0f) {
                refuse("absorption_driver_fraction must be finite and in [0, 1]");
            }
        }
    }
}

}  // namespace orvik::turbid
