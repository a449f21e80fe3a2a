/*
 * Checks how Python dictionaries become Turbid sampling requests, domain descriptors and full
 * domain requests. Each case starts from a valid unit-cube scope, edits it with Python statements,
 * and passes the request "C", the configuration "K" or both to a parser. Bad input is compared as
 * one outcome string, which fixes the kind of error as well as its text; good input is checked
 * field by field in the resulting view. Several cases carry more than one fault, so they also pin
 * the order in which the parsers check their input.
 */
#include "tests/support/python_test_support.h"
#include "turbid/bindings/domain_request_reader.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <string>

namespace py = pybind11;

namespace {

using namespace orvik::turbid;
using orvik::test::python_outcome;

// Runs Python statements on a fresh scope holding a request "C" for the
// unit cube (8 float32 vertices, 12 uint32 triangles, one component) and a
// sampling configuration "K"; returns the scope.
py::dict cube(const char* statements = "") {
    // Used as the locals of both exec calls, so that np, C, K and whatever the statements assign
    // end up here and not in the shared globals.
    py::dict scope;
    // Vertices run with z fastest, so corner (x, y, z) has index 4x + 2y + z and the last one, 7,
    // is (1, 1, 1). The triangles are a counting pattern modulo 8, starting 0 1 2, 3 4 5, 6 7 0:
    // valid indices of the right shape, not the faces of the cube.
    py::exec(R"(
import numpy as np
C = {
    "components": [{"instance_id": 1, "model_id": 7, "medium_id": 3, "geometry_id": 11,
                    "bounds_min": [0, 0, 0], "bounds_max": [1, 1, 1], "leaf_area_density": 2.0,
                    "leaf_length": 0.05, "leaf_width": 0.02, "leaf_angle_distribution": "spherical"}],
    "vertices": np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], dtype=np.float32),
    "triangles": (np.arange(36, dtype=np.uint32) % 8).reshape(12, 3),
}
K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4,
     "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
)",
             py::globals(), scope);
    // Runs second in the same scope, so the statements can edit or delete entries of C and K and
    // use np. An empty string leaves the valid base as it is.
    py::exec(statements, py::globals(), scope);
    return scope;
}

// Fixes quality, seed and budget to valid values, so that a refusal can come only from the request
// or from candidate_limit.
TurbidDomainRequestInput read_cube(const py::dict& scope, std::uint64_t candidate_limit = 0) {
    return parse_turbid_sampling_request(scope["C"], "preview", 1, 0, candidate_limit);
}

