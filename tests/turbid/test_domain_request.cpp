/*
 * Checks that a request copies the arrays of a borrowed view and that its own view keeps pointing
 * at those copies through copying, moving and assigning. The fixture lends its vectors through a
 * view, the request is made from it, and the source is destroyed or moved from before the request
 * is read. The remaining tests compare domain keys and run the argument checks, with outcome
 * turning each result or exception into one string.
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_fixtures.h"
#include "turbid/domain_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::outcome;
using orvik::test::TurbidDomainFixture;

// A two-component request over a cube's 8 vertices and 12 triangles, with
// both component offset tables.
struct RequestFixture {
    TurbidDomainFixture domain{2};
    // Eight vertices of three floats, and below twelve triangles of three indices. The values form
    // no real cube; the request copies them without objecting.
    std::vector<float> vertices = std::vector<float>(24, 0.5f);
    std::vector<std::uint32_t> triangles = std::vector<std::uint32_t>(36, 1);
    // The first range covers everything and the second is empty: component 0 has vertices 0 to 7,
    // component 1 has none. The triangle table works the same way.
    std::vector<std::uint64_t> component_vertex_offsets{0, 8, 8};
    std::vector<std::uint64_t> component_triangle_offsets{0, 12, 12};

    // The spans point into this fixture's vectors, so the view is good only while the fixture
    // lives and its vectors are not resized.
    TurbidDomainRequestView view() const {
        TurbidDomainRequestView v;
        v.domain_key = 42;
        v.view = domain.view();
        v.descriptor.sample_budget = 8;
        v.sampling_revision = 3;
        // Counted in vertices, not floats: 8 here for 24 values. The triangle count follows the
        // same rule, which is why expect_own_views multiplies both by 3.
        v.vertices = {vertices.data(), 8};
        v.triangles = {triangles.data(), 12};
        v.offset_tables[0] = {component_vertex_offsets.data(), component_vertex_offsets.size()};
        v.offset_tables[1] = {component_triangle_offsets.data(), component_triangle_offsets.size()};
        v.candidate_limit = 8192;
        return v;
    }
};

// Every span of r's view points at r's own vectors.
void expect_own_views(const TurbidDomainRequest& r) {
    const TurbidDomainRequestView& v = r.view();
    // Compares addresses, not contents. A view still aimed at the source of a copy would show
    // equal values and go unnoticed otherwise.
    EXPECT_EQ(v.view.components.data, r.components().data());
    EXPECT_EQ(v.view.components.count, r.components().size());
    EXPECT_EQ(v.vertices.data, r.vertices().data());
    EXPECT_EQ(v.vertices.count * 3, r.vertices().size());
    EXPECT_EQ(v.triangles.data, r.triangles().data());
    EXPECT_EQ(v.triangles.count * 3, r.triangles().size());
}

// Describes a request whose arrays were moved away. The view's pointers must be null and its
// counts zero, or they would still reach into arrays that now belong to another request.
void expect_empty(const TurbidDomainRequest& r) {
    const TurbidDomainRequestView& v = r.view();
    EXPECT_TRUE(r.components().empty());
    EXPECT_TRUE(r.vertices().empty());
    EXPECT_EQ(v.view.components.data, nullptr);
    EXPECT_EQ(v.view.overlap_offsets.data, nullptr);
    EXPECT_EQ(v.vertices.data, nullptr);
    EXPECT_EQ(v.vertices.count, 0u);
    for (const auto& table : v.offset_tables) EXPECT_EQ(table.count, 0u);
}

TEST(TurbidDomainRequest, OwnsItsArraysAndKeepsThePlainValues) {
    // Held on the heap so that it can be destroyed before the first check.
    auto source = std::make_unique<RequestFixture>();
    const TurbidDomainRequest r(source->view());
    source.reset();  // the request needs nothing of what it was made from
    expect_own_views(r);
    const TurbidDomainRequestView& v = r.view();
    EXPECT_EQ(v.domain_key, 42u);
    EXPECT_EQ(v.sampling_revision, 3u);
    EXPECT_EQ(v.candidate_limit, 8192u);
    EXPECT_EQ(v.descriptor.sample_budget, 8u);
    EXPECT_EQ(v.view.components.data[1].medium_id, 101u);
    EXPECT_EQ(v.view.overlap_offsets.count, 3u);
    EXPECT_EQ(v.offset_tables[1].data[1], 12u);
    EXPECT_EQ(v.offset_tables[2].data, nullptr);  // absent stays absent
    // Validation reads through the view's own pointers, now that the source is gone.
    EXPECT_NO_THROW(v.view.validate());
}

TEST(TurbidDomainRequest, CopiesOutliveAndMovesEmptyTheirSource) {
    const RequestFixture f;
    // Both copies are made from this object, which is then destroyed before either is read.
    auto original = std::make_unique<TurbidDomainRequest>(f.view());
    const TurbidDomainRequest copy(*original);
    // Filled by assignment, so the assignment operator is tested as well as the copy constructor.
    TurbidDomainRequest assigned;
    assigned = *original;
    original.reset();
    // Under the sanitizer build, a view left pointing at the destroyed source fails here.
    for (const TurbidDomainRequest* r : {&copy, static_cast<const TurbidDomainRequest*>(&assigned)}) {
        expect_own_views(*r);
        EXPECT_EQ(r->view().view.components.data[0].instance_id, 10u);
        EXPECT_EQ(r->view().offset_tables[0].data[2], 8u);
    }

    TurbidDomainRequest source(f.view());
    const TurbidDomainRequest moved(std::move(source));
    expect_own_views(moved);
    // The moved-from request is read on purpose: it must be left empty in a defined way, not
    // merely destructible.
    expect_empty(source);
    EXPECT_EQ(source.view().domain_key, 42u);  // plain values are copied, not taken

    TurbidDomainRequest target;
    // The temporary ends with this statement, so the assigned request may keep no pointer into it.
    target = TurbidDomainRequest(f.view());
    expect_own_views(target);
    // A move assignment that emptied its source without noticing it was the same object would
    // leave target with nothing.
    TurbidDomainRequest& alias = target;
    target = std::move(alias);  // self-assignment keeps everything
    expect_own_views(target);
    EXPECT_EQ(target.components().size(), 2u);
}

TEST(TurbidDomainRequest, RefusesWhatItCannotCopy) {
    struct Case {
        const char* what;
        void (*change)(TurbidDomainRequestView&);
        std::string expected;
    };
    // Each case breaks one thing in a good view. In the last one the count is about 2^63, and
    // three floats per vertex no longer fit in 64 bits, so the size must be refused before
    // anything is allocated or read.
    const Case cases[] = {
        {"domain view", [](TurbidDomainRequestView& v) { v.view.revisions.property = 0; },
         "invalid: property revision must be non-zero"},
        {"descriptor", [](TurbidDomainRequestView& v) { v.descriptor.orientation_phi_bins = 0; },
         "invalid: Turbid orientation dimensions must be positive"},
        {"null vertices", [](TurbidDomainRequestView& v) { v.vertices.data = nullptr; },
         "invalid: vertices buffer length mismatch"},
        {"null table", [](TurbidDomainRequestView& v) { v.offset_tables[4] = {nullptr, 3}; },
         "invalid: part_triangle_offsets buffer length mismatch"},
        {"vertex count", [](TurbidDomainRequestView& v) { v.vertices.count = ~std::uint64_t{0} / 2; },
         "invalid: vertices size overflows size_t"},
    };
    const RequestFixture f;
    for (const Case& c : cases) {
        // A new view for each case, while the fixture behind it stays untouched.
        TurbidDomainRequestView v = f.view();
        c.change(v);
        EXPECT_EQ(outcome([&] { TurbidDomainRequest r(v); }), c.expected) << c.what;
    }
}

TEST(PrivateTurbidDomainKey, ModelAndGeometryIdsInOrder) {
    const std::vector<TurbidComponent> a = TurbidDomainFixture(2).components;
    // The literal pins the value for one component. A different hash could still pass the
    // comparisons below but would change the keys.
    EXPECT_EQ(private_turbid_domain_key(std::span(a.data(), 1)), 0xec15d70c3d804065ull);

    std::vector<TurbidComponent> other_fields = a;
    // Density, instance and medium do not enter the key, so domains that differ only in these
    // share it.
    other_fields[0].leaf_area_density = 9.0f;
    other_fields[1].instance_id = 77;
    other_fields[1].medium_id = 5;
    EXPECT_EQ(private_turbid_domain_key(other_fields), private_turbid_domain_key(a));

    std::vector<TurbidComponent> other_geometry = a;
    other_geometry[1].geometry_id = 12;
    EXPECT_NE(private_turbid_domain_key(other_geometry), private_turbid_domain_key(a));
    // Starts from the list with the changed geometry id, and only the order differs, so the key
    // must depend on the sequence.
    const std::vector<TurbidComponent> reordered = {other_geometry[1], other_geometry[0]};
    EXPECT_NE(private_turbid_domain_key(reordered), private_turbid_domain_key(other_geometry));
}

TEST(TurbidRequestChecks, ShapesCountsAndCandidateLimit) {
    using Extents = std::vector<std::int64_t>;
    struct Case {
        const char* what;
        std::function<void()> check;
        std::string expected;
    };
    // Shape checks look at the number of dimensions as well as their sizes: {12, 3, 1} is refused
    // although it begins with a valid pair, and an empty shape gets the ordinary message. A length
    // of 0 passes as a table, since only its single dimension is checked here. The limit
    // 4294967295 is 2^32 - 1 and comes back unchanged; one more is an overflow.
    const Case cases[] = {
        {"vertices", [] { check_turbid_vertex_array_shape(Extents{8, 3}); }, "ok"},
        {"vertex pairs", [] { check_turbid_vertex_array_shape(Extents{8, 2}); },
         "invalid: vertices must have float32 shape [n, 3]"},
        {"flat vertices", [] { check_turbid_vertex_array_shape(Extents{24}); },
         "invalid: vertices must have float32 shape [n, 3]"},
        {"unconverted vertices", [] { check_turbid_vertex_array_shape({}); },
         "invalid: vertices must have float32 shape [n, 3]"},
        {"triangles", [] { check_turbid_triangle_array_shape(Extents{12, 3, 1}); },
         "invalid: triangles must have uint32 shape [n, 3]"},
        {"owner table", [] { check_turbid_offset_table_shape(2, Extents{3, 1}); },
         "invalid: component_part_offsets must have uint64 shape [owners+1]"},
        {"part table", [] { check_turbid_offset_table_shape(3, Extents{}); },
         "invalid: part_vertex_offsets must have uint64 shape [parts+1]"},
        {"table", [] { check_turbid_offset_table_shape(4, Extents{0}); }, "ok"},
        {"values", [] { check_turbid_value_count("object_to_world", 9, 12); },
         "invalid: object_to_world must contain 12 values"},
        {"property ids", [] { check_turbid_property_id_count(3); },
         "invalid: property_ids must contain four stable identifiers"},
        {"limit", [] { EXPECT_EQ(checked_turbid_candidate_limit(4294967295u), 4294967295u); }, "ok"},
        {"limit above 32 bits", [] { checked_turbid_candidate_limit(4294967296u); },
         "overflow: Turbid candidate limit exceeds uint32 candidate indexing"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.check), c.expected) << c.what;
}

}  // namespace
