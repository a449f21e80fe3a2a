/*
 * Checks a radiation request in three ways: its validation against a domain, its copies and moves,
 * and the two optics layouts assembled from it, one with a list of active media per owner and one
 * with a list per sample. The request keeps its data in vectors and exposes them through views, so
 * a test that resizes a vector calls refresh_views before the request is used. Refusals are
 * compared by their exact text, which pins down the rule that fired and not just the fact of a
 * failure.
 */
#include "physiology/turbid_radiation_medium_optics.h"
#include "physiology/turbid_radiation_request.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::outcome;
using orvik::test::radiation_request;
using orvik::test::RadiationDomain;

using orvik::test::kNaN;

TEST(TurbidRadiationRequest, RefusesTheFirstBrokenRule) {
    const RadiationDomain domain(2);
    // Each row makes one change to a request that is otherwise valid. The fixture has two owners
    // and two bands, with front reflectance 0.1, back reflectance 0.2 and transmittance 0.3. The
    // back reflectance row therefore reaches 0.8 + 0.3 = 1.1 on the back while the front stays at
    // 0.1 + 0.3 = 0.4, so only a check of the back side can refuse it.
    const struct {
        const char* name;
        std::function<void(TurbidRadiationRequest&)> change;
        std::string expected;
    } cases[] = {
        {"valid", [](TurbidRadiationRequest&) {}, "ok"},
        {"contract", [](TurbidRadiationRequest& q) { q.contract_revision = 3; },
         "invalid: unsupported Turbid radiation contract revision"},
        {"workflow 0", [](TurbidRadiationRequest& q) { q.workflow_revision = 0; },
         "invalid: workflow revision must be non-zero"},
        {"no bands", [](TurbidRadiationRequest& q) { q.band_count = 0; },
         "invalid: Turbid radiation bands cannot be empty"},
        {"no sky view", [](TurbidRadiationRequest& q) { q.sky_radiance = nullptr; },
         "invalid: sky_radiance buffer length mismatch"},
        {"one owner fewer",
         [](TurbidRadiationRequest& q) {
             q.owned_owners.pop_back();
             // Needed after a change of size, so that the views describe the shortened vector and
             // the owner count is what gets refused. Rows that only overwrite an element can leave
             // it out, as the storage stays where it is.
             q.refresh_views();
         },
         "invalid: Turbid radiation owners must match domain components"},
        {"one owner more",
         [](TurbidRadiationRequest& q) {
             q.owned_owners.push_back(q.owned_owners.back());
             // push_back may move the vector to new storage, which would leave the old view
             // dangling.
             q.refresh_views();
         },
         "invalid: Turbid radiation owners must match domain components"},
        {"short optics",
         [](TurbidRadiationRequest& q) {
             q.owned_reflectance.pop_back();
             q.refresh_views();
         },
         "invalid: reflectance buffer length mismatch"},
        {"short driver table",
         [](TurbidRadiationRequest& q) {
             q.owned_absorption_driver_fraction.pop_back();
             q.refresh_views();
         },
         "invalid: absorption_driver_fraction buffer length mismatch"},
        {"no rays", [](TurbidRadiationRequest& q) { q.rays_per_sample = 0; },
         "invalid: Turbid radiation ray and depth budgets must be positive"},
        {"NaN sun", [](TurbidRadiationRequest& q) { q.sun_direction[1] = kNaN; },
         "invalid: sun direction contains a non-finite value"},
        {"sun of length 2", [](TurbidRadiationRequest& q) { q.sun_direction[2] = 2.0f; },
         "invalid: Turbid radiation sun direction must be normalized"},
        {"sun normalised in single precision",
         [](TurbidRadiationRequest& q) {
             // 0.6f and 0.8f are rounded, and their squares add up to about 1.00000005 instead of
             // 1. The row requires the unit length check to tolerate an error of that size.
             q.sun_direction[0] = 0.6f;
             q.sun_direction[2] = 0.8f;
         },
         "ok"},
        {"equal wavelengths", [](TurbidRadiationRequest& q) { q.owned_wavelengths[1] = q.owned_wavelengths[0]; },
         "invalid: invalid Turbid radiation spectral input"},
        {"zero band width", [](TurbidRadiationRequest& q) { q.owned_band_widths[1] = 0.0f; },
         "invalid: invalid Turbid radiation spectral input"},
        {"negative sky", [](TurbidRadiationRequest& q) { q.owned_sky_radiance[0] = -1.0f; },
         "invalid: invalid Turbid radiation spectral input"},
        {"other medium id", [](TurbidRadiationRequest& q) { q.owned_owners[1].medium_id += 1; },
         "invalid: Turbid radiation owner identity mismatch"},
        {"negative transport instance", [](TurbidRadiationRequest& q) { q.owned_owners[0].transport_instance_id = -1; },
         "invalid: Turbid radiation owner identity mismatch"},
        {"tau + rho 1.0000005",
         [](TurbidRadiationRequest& q) {
             // Index 3 is owner 1, band 1: owner * 2 + band. This row and the next bracket the
             // tolerance on the sum, since an excess of 0.0000005 has to pass and one of 0.00001
             // has to be refused.
             q.owned_reflectance[3] = 0.5f;
             q.owned_transmittance[3] = 0.5000005f;
         },
         "ok"},
        {"tau + rho 1.00001",
         [](TurbidRadiationRequest& q) {
             q.owned_reflectance[3] = 0.5f;
             q.owned_transmittance[3] = 0.50001f;
         },
         "invalid: invalid Turbid radiation owner optics"},
        {"tau + back rho above 1", [](TurbidRadiationRequest& q) { q.owned_back_reflectance[0] = 0.8f; },
         "invalid: invalid Turbid radiation owner optics"},
        {"NaN transmittance", [](TurbidRadiationRequest& q) { q.owned_transmittance[2] = kNaN; },
         "invalid: invalid Turbid radiation owner optics"},
        {"driver above 1", [](TurbidRadiationRequest& q) { q.owned_absorption_driver_fraction[1] = 1.5f; },
         "invalid: absorption_driver_fraction must be finite and in [0, 1]"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so no change carries over into the next one.
        TurbidRadiationRequest q = radiation_request(domain.view());
        c.change(q);
        EXPECT_EQ(outcome([&] { q.validate(domain.view()); }), c.expected) << c.name;
    }
}

TEST(TurbidRadiationRequest, CopiesPointAtTheirOwnValues) {
    const RadiationDomain domain(1);
    TurbidRadiationRequest original = radiation_request(domain.view());
    const TurbidRadiationRequest copy = original;
    // Overwrites the original after the copy was taken. Had the copy kept views of the original's
    // vectors, it would now read 0.9 in place of 0.1.
    original.owned_reflectance.assign(original.owned_reflectance.size(), 0.9f);
    original.refresh_views();
    EXPECT_EQ(copy.reflectance, copy.owned_reflectance.data());
    EXPECT_EQ(copy.reflectance[0], 0.1f);
    const TurbidRadiationRequest moved = std::move(original);
    EXPECT_EQ(moved.reflectance[0], 0.9f);
    // The views of a moved request must likewise point at the vectors it now owns, whether they
    // were carried over or set again.
    EXPECT_EQ(moved.owners, moved.owned_owners.data());
}

// The active lists of both forms as owner lists of transport media (owner k
// is carried by medium k).
std::vector<std::vector<std::int32_t>> owner_lists(const TurbidRadiationMediumOptics& m) {
    std::vector<std::vector<std::int32_t>> lists;
    // The offsets hold one entry more than there are lists, so list i spans offsets i to i + 1.
    // Offsets {0, 2, 4, 5} over media {0, 1, 1, 0, 2} give {0, 1}, {1, 0} and {2}. Writing i + 1 <
    // size, not i < size - 1, also keeps an empty vector from wrapping around.
    for (std::size_t i = 0; i + 1 < m.active_offsets.size(); ++i) {
        lists.emplace_back(m.active_transport_media.begin() + m.active_offsets[i],
                           m.active_transport_media.begin() + m.active_offsets[i + 1]);
    }
    return lists;
}

TEST(TurbidRadiationMediumOptics, ListsEachOwnerThenItsOverlapsOnce) {
    using Lists = std::vector<std::vector<std::int32_t>>;
    // Entry k of overlaps names the owners that overlap owner k, and owners past its end have
    // none. The last row shows that the given order is kept, not sorted, and that an overlap is
    // not mirrored: owner 0 lists owner 1, yet owner 1 lists only itself.
    const struct {
        const char* name;
        std::vector<std::vector<std::uint64_t>> overlaps;
        Lists expected;
    } cases[] = {
        {"no overlaps", {}, {{0}, {1}, {2}}},
        {"mutual", {{1}, {0}}, {{0, 1}, {1, 0}, {2}}},
        {"in the overlap order", {{2, 1}, {}, {1}}, {{0, 2, 1}, {1}, {2, 1}}},
    };
    for (const auto& c : cases) {
        const RadiationDomain domain(3, c.overlaps);
        const TurbidRadiationRequest q = radiation_request(domain.view());
        const TurbidRadiationMediumOptics owners = assemble_turbid_radiation_medium_optics(domain.domain(), q, 3);
        EXPECT_EQ(owner_lists(owners), c.expected) << c.name;
        EXPECT_EQ(owners.owner_transport_media, (std::vector<std::int32_t>{0, 1, 2})) << c.name;
        std::uint64_t expanded = 0;
        // Every list entry counts 16 times, so the mutual case expects 16 * (2 + 2 + 1) = 80.
        for (const auto& list : c.expected) expanded += 16 * list.size();
        EXPECT_EQ(owners.expanded_count, expanded) << c.name;

        // The per-sample form repeats the owner's list for each of its samples.
        const TurbidRadiationSampleOptics samples = assemble_turbid_radiation_sample_optics(domain.domain(), q, 3);
        const TurbidSamplePool& pool = domain.domain().pool;
        // An assertion and not an expectation, because the loops below read active_offsets up to s
        // + 1 and would run past the end of a shorter vector.
        ASSERT_EQ(samples.active_offsets.size(), pool.samples.size() + 1) << c.name;
        for (std::uint64_t k = 0; k < 3; ++k) {
            for (std::uint64_t s = pool.owner_offsets[k]; s < pool.owner_offsets[k + 1]; ++s) {
                const std::vector<std::int32_t> list(samples.active_medium_ids.begin() + samples.active_offsets[s],
                                                     samples.active_medium_ids.begin() + samples.active_offsets[s + 1]);
                EXPECT_EQ(list, c.expected[k]) << c.name << " sample " << s;
                EXPECT_EQ(samples.medium_ids[s], static_cast<std::int32_t>(k));
                // Positions are stored flat, three floats to a sample, so 3 * s + 2 is the third
                // coordinate of sample s.
                EXPECT_EQ(samples.positions[3 * s + 2], pool.samples[s].position[2]);
            }
        }
    }
}

TEST(TurbidRadiationMediumOptics, FillsEachCarryingMediumOnceAndRefusesConflicts) {
    const RadiationDomain domain(2);
    // Puts both owners on transport medium 1. Their optics are equal apart from owner 1's
    // transmittance in band 1, so the argument decides whether the two agree: 0.3 does, 0.31
    // conflicts.
    const auto both_on_medium_1 = [&](float second_transmittance) {
        TurbidRadiationRequest q = radiation_request(domain.view());
        for (TurbidRadiationOwner& o : q.owned_owners) o.transport_medium_id = 1;
        q.owned_transmittance[3] = second_transmittance;  // owner 1, band 1
        q.refresh_views();
        return q;
    };
    const TurbidRadiationMediumOptics same =
        assemble_turbid_radiation_medium_optics(domain.domain(), both_on_medium_1(0.3f), 3);
    // Three media with two bands each, indexed medium * 2 + band. Media 0 and 2 carry no owner and
    // stay zero, and medium 1 holds the shared values once, not their sum.
    EXPECT_EQ(same.reflectance, (std::vector<float>{0, 0, 0.1f, 0.1f, 0, 0}));
    EXPECT_EQ(same.back_reflectance, (std::vector<float>{0, 0, 0.2f, 0.2f, 0, 0}));
    EXPECT_EQ(same.transmittance, (std::vector<float>{0, 0, 0.3f, 0.3f, 0, 0}));
    // Sky radiance has one value per band and does not grow with the number of media.
    EXPECT_EQ(same.sky_radiance, (std::vector<float>{10.0f, 10.0f}));

    // Runs both assemblers on the same request and joins their outcomes, so a row passes only if
    // the two refuse with the same message.
    const auto with = [&](const std::function<void(TurbidRadiationRequest&)>& change, std::uint64_t n_media) {
        TurbidRadiationRequest q = radiation_request(domain.view());
        change(q);
        q.refresh_views();
        return outcome([&] { assemble_turbid_radiation_medium_optics(domain.domain(), q, n_media); }) + " | " +
               outcome([&] { assemble_turbid_radiation_sample_optics(domain.domain(), q, n_media); });
    };
    // IDs run from 0 to n_media - 1, so ID 2 with two media is the first one out of range. The
    // last row breaks two rules at once, no media and workflow revision 0, and expects the message
    // about the request.
    const struct {
        const char* name;
        std::function<void(TurbidRadiationRequest&)> change;
        std::uint64_t n_media;
        std::string expected;
    } cases[] = {
        {"conflicting transmittance", [&](TurbidRadiationRequest& q) { q = both_on_medium_1(0.31f); }, 3,
         "invalid: shared Turbid transport medium has conflicting optics"},
        {"id = n_media", [](TurbidRadiationRequest& q) { q.owned_owners[1].transport_medium_id = 2; }, 2,
         "invalid: Turbid transport medium ID is not resident in the scene"},
        {"no media", [](TurbidRadiationRequest&) {}, 0, "invalid: Turbid radiation requires resident optical media"},
        {"request checked first", [](TurbidRadiationRequest& q) { q.workflow_revision = 0; }, 0,
         "invalid: workflow revision must be non-zero"},
    };
    for (const auto& c : cases) EXPECT_EQ(with(c.change, c.n_media), c.expected + " | " + c.expected) << c.name;
}

}  // namespace
