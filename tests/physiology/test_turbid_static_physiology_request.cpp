/*
 * Checks the static physiology request: the fingerprint over its environment, and the rules that
 * validation applies to owners, scalars, iteration limits and that fingerprint. The tests start
 * from one valid request with a Farquhar and a Scope owner and change it. The fingerprint is
 * compared with a separate hash over bytes assembled here, so a change in the hashed layout shows
 * up as a failure. Since validation also compares the stored fingerprint, a test that changes a
 * hashed value must recompute it to reach any other verdict.
 */
#include "physiology/turbid_static_physiology_request.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_fixtures.h"
#include "tests/support/test_values.h"
#include "tests/support/fnv1a_reference.h"
#include "tests/physiology/turbid_static_physiology_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::outcome;
using orvik::test::TurbidDomainFixture;

using orvik::test::farquhar_static_owner;
using orvik::test::kNaN;
using orvik::test::scope_static_owner;

// The bytes the fingerprint hashes, written out by hand.
std::vector<unsigned char> fingerprint_bytes(const StaticPhysiologyRequest& q) {
    std::vector<unsigned char> bytes;
    const auto put = [&bytes](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), b, b + n);  // little-endian host
    };
    // The version and the owner count take 4 + 8 = 12 bytes, and each owner adds 2 + 5 * 4 = 22,
    // so two owners make 56 bytes. The widths and the order are part of the expected hash.
    const std::uint32_t version = 2;
    const std::uint64_t count = q.owners.size();
    put(&version, 4);
    put(&count, 8);
    for (std::size_t k = 0; k < q.owners.size(); ++k) {
        // Fields are appended one by one, not as a whole struct, which keeps padding and the other
        // owner parameters out of the hash. Temperatures, Vcmax and Jmax can therefore change
        // without altering the fingerprint.
        put(&q.owners[k].formulation, 1);
        put(&q.owners[k].active, 1);
        for (const float v : {q.co2[k], q.relative_humidity[k], q.pressure[k], q.oxygen[k], q.vapor_pressure[k]}) {
            put(&v, 4);
        }
    }
    return bytes;
}

using orvik::test::fnv1a;

// Owner 0 Farquhar, owner 1 Scope; the fingerprint of these values.
StaticPhysiologyRequest static_request() {
    StaticPhysiologyRequest q;
    q.workflow_revision = 2;
    q.radiation_token = orvik::test::turbid_state_token();
    q.max_iterations = 50;
    q.tolerance = 0.01f;
    q.owners = {farquhar_static_owner(), scope_static_owner()};
    q.co2 = {400.0f, 380.0f};
    q.relative_humidity = {0.6f, 0.5f};
    q.pressure = {101325.0f, 100000.0f};
    q.oxygen = {209.0f, 210.0f};
    q.vapor_pressure = {1500.0f, 1400.0f};
    // Must follow the assignments above, which give the vectors their size and storage, and comes
    // before the fingerprint so that the views are current by then.
    q.refresh_views();
    q.environment_fingerprint = static_physiology_environment_fingerprint(q);
    return q;
}

TEST(StaticPhysiologyFingerprint, HashesTheOwnersBytesInOrder) {
    StaticPhysiologyRequest q = static_request();
    EXPECT_EQ(q.environment_fingerprint, fnv1a(fingerprint_bytes(q)));
    const std::uint64_t before = q.environment_fingerprint;
    // Written in place, so the stored fingerprint keeps its old value and only a fresh call sees
    // the change.
    q.oxygen[1] = 211.0f;
    EXPECT_NE(static_physiology_environment_fingerprint(q), before);
    EXPECT_EQ(static_physiology_environment_fingerprint(q), fnv1a(fingerprint_bytes(q)));

    // The same owners listed the other way round are another environment.
    StaticPhysiologyRequest swapped = static_request();
    std::swap(swapped.owners[0], swapped.owners[1]);
    // The columns are swapped along with the owners, so each owner keeps its own environment and
    // nothing but the order differs.
    for (std::vector<float>* v :
         {&swapped.co2, &swapped.relative_humidity, &swapped.pressure, &swapped.oxygen, &swapped.vapor_pressure}) {
        std::swap((*v)[0], (*v)[1]);
    }
    swapped.refresh_views();
    EXPECT_NE(static_physiology_environment_fingerprint(swapped), before);
}

