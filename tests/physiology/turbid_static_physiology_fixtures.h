// Owners of the Turbid static physiology tests and a valid request for a
// domain's owners.
#pragma once

#include "physiology/turbid_static_physiology_request.h"

#include <cstddef>
#include <vector>

namespace orvik::test {

// A lit C3 leaf of the Farquhar formulation at 300 K (sunlit) and 295 K.
inline turbid::StaticPhysiologyOwnerParameters farquhar_static_owner() {
    turbid::StaticPhysiologyOwnerParameters o;
    o.vcmax25 = 60.0f;
    o.jmax25 = 120.0f;
    o.rd25 = 1.0f;
    o.ball_berry_slope = 9.0f;
    o.ball_berry_intercept = 0.01f;
    o.quantum_yield = 0.02f;
    o.active = 1;
    o.fluorescent = 1;
    o.temperature_sunlit = 300.0f;
    o.temperature_shaded = 295.0f;
    o.formulation = 1;
    return o;
}

// The same leaf in the Scope formulation.
inline turbid::StaticPhysiologyOwnerParameters scope_static_owner() {
    turbid::StaticPhysiologyOwnerParameters o = farquhar_static_owner();
    o.jmax25 = 0.0f;
    o.formulation = 0;
    return o;
}

// The owners in 400 ppm CO2, 60 % humidity, 101325 Pa, 209 per mille O2
// and 1500 Pa vapour pressure; 50 iterations to 1e-4, fingerprinted.
inline turbid::StaticPhysiologyRequest static_physiology_request(
    const turbid::TurbidStateToken& radiation, const std::vector<turbid::StaticPhysiologyOwnerParameters>& owners) {
    turbid::StaticPhysiologyRequest q;
    q.workflow_revision = 2;
    q.radiation_token = radiation;
    q.max_iterations = 50;
    q.tolerance = 1e-4f;
    q.owners = owners;
    const std::size_t n = owners.size();
    q.co2.assign(n, 400.0f);
    q.relative_humidity.assign(n, 0.6f);
    q.pressure.assign(n, 101325.0f);
    q.oxygen.assign(n, 209.0f);
    q.vapor_pressure.assign(n, 1500.0f);
    q.refresh_views();
    q.environment_fingerprint = turbid::static_physiology_environment_fingerprint(q);
    return q;
}

}  // namespace orvik::test