// Each case changes the cube request in Python before the shared reader reads it.
TEST(TurbidSamplingRequestReader, RefusesEachBadValueWithItsKind) {
    struct Case {
        const char* statements;
        std::string expected;
    };
    // The edits sit next to a boundary or leave an earlier field valid so that a later check is
    // reached. Float64 vertices of shape (8, 3) pass, so the error names the triangles;
    // component_vertex_offsets is well formed, so the error names the triangle offsets; 2**64 is
    // one more than a uint64 holds. A component that is the integer 5 fails in Python itself,
    // hence the bare TypeError.
    const Case cases[] = {
        {"", "ok"},
        // Refused before any array is converted.
        {"del C['triangles']; C['vertices'] = 'not an array'",
         "invalid: Turbid sampling diagnostic requires components, vertices, and triangles"},
        {"del C['components']", "invalid: Turbid sampling diagnostic requires components, vertices, and triangles"},
        {"C['vertices'] = np.zeros((8, 2), np.float32)", "invalid: vertices must have float32 shape [n, 3]"},
        {"C['vertices'] = np.zeros(24, np.float32)", "invalid: vertices must have float32 shape [n, 3]"},
        {"C['vertices'] = 'abc'", "invalid: vertices must have float32 shape [n, 3]"},
        {"C['vertices'] = np.zeros((8, 3)); C['triangles'] = [[0, 1], [2, 3]]",
         "invalid: triangles must have uint32 shape [n, 3]"},
        {"C['part_vertex_offsets'] = np.zeros((2, 2))",
         "invalid: part_vertex_offsets must have uint64 shape [parts+1]"},
        {"C['component_vertex_offsets'] = [0, 8]; C['component_triangle_offsets'] = 5",
         "invalid: component_triangle_offsets must have uint64 shape [owners+1]"},
        {"C['components'] = 5", "type: Object of type 'int' is not an instance of 'sequence'"},
        {"C['components'] = [5]", "TypeError"},
        {"C['components'][0]['object_to_world'] = [1.0] * 9", "invalid: object_to_world must contain 12 values"},
        {"C['components'][0]['bounds_max'] = 1.0", "type: Object of type 'float' is not an instance of 'sequence'"},
        {"C['components'][0]['bounds_min'] = [0, 0]", "invalid: bounds_min must contain 3 values"},
        {"C['components'][0]['property_ids'] = [1, 2, 3]",
         "invalid: property_ids must contain four stable identifiers"},
        {"C['components'][0]['leaf_angle_distribution'] = 'Spherical'",
         "invalid: unknown de Wit leaf-angle distribution: Spherical"},
        {"del C['components'][0]['leaf_width']", "KeyError"},
        {"del C['components'][0]['geometry_id']", "KeyError"},
        {"C['components'][0]['sidedness'] = 1.0", "type: sidedness must be a non-negative integer in range"},
        {"C['components'][0]['closed_orientation'] = 200", "type: closed_orientation must be an integer in range"},
        {"C['components'][0]['instance_id'] = -1", "type: instance_id must be a non-negative integer in range"},
        {"C['overlap_medium_ids'] = [1.5]", "cast"},
        {"C['domain_revision'] = 2**64", "type: domain_revision must be a non-negative integer in range"},
    };
    // A new scope per case keeps one case's edits from reaching the next.
    for (const Case& c : cases) {
        const py::dict scope = cube(c.statements);
        EXPECT_EQ(python_outcome([&] { read_cube(scope); }), c.expected) << c.statements;
    }
}

