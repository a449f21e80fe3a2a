/*
 * Checks the rules of a turbid energy-balance request against a domain, and the order in which
 * they are reported. The helpers build a valid request with two owner records; a table then
 * changes one copy per row and compares the text from outcome() with the expected one. Further
 * tests show that faults of the domain and of the state token come before the request's own stage
 * rule, and that a copied request views its own owners. The request holds owners twice, as a
 * vector and as a view of it, so code that resizes the vector must call view_owners() again.
 */
#include "physiology/turbid_energy_balance_request.h"

#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_fixtures.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace orvik::turbid;
using orvik::test::outcome;
using orvik::test::turbid_state_token;
using orvik::test::TurbidDomainFixture;

using orvik::test::kInf;
using orvik::test::kNaN;

TurbidEnergyBalanceOwnerParameters owner() {
    TurbidEnergyBalanceOwnerParameters o;
    o.transport_medium_id = 0;
    o.transport_instance_id = 1;
    o.active = 1;
    o.emissivity = 0.95f;
    // Both 1 and 2 are accepted, while 0.5 and 2.5 are rejected in the table below.
    o.sidedness = 2.0f;
    o.leaf_width = 0.05f;
    o.stomata_sides = 1.0f;
    o.sensible_derivative = 1.5f;
    o.latent_coefficient = 0.01f;
    o.ground_heat = 0.0f;
    // Zero is the low end in use here; 1 still passes and 1.01 does not.
    o.ground_heat_fraction = 0.0f;
    return o;
}

// A valid request for a domain of two components.
TurbidEnergyBalanceRequest energy_balance_request() {
    // The contract revision keeps its default, which the valid row shows to be accepted; 3 and 5
    // are refused.
    TurbidEnergyBalanceRequest q;
    q.workflow_revision = 1;
    q.source_token = turbid_state_token();
    q.air_temperature = 300.0f;
    q.vapor_pressure = 1500.0f;
    q.pressure = 101325.0f;
    q.wind = 1.0f;
    q.sky_lw_radiance = 100.0f;
    q.rays_per_sample = 8;
    q.max_depth = 4;
    q.max_iterations = 20;
    q.convergence_tolerance = 0.01f;
    q.damping = 0.5f;
    q.newton_max_iterations = 30;
    q.newton_tolerance = 1e-4f;
    q.owners = {owner(), owner()};
    // Must follow the filling of owners: it points owner_view at the vector's storage, and the
    // view's count is compared with the domain's components.
    q.view_owners();
    return q;
}

// These texts are shared by several rows and compared whole, so a change of wording in validate()
// has to be made here too.
const std::string kBudgets = "invalid: TurbidEnergyBalance ray/depth/iteration budgets must be positive";
const std::string kScalars = "invalid: invalid TurbidEnergyBalance convergence scalars";
const std::string kFinite = "invalid: TurbidEnergyBalance microclimate must be finite";
const std::string kOutside = "invalid: TurbidEnergyBalance microclimate is outside its domain";
const std::string kOwner = "invalid: invalid TurbidEnergyBalance owner parameters";
const std::string kStage = "invalid: TurbidEnergyBalance requires a radiation- or static-physiology-stage token";
const std::string kOwnerCount = "invalid: TurbidEnergyBalance owners must match domain components";

