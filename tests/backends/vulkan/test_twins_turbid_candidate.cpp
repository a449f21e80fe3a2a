// The Turbid candidate twin against the CPU candidate generator's
// functions: the first and last candidate indices, stream keys 0 and
// 2^32 - 1, every leaf-angle code (and one past them), the fixed-point
// angles at the quadrant edges, and points inside, outside and on a face,
// an edge and a vertex of a closed box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/shading/pcg32.h"
#include "core/shading/turbid_candidate.h"
#include "core/device/closed_triangle_boundary.h"
#include "tests/backends/vulkan/twins/turbid_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

// The unit box, wound counter-clockwise seen from outside.
std::vector<turbid::ClosedBoundaryTriangle> unit_box() {
    // The bits of a corner number are its coordinates: bit 0 is x, bit 1 is y, bit 2 is z, so
    // corner 6 (binary 110) is (0, 1, 1). The rows are the faces x=0, x=1, y=0, y=1, z=0 and z=1.
    const uint32_t quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    auto vertex = [](uint32_t i) {
        return turbid::ClosedBoundaryVertex{float(i & 1u), float((i >> 1) & 1u), float((i >> 2) & 1u), 0.0f};
    };
    std::vector<turbid::ClosedBoundaryTriangle> triangles;
    // Both halves share the diagonal q[0] to q[2] and keep the quad's winding, which gives 12
    // outward-facing triangles.
    for (const auto& q : quads) {
        triangles.push_back({{vertex(q[0]), vertex(q[1]), vertex(q[2])}});
        triangles.push_back({{vertex(q[0]), vertex(q[2]), vertex(q[3])}});
    }
    return triangles;
}

