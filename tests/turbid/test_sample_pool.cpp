/*
 * Checks the rules for a pool of leaf-area samples at three levels: the owner list alone, the pool
 * view with its samples and offsets, and the pool against the domain it was drawn from.
 * PoolFixture builds a valid pool from a domain fixture, and each case then changes the vectors,
 * the view or the domain and expects one exact message. Some cases break two rules at once, so the
 * expected message also fixes the order of the checks. The text from outcome is "ok" or the
 * message behind a prefix such as "invalid: " or "overflow: ".
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_fixtures.h"
#include "turbid/sample_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::outcome;
using orvik::test::TurbidDomainFixture;

// Owners of a fixture domain's components, with budget samples each.
struct PoolFixture {
    // Three owners with two samples each give six samples, so samples 2k and 2k + 1 belong to
    // owner k.
    static constexpr std::uint32_t kBudget = 2;
    std::vector<TurbidSampleOwner> owners;
    std::vector<TurbidLeafAreaSample> samples;
    // Holds one entry more than there are owners: owner k has the samples from offsets[k] up to,
    // but not including, offsets[k + 1]. For three owners that is 0, 2, 4, 6.
    std::vector<std::uint64_t> offsets{0};
    TurbidDomainDescriptor descriptor;

    explicit PoolFixture(const TurbidDomainFixture& domain) {
        descriptor.sample_budget = kBudget;
        // Owners keep the order of the components, because validate_against compares the two lists
        // position by position.
        for (const TurbidComponent& c : domain.components) {
            owners.push_back({c.instance_id, c.model_id, c.medium_id});
            for (std::uint32_t k = 0; k < kBudget; ++k) {
                TurbidLeafAreaSample s{};
                s.sample_id = samples.size();  // the first id is 0, a valid one
                s.position[0] = 0.5f;
                // A unit normal and a positive weight are both required for a valid sample; the
                // other normal components stay 0 from the initializer.
                s.normal[2] = 1.0f;
                s.weight = 0.25f;
                s.instance_id = c.instance_id;
                s.model_id = c.model_id;
                s.medium_id = c.medium_id;
                // Owners carry no property ids, so the samples are where validate_against can
                // compare them with the component.
                for (int p = 0; p < 4; ++p) s.property_ids[p] = c.property_ids[p];
                samples.push_back(s);
            }
            offsets.push_back(samples.size());
        }
    }

    // The view points into the fixture's vectors and owns nothing. Take it after the vectors have
    // been edited, and do not let it outlive the fixture. Domain and geometry revision 1 match the
    // domain fixture; the sampling revision just has to be non-zero.
    TurbidSamplePoolView view() const {
        TurbidSamplePoolView v;
        v.domain_revision = 1;
        v.geometry_revision = 1;
        v.sampling_revision = 1;
        v.descriptor = descriptor;
        v.samples = {samples.data(), samples.size()};
        v.owners = {owners.data(), owners.size()};
        v.owner_offsets = {offsets.data(), offsets.size()};
        return v;
    }
};

TEST(TurbidSampleOwners, FirstRepeatedEarlierOwnerNamesTheMessage) {
    constexpr std::uint64_t kMissing = kMissingStableId;
    struct Case {
        const char* what;
        std::vector<TurbidSampleOwner> owners;
        std::string expected;
    };
    // Each triple is instance, model and medium id, and the pair is the first two. The earliest
    // owner that is repeated decides the message, not the kind of repeat. When one owner is
    // repeated in both ways, as in "identical", the pair message wins. A reserved id is reported
    // ahead of repeats.
    const Case cases[] = {
        {"distinct", {{1, 1, 1}, {1, 2, 2}, {2, 1, 3}}, "ok"},
        {"same pair", {{1, 1, 1}, {1, 1, 2}}, "duplicate Turbid sample owner"},
        {"same medium", {{1, 1, 1}, {2, 2, 1}}, "duplicate Turbid sample owner medium id"},
        {"identical", {{1, 1, 1}, {1, 1, 1}}, "duplicate Turbid sample owner"},
        // Owner 2 repeats owner 0's medium and owner 1's pair: owner 0 comes first.
        {"medium of an earlier owner", {{1, 1, 9}, {2, 2, 8}, {2, 2, 9}}, "duplicate Turbid sample owner medium id"},
        {"pair of an earlier owner", {{2, 2, 8}, {1, 1, 9}, {2, 2, 9}}, "duplicate Turbid sample owner"},
        {"missing id before repeats",
         {{1, 1, 1}, {1, 1, kMissing}},
         "Turbid sample owner stable identifiers are missing"},
        {"none", {}, "Turbid sample owners cannot be empty"},
    };
    for (const Case& c : cases) {
        const std::string expected = c.expected == "ok" ? "ok" : "invalid: " + c.expected;
        EXPECT_EQ(outcome([&] { validate_turbid_sample_owners(c.owners.data(), c.owners.size()); }), expected)
            << c.what;
    }
    // 2147483648 is 2^31, one more than a signed 32-bit index can reach. The pointer is null, so
    // the limit has to be tested before the buffer; with a count of 1 the next check reports the
    // buffer instead.
    EXPECT_EQ(outcome([] { validate_turbid_sample_owners(nullptr, 2147483648u); }),
              "invalid: Turbid sample owner exceeds native device indexing");
    EXPECT_EQ(outcome([] { validate_turbid_sample_owners(nullptr, 1); }),
              "invalid: sample owners buffer length mismatch");
}

TEST(TurbidSamplePoolView, RefusesEachBrokenRuleWithItsMessage) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        // Edits the owned vectors before the view is taken. An empty function means no edit.
        std::function<void(PoolFixture&)> data;
        // Edits the finished view, for faults that lie in its counts, pointers or revisions and
        // not in the stored data.
        std::function<void(TurbidSamplePoolView&)> view;
        std::string expected;
    };
    // Medium 100 belongs to owner 0: giving it to owner 2 makes a duplicate, and giving it to
    // sample 2, which is owner 1's, makes a mismatch. The repeated id sits on samples 0 and 5, so
    // comparing neighbours would not find it. The two normal cases set the squared length to
    // 1.00005, accepted, and 1.001, refused, so the tolerance lies between these.
    const Case cases[] = {
        {"valid", {}, {}, "ok"},
        {"contract",
         {},
         [](TurbidSamplePoolView& v) { v.contract_revision = 3; },
         "invalid: incompatible Turbid contract revision"},
        {"kind",
         {},
         [](TurbidSamplePoolView& v) { v.sample_kind = 1; },
         "invalid: Turbid samples must be scientific leaf-area integration points"},
        {"sampling revision",
         {},
         [](TurbidSamplePoolView& v) { v.sampling_revision = 0; },
         "invalid: sampling revision must be non-zero"},
        {"budget",
         {},
         [](TurbidSamplePoolView& v) { v.descriptor.sample_budget = 4194304; },
         "overflow: Turbid accepted sample budget exceeds the native candidate/index limit"},
        {"empty",
         {},
         [](TurbidSamplePoolView& v) { v.samples.count = 0; },
         "invalid: Turbid sample pool must contain owners and accepted samples"},
        {"count",
         {},
         [](TurbidSamplePoolView& v) { v.samples.count = 5; },
         "invalid: Turbid sample count must equal the accepted budget per owner"},
        {"accepted samples too many",
         {},
         [](TurbidSamplePoolView& v) {
             // 1024 x 4194303 is 4294966272, which fits 32 unsigned bits but not a signed index.
             // The budget is one below the refused 4194304, so its own limit lets it pass. Only
             // three owners back the count of 1024, so the refusal has to come before owners are
             // read.
             v.owners.count = 1024;
             v.descriptor.sample_budget = 4194303;
         },
         "invalid: Turbid accepted samples exceeds native device indexing"},
        {"null samples",
         {},
         [](TurbidSamplePoolView& v) { v.samples.data = nullptr; },
         "invalid: samples buffer length mismatch"},
        {"owners",
         [](PoolFixture& f) { f.owners[2].medium_id = 100; },
         {},
         "invalid: duplicate Turbid sample owner medium id"},
        {"offset rows",
         {},
         [](TurbidSamplePoolView& v) { v.owner_offsets.count = 3; },
         "invalid: sample owner buffer length mismatch"},
        // The total is right but the rows are budget, budget + 1 and budget - 1.
        {"uneven rows",
         [](PoolFixture& f) { f.offsets = {0, 2, 5, 6}; },
         {},
         "invalid: each Turbid owner must contain its accepted sample budget"},
        {"repeated id",
         [](PoolFixture& f) { f.samples[5].sample_id = 0; },
         {},
         "invalid: duplicate or missing stable sample id"},
        {"missing id",
         [](PoolFixture& f) { f.samples[3].sample_id = kMissingStableId; },
         {},
         "invalid: duplicate or missing stable sample id"},
        {"owner",
         [](PoolFixture& f) { f.samples[2].medium_id = 100; },
         {},
         "invalid: Turbid sample does not match its stable owner"},
        {"position",
         [](PoolFixture& f) { f.samples[1].position[1] = nan; },
         {},
         "invalid: sample position contains a non-finite value"},
        {"normal before a later position",
         [](PoolFixture& f) {
             // Both vectors of sample 1 are broken, the normal at axis 0 and the position at axis
             // 2. The normal is reported, so the check goes axis by axis and does not finish the
             // position first.
             f.samples[1].normal[0] = nan;
             f.samples[1].position[2] = nan;
         },
         {},
         "invalid: sample normal contains a non-finite value"},
        {"weight",
         [](PoolFixture& f) { f.samples[1].weight = 0.0f; },
         {},
         "invalid: sample leaf-area weight must be positive"},
        {"normal within tolerance", [](PoolFixture& f) { f.samples[4].normal[2] = std::sqrt(1.00005f); }, {}, "ok"},
        {"normal too long",
         [](PoolFixture& f) { f.samples[4].normal[2] = std::sqrt(1.001f); },
         {},
         "invalid: sample leaf normal must be normalized"},
    };
    const TurbidDomainFixture domain(3);
    for (const Case& c : cases) {
        PoolFixture f(domain);
        if (c.data) c.data(f);
        // Taken after the data edit, since replacing a vector's contents may move its storage and
        // would leave an earlier view dangling.
        TurbidSamplePoolView v = f.view();
        if (c.view) c.view(v);
        EXPECT_EQ(outcome([&] { v.validate(); }), c.expected) << c.what;
    }
}

TEST(TurbidSamplePoolView, AgainstItsDomain) {
    struct Case {
        const char* what;
        // Gets both fixtures after the pool was built, so a change to the domain is not carried
        // into the pool and the two disagree.
        std::function<void(TurbidDomainFixture&, PoolFixture&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"valid", [](TurbidDomainFixture&, PoolFixture&) {}, "ok"},
        {"domain first",
         [](TurbidDomainFixture& d, PoolFixture& p) {
             // The domain and the pool are both broken here. The domain's message is expected, so
             // the domain is validated before the pool, and the comparison of the two comes last.
             d.components[0].sidedness = 3;
             p.samples[0].weight = -1.0f;
         },
         "Turbid sidedness must be one or two"},
        {"pool next", [](TurbidDomainFixture&, PoolFixture& p) { p.samples[0].weight = -1.0f; },
         "sample leaf-area weight must be positive"},
        {"domain revision", [](TurbidDomainFixture& d, PoolFixture&) { d.revisions.domain = 2; },
         "domain revision mismatch"},
        {"geometry revision", [](TurbidDomainFixture& d, PoolFixture&) { d.revisions.geometry = 2; },
         "geometry revision mismatch"},
        {"owner count",
         [](TurbidDomainFixture& d, PoolFixture&) {
             // The offset row is removed together with the component so that the domain remains
             // valid in itself and the owner count is what gets refused.
             d.components.pop_back();
             d.overlap_offsets.pop_back();
         },
         "Turbid sample owners must match domain components"},
        {"owner order", [](TurbidDomainFixture& d, PoolFixture&) { std::swap(d.components[0], d.components[1]); },
         "Turbid sample owner is incompatible with domain descriptor"},
        {"property ids", [](TurbidDomainFixture& d, PoolFixture&) { d.components[2].property_ids[3] = 8; },
         "Turbid sample property ids do not match domain component"},
    };
    for (const Case& c : cases) {
        TurbidDomainFixture domain(3);
        // Must be built before the change is applied; a pool built afterwards would agree with the
        // altered domain.
        PoolFixture pool(domain);
        c.change(domain, pool);
        const std::string expected = c.expected == "ok" ? "ok" : "invalid: " + c.expected;
        EXPECT_EQ(outcome([&] { pool.view().validate_against(domain.view()); }), expected) << c.what;
    }
}

}  // namespace
