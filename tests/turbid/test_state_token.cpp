/*
 * Checks the state token and the state view that carries one. The token tests start from one valid
 * fixture token, change it and compare the text that outcome() gives for the call: "ok", or an
 * error kind and message. Many cases break two rules at once, so the message that comes back fixes
 * the order of the checks. The view tests do the same over a two-sample state, with a token match
 * that is looser than token equality because it lets the fingerprint differ.
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_fixtures.h"
#include "turbid/state_token.h"
#include "turbid/state_view.h"
#include "tests/turbid/stale_tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::kStaleStateOutcome;
using orvik::test::outcome;

// Returns a fresh copy by value, so a case can break its token without touching the next one. The
// cases below rely on its being valid, in the radiation stage, and with a zero fingerprint.
TurbidStateToken token() { return orvik::test::turbid_state_token(); }

// The order under test is state id, domain id, stage, revisions, then the fingerprint rule. A new
// token has several faults but is reported for its id, the first check.
TEST(TurbidStateToken, ValidityInOrder) {
    struct Case {
        const char* what;
        std::function<void(TurbidStateToken&)> change;
        std::string expected;
    };
    // The fingerprint rule depends on the stage: with the same zero fingerprint, stage 2 is
    // refused and stage 3 passes.
    const Case cases[] = {
        {"valid", [](TurbidStateToken&) {}, "ok"},
        {"new token", [](TurbidStateToken& t) { t = TurbidStateToken{}; }, "invalid: state token id must be non-zero"},
        {"domain id", [](TurbidStateToken& t) { t.domain_id = 0; }, "invalid: state token domain id must be non-zero"},
        {"stage", [](TurbidStateToken& t) { t.stage = 4; }, "invalid: reserved Turbid workflow stage"},
        {"every revision zero",
         [](TurbidStateToken& t) {
             // Goes through the shared table of member pointers, so a revision added there is
             // zeroed here as well. With all of them zero, the workflow revision must be the one
             // named.
             for (const TurbidTokenRevision& r : kTurbidTokenRevisions) t.*r.member = 0;
         },
         "invalid: workflow revision must be non-zero"},
        {"state revision last", [](TurbidStateToken& t) { t.state_revision = 0; },
         "invalid: state revision must be non-zero"},
        {"sampling before state",
         [](TurbidStateToken& t) {
             // Both revisions are zero, and the message must name sampling, which is checked
             // first.
             t.sampling_revision = 0;
             t.state_revision = 0;
         },
         "invalid: sampling revision must be non-zero"},
        {"static physiology without fingerprint", [](TurbidStateToken& t) { t.stage = 2; },
         "invalid: static-physiology state token scientific fingerprint is zero"},
        {"fingerprint after revisions",
         [](TurbidStateToken& t) {
             // Stage 2 with the fixture's zero fingerprint is already a fault; the zero state
             // revision must still be reported ahead of it.
             t.stage = 2;
             t.state_revision = 0;
         },
         "invalid: state revision must be non-zero"},
        {"static physiology",
         [](TurbidStateToken& t) {
             // A non-zero fingerprint is enough here; 5 has no other role in the check.
             t.stage = 2;
             t.scientific_fingerprint = 5;
         },
         "ok"},
        {"energy balance without fingerprint", [](TurbidStateToken& t) { t.stage = 3; }, "ok"},
    };
    for (const Case& c : cases) {
        TurbidStateToken t = token();
        c.change(t);
        EXPECT_EQ(outcome([&] { t.validate(); }), c.expected) << c.what;
    }
    // On success validate() returns the name of the stage, which the table above can't show
    // because outcome() reduces success to "ok".
    EXPECT_EQ(token().validate(), "radiation");
}

TEST(TurbidStateToken, EqualityCoversAllThirteenFields) {
    const TurbidStateToken stored = token();
    EXPECT_EQ(outcome([&] { stored.require_equal(token()); }), "ok");
    // Four changes are written by hand for the members outside the revision table. Each one must
    // really alter the fixture: stage goes to 0 and the fingerprint from 0 to 1.
    std::vector<std::function<void(TurbidStateToken&)>> changes = {
        [](TurbidStateToken& t) { t.state_id += 1; },
        [](TurbidStateToken& t) { t.domain_id += 1; },
        [](TurbidStateToken& t) { t.stage = 0; },
        [](TurbidStateToken& t) { t.scientific_fingerprint = 1; },
    };
    // Capturing r by reference is sound because it refers to an element of the shared table, which
    // outlives the loop, and not to a copy made for one pass.
    for (const TurbidTokenRevision& r : kTurbidTokenRevisions) {
        changes.push_back([&r](TurbidStateToken& t) { t.*r.member += 1; });
    }
    // 4 hand-written changes plus 9 table entries. A revision added to the table stops the test
    // here until the count is updated.
    ASSERT_EQ(changes.size(), 13u);
    for (const auto& change : changes) {
        TurbidStateToken given = token();
        change(given);
        EXPECT_EQ(outcome([&] { stored.require_equal(given); }), kStaleStateOutcome);
    }
}

// These six revisions equal the fixture token's own, so the unchanged comparison passes and each
// case below differs just where it says.
TEST(TurbidStateToken, DomainRevisionsComparedAfterValidity) {
    const TurbidDomainRevisions current{11, 12, 13, 14, 15, 16};
    EXPECT_EQ(outcome([&] { token().require_domain_revisions(current); }), "ok");
    struct Case {
        std::function<void(TurbidDomainRevisions&)> change;
        std::string expected;
    };
    const Case cases[] = {
        // A transport revision advanced after the state was computed.
        {[](TurbidDomainRevisions& r) { r.transport = 20; }, "invalid: transport revision mismatch"},
        {[](TurbidDomainRevisions& r) {
             // Two mismatches at once: geometry is compared before microclimate, whatever order
             // they are assigned in.
             r.microclimate = 1;
             r.geometry = 1;
         },
         "invalid: geometry revision mismatch"},
        {[](TurbidDomainRevisions& r) { r.domain = 1; }, "invalid: domain revision mismatch"},
    };
    for (const Case& c : cases) {
        TurbidDomainRevisions r = current;
        c.change(r);
        EXPECT_EQ(outcome([&] { token().require_domain_revisions(r); }), c.expected);
    }
    // The default revisions would not match either, so the id message proves that the token is
    // validated before anything is compared.
    TurbidStateToken invalid = token();
    invalid.state_id = 0;
    EXPECT_EQ(outcome([&] { invalid.require_domain_revisions({}); }), "invalid: state token id must be non-zero");
}

// A two-sample state under token().
struct StateFixture {
    std::vector<std::uint64_t> ids{0, 5};  // 0 is a valid sample id
    std::vector<float> p_sun{0.0f, 1.0f};
    std::vector<TurbidStateSampleRecord> sunlit{2, TurbidStateSampleRecord{}};
    std::vector<TurbidStateSampleRecord> shaded{2, TurbidStateSampleRecord{}};

    // The view holds pointers and counts into the fixture's vectors, so the fixture must outlive
    // it and the vectors must not be resized while it is in use.
    TurbidStateView view() const {
        TurbidStateView v;
        v.token = token();
        v.sample_ids = {ids.data(), ids.size()};
        v.p_sun = {p_sun.data(), p_sun.size()};
        v.sunlit = {sunlit.data(), sunlit.size()};
        v.shaded = {shaded.data(), shaded.size()};
        return v;
    }
};

// A case may change the stored data, the view over it, or neither. Pointer and count faults are
// made on the view, which leaves the vectors intact.
TEST(TurbidStateView, RefusesEachBrokenRuleWithItsMessage) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(StateFixture&)> data;
        std::function<void(TurbidStateView&)> view;
        std::string expected;
    };
    // The count 2147483648 is 2^31, one past the largest signed 32-bit value. Just two samples are
    // stored, so that case must be refused before any element is read.
    const Case cases[] = {
        {"valid", {}, {}, "ok"},
        {"contract",
         {},
         [](TurbidStateView& v) { v.contract_revision = 1; },
         "unsupported Turbid state contract revision"},
        {"token", {}, [](TurbidStateView& v) { v.token.domain_id = 0; }, "state token domain id must be non-zero"},
        {"no samples", {}, [](TurbidStateView& v) { v.sample_ids.count = 0; }, "Turbid state must contain samples"},
        {"too many samples",
         {},
         [](TurbidStateView& v) { v.sample_ids.count = 2147483648u; },
         "Turbid state sample exceeds native device indexing"},
        {"null ids",
         {},
         [](TurbidStateView& v) { v.sample_ids.data = nullptr; },
         "state sample_ids buffer length mismatch"},
        {"short p_sun", {}, [](TurbidStateView& v) { v.p_sun.count = 1; }, "p_sun buffer length mismatch"},
        {"null shaded", {}, [](TurbidStateView& v) { v.shaded.data = nullptr; }, "shaded state buffer length mismatch"},
        {"repeated id", [](StateFixture& f) { f.ids[1] = 0; }, {}, "duplicate or missing stable state sample id"},
        {"missing id",
         [](StateFixture& f) { f.ids[1] = ~std::uint64_t{0}; },
         {},
         "duplicate or missing stable state sample id"},
        // NaN is named as non-finite, never as out of range.
        {"NaN p_sun", [](StateFixture& f) { f.p_sun[1] = nan; }, {}, "p_sun contains a non-finite value"},
        {"p_sun above one", [](StateFixture& f) { f.p_sun[0] = 1.0001f; }, {}, "p_sun must be within [0, 1]"},
        {"sunlit value", [](StateFixture& f) { f.sunlit[1].ci = nan; }, {}, "Ci contains a non-finite value"},
        {"record order",
         [](StateFixture& f) {
             // The later member is set first, so the result can't come from assignment order:
             // apar_total is reported because it precedes emitted_longwave in the record check.
             f.shaded[0].emitted_longwave = nan;
             f.shaded[0].apar_total = nan;
         },
         {},
         "apar_total contains a non-finite value"},
        {"convergence",
         [](StateFixture& f) { f.shaded[1].converged = 2; },
         {},
         "Turbid convergence flag must be zero or one"},
    };
    for (const Case& c : cases) {
        StateFixture f;
        // An empty std::function tests false; calling one would throw. Data is changed before the
        // view is taken and the view afterwards.
        if (c.data) c.data(f);
        TurbidStateView v = f.view();
        if (c.view) c.view(v);
        const std::string expected = c.expected == "ok" ? "ok" : "invalid: " + c.expected;
        EXPECT_EQ(outcome([&] { v.validate(); }), expected) << c.what;
    }
}

// The same token with another fingerprint passes require_token() and fails require_equal(), so the
// two calls are not interchangeable.
TEST(TurbidStateView, TokenMatchIgnoresTheFingerprintOnly) {
    const StateFixture f;
    const TurbidStateView v = f.view();
    TurbidStateToken given = token();
    given.scientific_fingerprint = 77;
    EXPECT_EQ(outcome([&] { v.require_token(given); }), "ok");
    EXPECT_EQ(outcome([&] { v.token.require_equal(given); }), kStaleStateOutcome);

    struct Case {
        std::function<void(TurbidStateToken&)> change;
        std::string expected;
    };
    // Unlike require_equal(), which gives one stale-state outcome, require_token() names the
    // member that differs. The last case shows that the given token's own validity is checked
    // before the match.
    const Case cases[] = {
        {[](TurbidStateToken& t) { t.state_id = 9; }, "invalid: state token id mismatch"},
        {[](TurbidStateToken& t) { t.domain_id = 9; }, "invalid: state token domain id mismatch"},
        {[](TurbidStateToken& t) { t.stage = 3; }, "invalid: Turbid workflow stage mismatch"},
        // A state computed before a resample carries the old sampling revision.
        {[](TurbidStateToken& t) { t.sampling_revision = 99; }, "invalid: sampling revision mismatch"},
        {[](TurbidStateToken& t) {
             // Both revisions are non-zero and wrong; workflow is compared before state.
             t.state_revision = 99;
             t.workflow_revision = 99;
         },
         "invalid: workflow revision mismatch"},
        {[](TurbidStateToken& t) { t.state_revision = 0; }, "invalid: state revision must be non-zero"},
    };
    for (const Case& c : cases) {
        TurbidStateToken t = token();
        c.change(t);
        EXPECT_EQ(outcome([&] { v.require_token(t); }), c.expected);
    }
}

}  // namespace