TEST(StaticPhysiologyRequest, RefusesTheFirstBrokenRule) {
    const TurbidDomainFixture domain(2);
    using Change = std::function<void(StaticPhysiologyRequest&)>;
    const struct {
        const char* name;
        Change change;
        bool refingerprint;  // recompute the fingerprint after the change
        std::string expected;
    } cases[] = {
        {"valid", [](StaticPhysiologyRequest&) {}, false, "ok"},
        {"contract", [](StaticPhysiologyRequest& q) { q.contract_revision = 3; }, false,
         "invalid: unsupported Turbid static physiology contract revision"},
        {"workflow 0", [](StaticPhysiologyRequest& q) { q.workflow_revision = 0; }, false,
         "invalid: workflow revision must be non-zero"},
        {"static-physiology token, owners broken too",
         [](StaticPhysiologyRequest& q) {
             // Breaks the token and the owner count together. The expected message is the one
             // about the token, which fixes that rule as the earlier of the two.
             q.radiation_token.stage = 2;
             q.radiation_token.scientific_fingerprint = 9;
             q.owners.pop_back();
             q.refresh_views();
         },
         false, "invalid: StaticPhysiology requires a radiation-stage token"},
        {"one owner fewer",
         [](StaticPhysiologyRequest& q) {
             q.owners.pop_back();
             q.refresh_views();
         },
         false, "invalid: StaticPhysiology owners must match domain components"},
        {"short oxygen",
         [](StaticPhysiologyRequest& q) {
             // Leaves two owners but one oxygen value. The length has to be refused before the
             // column is read per owner, or the read would go past its end.
             q.oxygen.pop_back();
             q.refresh_views();
         },
         false, "invalid: physiology oxygen buffer length mismatch"},
        {"no iterations", [](StaticPhysiologyRequest& q) { q.max_iterations = 0; }, false,
         "invalid: StaticPhysiology max_iterations must be positive"},
        {"NaN tolerance", [](StaticPhysiologyRequest& q) { q.tolerance = kNaN; }, false,
         "invalid: StaticPhysiology tolerance must be finite and positive"},
        {"Scope with a Jmax", [](StaticPhysiologyRequest& q) { q.owners[1].jmax25 = 0.0001f; }, false,
         "invalid: invalid StaticPhysiology owner parameters"},
        {"Farquhar without a Jmax", [](StaticPhysiologyRequest& q) { q.owners[0].jmax25 = 0.0f; }, false,
         "invalid: invalid StaticPhysiology owner parameters"},
        {"inactive Scope without a slope",
         [](StaticPhysiologyRequest& q) {
             // An inactive Scope owner is still refused without a slope, while the next row lets
             // an inactive Farquhar owner go without a Vcmax. The active flag is among the hashed
             // bytes, hence the recomputed fingerprint in both rows.
             q.owners[1].active = 0;
             q.owners[1].ball_berry_slope = 0.0f;
         },
         true, "invalid: invalid StaticPhysiology owner parameters"},
        {"inactive Farquhar without a Vcmax",
         [](StaticPhysiologyRequest& q) {
             q.owners[0].active = 0;
             q.owners[0].vcmax25 = 0.0f;
         },
         true, "ok"},
        {"active Farquhar without a Vcmax", [](StaticPhysiologyRequest& q) { q.owners[0].vcmax25 = 0.0f; }, false,
         "invalid: invalid StaticPhysiology owner parameters"},
        {"quantum yield above 1", [](StaticPhysiologyRequest& q) { q.owners[0].quantum_yield = 1.5f; }, false,
         "invalid: invalid StaticPhysiology owner parameters"},
        {"shaded at 0 K", [](StaticPhysiologyRequest& q) { q.owners[0].temperature_shaded = 0.0f; }, false,
         "invalid: invalid StaticPhysiology owner parameters"},
        {"humidity above 1", [](StaticPhysiologyRequest& q) { q.relative_humidity[0] = 1.01f; }, true,
         "invalid: invalid StaticPhysiology scalar input"},
        {"101 iterations with a Scope owner", [](StaticPhysiologyRequest& q) { q.max_iterations = 101; }, false,
         "invalid: StaticPhysiology Scope max_iterations exceeds 100"},
        {"101 iterations, Farquhar only",
         [](StaticPhysiologyRequest& q) {
             // The limit of 100 iterations applies only when a Scope owner is present. Replacing
             // owner 1 makes 101 acceptable, but it also changes that owner's formulation byte, so
             // the fingerprint has to be recomputed.
             q.max_iterations = 101;
             q.owners[1] = farquhar_static_owner();
         },
         true, "ok"},
        {"fingerprint 0", [](StaticPhysiologyRequest& q) { q.environment_fingerprint = 0; }, false,
         "invalid: StaticPhysiology scientific environment fingerprint mismatch"},
        {"oxygen changed after fingerprinting", [](StaticPhysiologyRequest& q) { q.oxygen[0] = 210.0f; }, false,
         "invalid: StaticPhysiology scientific environment fingerprint mismatch"},
    };
    for (const auto& c : cases) {
        StaticPhysiologyRequest q = static_request();
        c.change(q);
        // Done after the change and only on request: the last two rows rely on a stale or zeroed
        // fingerprint and would pass validation if it were always renewed.
        if (c.refingerprint) q.environment_fingerprint = static_physiology_environment_fingerprint(q);
        EXPECT_EQ(outcome([&] { q.validate(domain.view()); }), c.expected) << c.name;
    }
}