// The list times 3 repeats one dictionary object, so component 1 is replaced by a changed copy;
// editing it in place would change all three components.
TEST(TurbidSamplingRequestReader, ConvertsArraysAndFillsTheDefaults) {
    // Float64 vertices as nested lists; a component given only its required keys.
    const py::dict scope = cube(R"(
C['vertices'] = np.asarray(C['vertices'], dtype=np.float64).tolist()
C['components'] = [{k: v for k, v in C['components'][0].items() if k not in ('bounds_min', 'bounds_max')}] * 3
C['components'][1] = dict(C['components'][1], medium_id=4, property_ids=[5, 6, 7, 8], sidedness=1)
C['part_triangle_offsets'] = [0, 12]
)");
    // Quality "high", seed 9, a budget of 0 that leaves the choice to the quality, and candidate
    // limit 77.
    const TurbidDomainRequestInput in = parse_turbid_sampling_request(scope["C"], "high", 9, 0, 77);
    const TurbidDomainRequestView& v = in.view;
    ASSERT_EQ(v.vertices.count, 8u);
    EXPECT_EQ(v.vertices.data[3 * 7 + 2], 1.0f);  // the last corner, (1, 1, 1)
    EXPECT_EQ(v.triangles.count, 12u);
    // One part needs parts + 1 = 2 offsets, here [0, 12]. A table the request does not give keeps
    // a null pointer, as table 0 shows.
    EXPECT_EQ(v.offset_tables[4].count, 2u);
    EXPECT_EQ(v.offset_tables[0].data, nullptr);

    ASSERT_EQ(v.view.components.count, 3u);
    const TurbidComponent& c = v.view.components.data[0];
    // Without object_to_world a component gets the identity as three rows of four, with the
    // translation at indices 3, 7 and 11.
    EXPECT_EQ(c.object_to_world, (std::array<float, 12>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(c.bounds_max, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(c.sidedness, 2);
    EXPECT_EQ(c.closed_orientation, 1);
    EXPECT_EQ(c.boundary_geometry_kind, 0);
    // An absent parent or alias reads as kMissingStableId, whereas absent property_ids read as
    // zeros.
    EXPECT_EQ(c.parent_medium_id, kMissingStableId);
    EXPECT_EQ(c.alias_medium_id, kMissingStableId);
    EXPECT_EQ(c.property_ids, (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(c.leaf_width, 0.02f);
    EXPECT_EQ(v.view.components.data[1].property_ids, (std::array<std::uint64_t, 4>{5, 6, 7, 8}));
    EXPECT_EQ(v.view.components.data[1].sidedness, 1);

    // Three components need 3 + 1 offsets. With no overlap media all four are 0, so each
    // component's range is empty.
    EXPECT_EQ(std::vector<std::uint64_t>(v.view.overlap_offsets.data, v.view.overlap_offsets.data + 4),
              (std::vector<std::uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(v.view.overlap_medium_ids.count, 0u);
    EXPECT_EQ(v.view.contract_revision, 1u);
    EXPECT_EQ(v.view.revisions.microclimate, 1u);
    EXPECT_EQ(v.sampling_revision, 1u);
    EXPECT_EQ(v.domain_key, 0u);  // only the domain path derives a key
    EXPECT_EQ(v.descriptor.sample_budget, 16384u);
    EXPECT_EQ(v.descriptor.seed, 9u);
    EXPECT_EQ(v.descriptor.orientation_phi_bins, 8u);
    EXPECT_EQ(v.candidate_limit, 77u);
    // Zero bounds have no extent: the reader keeps them, the view check refuses them.
    orvik::test::expect_error<std::invalid_argument>([&] { v.view.validate(); },
                                                     "Turbid component bounds must have positive extent");
}

// The limit may be at most 2^32 - 1 = 4294967295. The last check combines three faults, an unknown
// distribution, the unknown quality "best" and a limit of 2^33; the distribution is reported, so
// components are read before the other two are judged.
TEST(TurbidSamplingRequestReader, QualityAndCandidateLimitComeLast) {
    const py::dict scope = cube();
    EXPECT_EQ(python_outcome([&] { read_cube(scope, 4294967295u); }), "ok");
    EXPECT_EQ(python_outcome([&] { read_cube(scope, 4294967296u); }),
              "overflow: Turbid candidate limit exceeds uint32 candidate indexing");
    const py::dict bad_component = cube("C['components'][0]['leaf_angle_distribution'] = 'Spherical'");
    EXPECT_EQ(python_outcome([&] { parse_turbid_sampling_request(bad_component["C"], "best", 1, 0, 1ull << 33); }),
              "invalid: unknown de Wit leaf-angle distribution: Spherical");
}

TEST(TurbidSamplingConfig, SixRequiredKeysAndTheDescriptorRules) {
    struct Case {
        const char* statements;
        std::string expected;
    };
    // Two cases land exactly on 2^32: a budget of 4194304 at 1024 candidates per sample, and 65536
    // * 65536 orientation bins. Quality names must match exactly, without folding case or trimming
    // the trailing space.
    const Case cases[] = {
        {"", "ok"},
        {"K['sample_budget'] = 4194304",
         "overflow: Turbid accepted sample budget exceeds the native candidate/index limit"},
        {"K['quality'] = 'Standard'", "invalid: unknown Turbid sampling quality: Standard"},
        {"K['quality'] = 'standard '", "invalid: unknown Turbid sampling quality: standard "},
        {"del K['max_samples_per_leaf_cell']", "KeyError"},
        {"K['seed'] = 1.0", "type: seed must be a non-negative integer in range"},
        {"K['sample_budget'] = 2**32", "type: sample_budget must be a non-negative integer in range"},
        {"K['orientation_theta_bins'] = 0", "invalid: Turbid orientation dimensions must be positive"},
        {"K['max_samples_per_leaf_cell'] = 0", "invalid: Turbid maximum samples per leaf cell must be positive"},
        {"K['orientation_theta_bins'] = K['orientation_phi_bins'] = 65536",
         "invalid: Turbid orientation exceeds native device indexing"},
    };
    for (const Case& c : cases) {
        const py::dict scope = cube(c.statements);
        EXPECT_EQ(python_outcome([&] { parse_turbid_domain_descriptor(scope["K"]); }), c.expected) << c.statements;
    }
    // The temporary scope lives until the end of this statement, long enough for the parser to
    // read K. Its budget of 0 becomes 16384 under "high".
    const TurbidDomainDescriptor d = parse_turbid_domain_descriptor(cube("K['quality'] = 'high'")["K"]);
    EXPECT_EQ(d.sample_budget, 16384u);
    EXPECT_EQ(d.quality, static_cast<std::uint8_t>(TurbidSamplingQuality::high));
}

// The scope holds two variants of C: "other" changes leaf area density, instance and medium but
// keeps model and geometry, and "keyed" states its own domain_key.
TEST(TurbidDomainRequestReader, TakesTheConfigurationAndDerivesTheKey) {
    const py::dict scope = cube(R"(
K.update(sample_budget=3, seed=5, orientation_theta_bins=2, orientation_phi_bins=3, max_samples_per_leaf_cell=7)
C['transport_revision'] = 4
other = dict(C, components=[dict(C['components'][0], leaf_area_density=9.0, instance_id=2, medium_id=8)])
keyed = dict(C, domain_key=99)
)");
    const TurbidDomainRequestInput in = parse_turbid_domain_request(scope["K"], scope["C"]);
    const TurbidDomainDescriptor& d = in.view.descriptor;
    EXPECT_EQ(d.orientation_theta_bins, 2u);
    EXPECT_EQ(d.orientation_phi_bins, 3u);
    EXPECT_EQ(d.max_samples_per_leaf_cell, 7u);
    EXPECT_EQ(d.sample_budget, 3u);
    EXPECT_EQ(d.seed, 5u);
    // The domain path takes no limit from the caller; it allows 1024 candidates per budgeted
    // sample, here 3072.
    EXPECT_EQ(in.view.candidate_limit, 3u * 1024);
    EXPECT_EQ(in.view.view.revisions.transport, 4u);
    // Model 7 and geometry 11: the private key of that one component.
    EXPECT_EQ(in.view.domain_key, 0xec15d70c3d804065ull);
    // The derived key must not depend on density, instance or medium, so "other" gets the same
    // key. A key given in the request replaces the derived one.
    EXPECT_EQ(parse_turbid_domain_request(scope["K"], scope["other"]).view.domain_key, in.view.domain_key);
    EXPECT_EQ(parse_turbid_domain_request(scope["K"], scope["keyed"]).view.domain_key, 99u);

    // The whole request validates, and an owned copy outlives the Python objects.
    auto owned = std::make_unique<TurbidDomainRequest>(in.view);
    // The owned copy counts floats, 8 vertices * 3, whereas the view's vertices.count counts
    // vertices.
    EXPECT_EQ(owned->vertices().size(), 24u);

    // The largest budget that fits: 4194303 * 1024 = 4294966272, which is 1024 below 2^32.
    const py::dict largest = cube("K['sample_budget'] = 4194303");
    EXPECT_EQ(parse_turbid_domain_request(largest["K"], largest["C"]).view.candidate_limit, 4294966272u);
    // Both inputs are faulty. Missing triangles would give an "invalid" message, so KeyError can
    // only come from the missing seed.
    const py::dict no_triangles = cube("del C['triangles']; del K['seed']");
    EXPECT_EQ(python_outcome([&] { parse_turbid_domain_request(no_triangles["K"], no_triangles["C"]); }),
              "KeyError");  // the configuration is read first
}

}  // namespace