// Each case breaks (or stretches to its limit) one rule of a valid request
// against a two-component domain; where two rules break, the first in
// checking order must be the one reported.
TEST(TurbidEnergyBalanceRequest, ValidationReportsTheFirstBrokenRule) {
    struct Case {
        const char* what;
        std::function<void(TurbidEnergyBalanceRequest&)> change;
        std::string expected;
    };
    // The returned lambda holds k and f by value because it is stored in the table and runs after
    // edit_owner has returned. It edits a record in place, so the vector's storage does not move
    // and owner_view needs no refresh.
    const auto edit_owner = [](std::size_t k, std::function<void(TurbidEnergyBalanceOwnerParameters&)> f) {
        return [k, f](TurbidEnergyBalanceRequest& q) { f(q.owners[k]); };
    };
    // Pairs of rows close in on a limit from both sides: damping 1 passes and 1.0001 fails, and
    // air at 2e6 K passes while 1e30 K, though finite, fails. Rows that resize owners call
    // view_owners() again, since otherwise the view would keep the old count. The row with null
    // data keeps a count of 2, so it passes the component check and fails on the buffer length.
    const Case cases[] = {
        {"valid", [](auto&) {}, "ok"},
        {"contract 3 before a broken token and damping",
         [](auto& q) {
             // Three rules break at once here, and the contract revision is the one reported.
             q.contract_revision = 3;
             q.source_token.state_id = 0;
             q.damping = 0.0f;
         },
         "invalid: unsupported Turbid energy-balance contract revision"},
        {"contract 5", [](auto& q) { q.contract_revision = 5; },
         "invalid: unsupported Turbid energy-balance contract revision"},
        {"workflow revision 0", [](auto& q) { q.workflow_revision = 0; },
         "invalid: workflow revision must be non-zero"},
        {"generic token", [](auto& q) { q.source_token.stage = 0; }, kStage},
        {"energy-balance token", [](auto& q) { q.source_token.stage = 3; }, kStage},
        {"static-physiology token",
         [](auto& q) {
             // Stage 2 passes the stage rule, unlike 0 and 3 in the rows above.
             q.source_token.stage = 2;
             q.source_token.scientific_fingerprint = 99;
         },
         "ok"},
        {"one owner short", [](auto& q) { q.owners.pop_back(), q.view_owners(); }, kOwnerCount},
        {"one owner long, with a broken owner", [](auto& q) { q.owners.push_back({}), q.view_owners(); }, kOwnerCount},
        {"owners counted but not given", [](auto& q) { q.owner_view.data = nullptr; },
         "invalid: energy-balance owners buffer length mismatch"},
        {"no rays", [](auto& q) { q.rays_per_sample = 0; }, kBudgets},
        {"no depth", [](auto& q) { q.max_depth = 0; }, kBudgets},
        {"no iterations", [](auto& q) { q.max_iterations = 0; }, kBudgets},
        // The closure counts in 32-bit signed integers: 2^31 would wrap negative.
        {"2^31 iterations", [](auto& q) { q.max_iterations = 2147483648u; }, kBudgets},
        {"2^31 - 1 iterations", [](auto& q) { q.max_iterations = 2147483647u; }, "ok"},
        {"damping 1", [](auto& q) { q.damping = 1.0f; }, "ok"},
        {"damping 0", [](auto& q) { q.damping = 0.0f; }, kScalars},
        {"damping above 1", [](auto& q) { q.damping = 1.0001f; }, kScalars},
        {"NaN tolerance", [](auto& q) { q.convergence_tolerance = kNaN; }, kScalars},
        {"no Newton iterations", [](auto& q) { q.newton_max_iterations = 0; }, kScalars},
        {"infinite Newton tolerance", [](auto& q) { q.newton_tolerance = kInf; }, kScalars},
        {"NaN air temperature and zero pressure",
         [](auto& q) {
             // Finiteness is tested before the ranges: pressure 0 alone gives kOutside, but
             // together with a NaN temperature the result is kFinite.
             q.air_temperature = kNaN;
             q.pressure = 0.0f;
         },
         kFinite},
        {"infinite sky radiance", [](auto& q) { q.sky_lw_radiance = kInf; }, kFinite},
        {"pressure 0", [](auto& q) { q.pressure = 0.0f; }, kOutside},
        {"negative wind", [](auto& q) { q.wind = -0.1f; }, kOutside},
        {"air at 0 K", [](auto& q) { q.air_temperature = 0.0f; }, kOutside},
        {"air at 1e30 K", [](auto& q) { q.air_temperature = 1e30f; }, kOutside},
        {"air at 2e6 K", [](auto& q) { q.air_temperature = 2e6f; }, "ok"},
        {"sky longwave 1e30", [](auto& q) { q.sky_lw_radiance = 1e30f; }, kOutside},
        {"sky longwave 1e20", [](auto& q) { q.sky_lw_radiance = 1e20f; }, "ok"},
        {"dry calm air without sky", [](auto& q) { q.vapor_pressure = q.wind = q.sky_lw_radiance = 0.0f; }, "ok"},
        {"sidedness 1", edit_owner(0, [](auto& o) { o.sidedness = 1.0f; }), "ok"},
        {"sidedness 0.5", edit_owner(1, [](auto& o) { o.sidedness = 0.5f; }), kOwner},
        {"sidedness 2.5", edit_owner(0, [](auto& o) { o.sidedness = 2.5f; }), kOwner},
        {"emissivity 1", edit_owner(0, [](auto& o) { o.emissivity = 1.0f; }), "ok"},
        {"emissivity 0", edit_owner(0, [](auto& o) { o.emissivity = 0.0f; }), kOwner},
        {"ground heat fraction 1 and zero fluxes",
         edit_owner(1,
                    [](auto& o) {
                        o.ground_heat_fraction = 1.0f;
                        // Zero is a valid lower end for the derivative and the coefficient; the
                        // next rows show that -1e-6 is too low for the latter.
                        o.ground_heat = o.sensible_derivative = o.latent_coefficient = 0.0f;
                    }),
         "ok"},
        {"ground heat fraction above 1", edit_owner(1, [](auto& o) { o.ground_heat_fraction = 1.01f; }), kOwner},
        {"negative latent coefficient", edit_owner(1, [](auto& o) { o.latent_coefficient = -1e-6f; }), kOwner},
        {"zero leaf width", edit_owner(0, [](auto& o) { o.leaf_width = 0.0f; }), kOwner},
        {"infinite ground heat", edit_owner(0, [](auto& o) { o.ground_heat = kInf; }), kOwner},
        {"NaN stomata sides", edit_owner(1, [](auto& o) { o.stomata_sides = kNaN; }), kOwner},
        {"active 2 in the record", edit_owner(1, [](auto& o) { o.active = 2; }), kOwner},
        {"inactive owner off the transport tables",
         edit_owner(1,
                    [](auto& o) {
                        // An inactive record may carry ids of -1, but its active field must still
                        // be 0 or 1, as the row with 2 shows.
                        o.active = 0;
                        o.transport_medium_id = o.transport_instance_id = -1;
                    }),
         "ok"},
    };
    // Two components match the two owners of the base request. The domain is const and shared,
    // while q is built again for each row because the changes write to it.
    const TurbidDomainFixture domain(2);
    for (const Case& c : cases) {
        TurbidEnergyBalanceRequest q = energy_balance_request();
        c.change(q);
        EXPECT_EQ(outcome([&] { q.validate(domain.view()); }), c.expected) << c.what;
    }
}