// Every quantity that must be finite and positive, at the edge of that
// domain: the smallest positive float passes, zero of either sign, a
// negative, NaN and an infinity are refused with the rule's message.
TEST(StaticPhysiologyRequest, FinitePositiveQuantitiesAtTheirEdge) {
    const TurbidDomainFixture domain(2);
    using Set = std::function<void(StaticPhysiologyRequest&, float)>;
    const char* const kOwner = "invalid: invalid StaticPhysiology owner parameters";
    const char* const kScalar = "invalid: invalid StaticPhysiology scalar input";
    // The setters are spread over both owners, so the rules are exercised at index 0 and index 1
    // and not only on the first entry. Each writes a single value in place and needs no
    // refresh_views.
    const struct {
        const char* name;
        Set set;
        std::string refused;
    } quantities[] = {
        {"tolerance", [](StaticPhysiologyRequest& q, float v) { q.tolerance = v; },
         "invalid: StaticPhysiology tolerance must be finite and positive"},
        {"temperature_sunlit", [](StaticPhysiologyRequest& q, float v) { q.owners[0].temperature_sunlit = v; }, kOwner},
        {"temperature_shaded", [](StaticPhysiologyRequest& q, float v) { q.owners[1].temperature_shaded = v; }, kOwner},
        {"pressure", [](StaticPhysiologyRequest& q, float v) { q.pressure[1] = v; }, kScalar},
        {"oxygen", [](StaticPhysiologyRequest& q, float v) { q.oxygen[0] = v; }, kScalar},
        {"vapor_pressure", [](StaticPhysiologyRequest& q, float v) { q.vapor_pressure[1] = v; }, kScalar},
    };
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // denorm_min shows that the bound is zero itself and not some small threshold. Negative zero
    // compares equal to zero and is refused with it. NaN makes every ordered comparison false, so
    // a check that merely rejected v <= 0 would let it through.
    const struct {
        float value;
        bool passes;
    } edges[] = {{std::numeric_limits<float>::denorm_min(), true},
                 {0.0f, false},
                 {-0.0f, false},
                 {-1.0f, false},
                 {kNaN, false},
                 {kInf, false},
                 {-kInf, false}};
    for (const auto& quantity : quantities) {
        for (const auto& edge : edges) {
            StaticPhysiologyRequest q = static_request();
            quantity.set(q, edge.value);
            // Recomputed for every pair, because pressure, oxygen and vapour pressure are hashed
            // and the accepted value would otherwise end in a fingerprint mismatch. For the
            // tolerance and the temperatures it changes nothing.
            q.environment_fingerprint = static_physiology_environment_fingerprint(q);
            // Six quantities at seven values give 42 checks; the streamed name and value tell
            // which pair failed.
            EXPECT_EQ(outcome([&] { q.validate(domain.view()); }), edge.passes ? "ok" : quantity.refused)
                << quantity.name << " = " << edge.value;
        }
    }
}

}  // namespace