// Runs 32 indices x 3 keys x 7 distributions = 672 cases through the device program in one batch,
// then recomputes each on the CPU. The intermediate values are compared before the finished
// candidate, so a disagreement points to the step where it arose.
TEST_F(TwinTest, TurbidCandidatesMatchTheCpuGenerator) {
    const std::vector<turbid::ClosedBoundaryTriangle> box = unit_box();
    std::vector<uint32_t> indices{0, 1, 2, 3, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    Pcg32 draw;
    // The fixed seed makes the table repeatable. The same generator supplies the random indices
    // and later the random angles, so one more draw here changes every random angle after it.
    draw.seed(73, 1);
    for (int k = 0; k < 24; ++k) indices.push_back(draw.next_u32());
    const uint32_t keys[] = {0u, 0xFFFFFFFFu, 0x12345678u};
    const uint32_t angles[] = {0u, 1u, 0x3FFFFFFFu, 0x40000000u, 0x80000000u, 0xC0000000u, 0xC0000001u, 0xFFFFFFFFu};
    // Inside, outside, on a face, an edge and a vertex, a hair inside and outside a face.
    const Vec3f points[] = {{0.5f, 0.5f, 0.5f},       {1.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 1.0f}, {0.0f, 0.3f, 0.7f},
                            {1.0f, 0.5f, 0.0f},       {1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.9999999f},
                            {0.5f, 0.5f, 1.0000001f}, {0.25f, 1.0f, 1.0f}};
    std::vector<TurbidCandidateCase> cases;
    // Counts cases across all three loops and is not reset, since the choices below cycle on it.
    // The 7 distributions share no factor with the 10 points, so every distribution meets every
    // point within 70 cases.
    size_t n = 0;
    for (const uint32_t index : indices) {
        for (const uint32_t key : keys) {
            for (uint32_t distribution = 0; distribution <= 6; ++distribution, ++n) {
                TurbidCandidateCase c{};
                c.index = index;
                c.key = key;
                c.distribution = distribution;
                // Every third case takes a listed angle: n = 3 uses angles[1], n = 27 wraps round
                // to angles[1] again, and n = 4 draws at random. Over the 672 cases each listed
                // angle meets each distribution four times.
                c.angle = n % 3 == 0 ? angles[n / 3 % 8] : draw.next_u32();
                c.point = v4(points[n % 10]);
                c.triangle_count = static_cast<uint32_t>(box.size());
                c.orientation = n % 5 == 4 ? -1 : 1;
                // The box's own bounds, or a box half outside it.
                c.bounds_min = n % 2 ? glsl::vec4{0, 0, 0, 0} : glsl::vec4{-0.5f, 0.25f, 0.5f, 0};
                // Even cases reach past the box on each axis: only x 0 to 0.75, y 0.25 to 1 and z
                // 0.5 to 1 overlap it, about 13 percent of the volume.
                c.bounds_max = n % 2 ? glsl::vec4{1, 1, 1, 0} : glsl::vec4{0.75f, 2.0f, 1.5f, 0};
                cases.push_back(c);
            }
        }
    }
    // The triangles cross as raw bytes, so the program must read them with the memory layout of
    // ClosedBoundaryTriangle.
    const std::vector<TurbidCandidateResult> device =
        run_twin<TurbidCandidateResult>(*context, twin_program("twin_turbid_candidate"), cases, {table_bytes(box)});
    // Transcendental functions of the device differ from libm in the last bits.
    const FloatBound normal_bound{64, 1e-5f, 1e-5f};
    TwinComparison cmp;
    size_t accepted = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const TurbidCandidateCase& c = cases[i];
        const TurbidCandidateResult& d = device[i];
        for (uint32_t dim = 0; dim < 5; ++dim) {
            const uint32_t x = sobol_coordinate(dim, c.index);
            // The azimuth dimension has a scramble selector of its own; the other dimensions use
            // their number. The input is the host's x, so the expected value does not depend on
            // the device's Sobol result.
            const uint32_t s =
                scramble_sobol_coordinate(x, c.key, dim == kTurbidSobolAzimuth ? kTurbidScrambleAzimuth : dim);
            cmp.exact("sobol_coordinate", i, d.sobol[dim], x);
            cmp.exact("scramble_sobol_coordinate", i, d.scrambled[dim], s);
            cmp.bits("turbid_unit_value", i, d.unit[dim], turbid_unit_value(s));
        }
        cmp.exact("leaf_angle_cdf_q32", i, d.cdf, leaf_angle_cdf_q32(c.distribution, c.angle));
        // The shift leaves at most 0x3FFFFFFF, so the cast to a signed integer cannot turn
        // negative.
        cmp.exact("cordic_sin_q30", i, d.sine, cordic_sin_q30(static_cast<int32_t>(c.angle >> 2)));
        cmp.exact("lowbias32", i, d.hash, turbid::lowbias32(c.key ^ c.index));
        // Tests the listed point, not the generated candidate, so faces, edges and vertices are
        // reached whatever the generator produces.
        const bool inside = turbid::closed_boundary_contains(box.data(), box.size(), v3(c.point), c.orientation);
        cmp.exact("closed_boundary_contains", i, d.inside, uint32_t{inside});
        const Vec3f normal = sample_candidate_leaf_normal(static_cast<uint8_t>(c.distribution), c.index, c.key);
        cmp.close("normal x", i, d.normal.x, normal.x, normal_bound);
        cmp.close("normal y", i, d.normal.y, normal.y, normal_bound);
        cmp.close("normal z", i, d.normal.z, normal.z, normal_bound);

        // The bounds and the leaf-angle distribution are assigned below and must be in place
        // before the generator reads the stream.
        TurbidCandidateStream stream{box.data(), box.size(), c.orientation, {}, {}, 0, c.key};
        const float lo[3] = {c.bounds_min.x, c.bounds_min.y, c.bounds_min.z};
        const float hi[3] = {c.bounds_max.x, c.bounds_max.y, c.bounds_max.z};
        for (int a = 0; a < 3; ++a) {
            stream.bounds_min[a] = lo[a];
            stream.bounds_max[a] = hi[a];
        }
        stream.leaf_angle_distribution = static_cast<uint8_t>(c.distribution);
        turbid::TurbidSamplingCandidate host{};
        turbid_sampling_candidates(stream, c.index, 0, &host);
        // Counts the host's outcomes only; the next comparison ties the device's status to them.
        accepted += host.status == turbid::kTurbidCandidateAccepted;
        cmp.exact("candidate status", i, d.status, host.status);
        cmp.exact("candidate index", i, d.candidate_index, host.candidate_index);
        // Positions keep the default bound of 4 ulps; only the normals get the wider one.
        cmp.close("candidate x", i, d.position.x, host.position[0]);
        cmp.close("candidate y", i, d.position.y, host.position[1]);
        cmp.close("candidate z", i, d.position.z, host.position[2]);
        cmp.close("candidate normal x", i, d.candidate_normal.x, host.normal[0], normal_bound);
        cmp.close("candidate normal y", i, d.candidate_normal.y, host.normal[1], normal_bound);
        cmp.close("candidate normal z", i, d.candidate_normal.z, host.normal[2], normal_bound);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
    // The table holds both outcomes of the boundary test.
    EXPECT_GT(accepted, cases.size() / 4);
    // With 672 cases this asks for 169 to 671 acceptances. If all cases ended alike, matching
    // statuses would say little about the boundary test.
    EXPECT_LT(accepted, cases.size());
}

}  // namespace
}  // namespace orvik::vulkan