// The domain and the token bring their own checks, in that order, after
// the request's revisions.
TEST(TurbidEnergyBalanceRequest, DomainAndTokenChecksComeBeforeTheStage) {
    TurbidDomainFixture broken(2);
    broken.revisions.geometry = 0;
    // The expected text is taken from the domain's own validate(), so this test depends on the
    // order of checks and not on the wording.
    const std::string domain_error = outcome([&] { broken.view().validate(); });
    // Without this stop, a domain that passed would turn the comparison below into a check for
    // "ok".
    ASSERT_NE(domain_error, "ok");
    TurbidEnergyBalanceRequest q = energy_balance_request();
    // The stage and the state id are both broken, so with the broken domain three faults compete
    // and the domain's must win.
    q.source_token.stage = 0;
    q.source_token.state_id = 0;
    EXPECT_EQ(outcome([&] { q.validate(broken.view()); }), domain_error);

    // The token is validated alone to learn its error text; the request is then checked against a
    // good domain, where that text must appear instead of the stage message.
    TurbidStateToken token = q.source_token;
    const std::string token_error = outcome([&] { token.validate(); });
    ASSERT_NE(token_error, "ok");
    // The temporary fixture lives until the end of the full expression, so its view remains usable
    // during validate().
    EXPECT_EQ(outcome([&] { q.validate(TurbidDomainFixture(2).view()); }), token_error);
}

TEST(TurbidEnergyBalanceRequest, CopiesViewTheirOwnOwners) {
    const TurbidDomainFixture domain(2);
    // Declared outside the block so that it outlives the original. If the copy still viewed the
    // original's vector, the checks after the block would read freed storage.
    TurbidEnergyBalanceRequest copy;
    {
        const TurbidEnergyBalanceRequest original = energy_balance_request();
        // This exercises copy assignment; the copy constructor is used further down.
        copy = original;
        EXPECT_NE(copy.owner_view.data, original.owner_view.data);
    }
    // The view must point at the copy's own vector, and validation must succeed with the original
    // gone.
    EXPECT_EQ(copy.owner_view.data, copy.owners.data());
    EXPECT_EQ(outcome([&] { copy.validate(domain.view()); }), "ok");

    // A view the original did not point at its owners is copied as it is.
    TurbidEnergyBalanceRequest unviewed = energy_balance_request();
    // Only the pointer is cleared: owners still has two records and the count stays 2. The copy
    // must keep the null and not point itself at its vector, or it would hide the missing buffer
    // that validate() reports.
    unviewed.owner_view.data = nullptr;
    const TurbidEnergyBalanceRequest copied(unviewed);
    EXPECT_EQ(copied.owner_view.data, nullptr);
    EXPECT_EQ(copied.owner_view.count, 2u);
}

}  // namespace
