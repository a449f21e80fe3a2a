/*
 * Checks which complaint validate() gives for three kinds of SIF request, and in what order, by
 * comparing the whole text from outcome() with an expected string. A table row starts from a
 * common base, applies one small change and names the result; where a change breaks several rules,
 * the row fixes which one is reported first. Assembly and process requests start from the buffer
 * helpers below, while mesh requests carry counts alone. Rows that edit stored values do so before
 * request() is called, so the request describes the changed data.
 */
#include "physiology/sif_requests.h"

#include "tests/support/expect_error.h"
#include "tests/support/sif_request_buffers.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvik::physiology::MeshSifAssemblyRequest;
using orvik::physiology::SifAssemblyRequest;
using orvik::physiology::SifProcessRequest;
using orvik::test::outcome;
using orvik::test::SifAssemblyBuffers;
using orvik::test::SifProcessBuffers;

// Four such counts multiply to about 2^124 and three to about 2^93, both past a 64-bit size_t. One
// of them times 2 is only about 2^32, which size_t holds but a signed 32-bit index does not, so
// the tables can aim at either limit.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
using orvik::test::kNaN;

// One instance with a 2 x 1 x 1 grid in a stride of 4, one band, two samples.
SifAssemblyBuffers assembly_buffers() {
    SifAssemblyBuffers b;
    b.n_instances = 1;
    b.n_bands = 1;
    // The grid below uses 2 of these 4 cells. That leaves room for the row with 2 x 2 x 1 = 4
    // cells and makes 5 x 1 x 1 one cell too many.
    b.cell_stride = 4;
    b.theta_bins = 1;
    b.phi_bins = 2;
    // Two xyz triples, one per sample, both inside the unit box given by the bounds.
    b.positions = {0.25f, 0.5f, 0.5f, 0.75f, 0.5f, 0.5f};
    b.normals = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    b.instance_ids = {0, 0};
    b.grid_dims = {2, 1, 1};
    // One value per sample and band, so 2 x 1 = 2 entries. A zero is accepted, as in
    // direct_source; a negative value is not.
    b.source = {1.0f, 2.0f};
    b.direct_source = {0.5f, 0.0f};
    b.bounds_min = {0.0f, 0.0f, 0.0f};
    b.bounds_max = {1.0f, 1.0f, 1.0f};
    return b;
}

TEST(SifRequests, AssemblySizesAreCheckedInOrderBeforeAnyBuffer) {
    struct Case {
        const char* name;
        // The generic lambdas in the table get their auto& type from this signature.
        std::function<void(SifAssemblyRequest&)> change;
        std::string expected;
    };
    // Wrapping of size_t comes before the device limit: with four counts at kMax the bounds size,
    // 3 x kMax, is too large for the device as well, yet the joint field is named. In the joint
    // row 2^16 cells and 2^16 x 2 angle bins fit on their own; only their product, 2^33, does not.
    const Case cases[] = {
        {"valid", [](auto&) {}, "ok"},
        {"joint field wraps", [](auto& q) { q.n_instances = q.cell_stride = q.theta_bins = q.phi_bins = kMax; },
         "invalid: SIF joint field size overflows size_t"},
        // Each change below also takes a later size beyond the device limit:
        // the first in the order of the checks is named.
        {"samples first", [](auto& q) { q.n_samples = 1 << 30, q.n_instances = 1 << 30; },
         "invalid: sample xyz exceeds native device indexing"},
        {"bounds next", [](auto& q) { q.n_instances = 1 << 30; }, "invalid: bounds xyz exceeds native device indexing"},
        {"source", [](auto& q) { q.n_bands = 1 << 30, q.n_samples = 4; },
         "invalid: SIF source exceeds native device indexing"},
        {"spatial", [](auto& q) { q.cell_stride = kMax, q.n_bands = 2; },
         "invalid: SIF spatial field exceeds native device indexing"},
        {"orientation", [](auto& q) { q.theta_bins = 1 << 16, q.phi_bins = 1 << 16; },
         "invalid: SIF orientation field exceeds native device indexing"},
        {"joint", [](auto& q) { q.cell_stride = 1 << 16, q.theta_bins = 1 << 16; },
         "invalid: SIF joint field exceeds native device indexing"},
        {"counts in order", [](auto& q) { q.phi_bins = 0, q.n_samples = 0; }, "invalid: n_samples must be positive"},
        {"null positions", [](auto& q) { q.positions = {}; }, "invalid: positions buffer length mismatch"},
        {"short bounds", [](auto& q) { q.bounds_max = q.bounds_max.first(2); },
         "invalid: bounds_max buffer length mismatch"},
    };
    // One const set serves the whole table, because a change goes to q, which is made again for
    // each row.
    const SifAssemblyBuffers b = assembly_buffers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SifAssemblyRequest q = b.request();
        c.change(q);
        EXPECT_EQ(outcome([&] { q.validate(); }), c.expected);
    }
}

// Here the counts stay valid and the contents break the rules.
TEST(SifRequests, AssemblyValues) {
    struct Case {
        const char* name;
        std::function<void(SifAssemblyBuffers&)> change;
        std::string expected;
    };
    // Wrapping and the device limit come before the stride: 2^16 x 2^16 x 1 = 2^32 cells also
    // exceed the stride of 4, yet the device limit is named. The flat box sets bounds_max[2] equal
    // to bounds_min[2], so an extent of 0 fails. With one instance the only valid id is 0. The
    // value -1e-30f shows that the sign test has no tolerance.
    const Case cases[] = {
        {"grid fills the stride", [](auto& b) { b.grid_dims = {2, 2, 1}; }, "ok"},
        {"grid one cell more", [](auto& b) { b.grid_dims = {5, 1, 1}; },
         "invalid: SIF grid_dims must be positive and fit cell_stride"},
        {"cells wrap", [](auto& b) { b.grid_dims = {kMax, kMax, kMax}; },
         "invalid: SIF instance cell size overflows size_t"},
        {"cells beyond the device", [](auto& b) { b.grid_dims = {1 << 16, 1 << 16, 1}; },
         "invalid: SIF instance cell exceeds native device indexing"},
        {"zero grid", [](auto& b) { b.grid_dims = {2, 0, 1}; }, "invalid: SIF grid_dims must be positive"},
        {"flat box", [](auto& b) { b.bounds_max[2] = 0.0f; }, "invalid: SIF instance bounds must have positive extent"},
        {"instance id", [](auto& b) { b.instance_ids[1] = 1; }, "invalid: instance_ids is out of range"},
        {"negative direct source", [](auto& b) { b.direct_source[1] = -1e-30f; },
         "invalid: SIF source cannot be negative"},
        {"NaN normal", [](auto& b) { b.normals[4] = kNaN; }, "invalid: normals contains a non-finite value"},
        // Finiteness comes before the instance ids.
        {"NaN bound and bad id", [](auto& b) { b.bounds_min[0] = kNaN, b.instance_ids[0] = -1; },
         "invalid: bounds_min contains a non-finite value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made again for each row because the change writes into the buffers; a shared set would
        // carry one row's damage into the next.
        SifAssemblyBuffers b = assembly_buffers();
        c.change(b);
        const SifAssemblyRequest q = b.request();
        EXPECT_EQ(outcome([&] { q.validate(); }), c.expected);
    }
}

// Two elements, two bands, one material, band 1 selected.
SifProcessBuffers process_buffers() {
    SifProcessBuffers b;
    b.n_elements = 2;
    b.n_bands = 2;
    // Bands of one element lie together: index = element x 2 + band, so index 1 is element 0, band
    // 1, and index 3 is element 1, band 1.
    b.absorbed_top = {2.0f, 4.0f, 1.0f, 1.0f};
    b.absorbed_bottom = {2.0f, 0.0f, 0.0f, 1.0f};
    b.selected_absorbed_top = {1.0f, 2.0f, 1.0f, 0.5f};
    b.selected_absorbed_bottom = {1.0f, 0.0f, 0.0f, 0.5f};
    b.absorption_partition_valid = {1, 0};
    // The -1 of element 1 is accepted, while 1 is out of range because material 0 is the only one.
    b.material_ids = {0, -1};
    b.material_phi_f = {0.02f};
    b.selected_band_indices = {1};
    return b;
}

TEST(SifRequests, ProcessRules) {
    // Selected values may exceed their face by 2e-5 x max(1, top + bottom):
    // element 0 band 1 has a total of 4 on its top face.
    const float within = 4.0f + 2e-5f * 4.0f;
    // The slack here is 2e-5 x max(1, 4 + 0) = 8e-5, so the two values are about 4.00008 and
    // 4.00016. Floats near 4 are about 5e-7 apart, so rounding cannot blur them together.
    const float beyond = 4.0f + 2.0f * 2e-5f * 4.0f;
    struct Case {
        const char* name;
        std::function<void(SifProcessBuffers&)> change;
        std::string expected;
    };
    // Three selected bands also hold a repeat, but their count against n_bands = 2 is checked
    // first. In the last row index 0 is wrong (9 selected of 2 absorbed) and so is index 3 (a
    // negative value). Index 0 is reported, so the check walks the indices across the arrays and
    // does not finish one array before the next.
    const Case cases[] = {
        {"valid", [](auto&) {}, "ok"},
        {"within tolerance", [&](auto& b) { b.selected_absorbed_top[1] = within; }, "ok"},
        {"beyond tolerance", [&](auto& b) { b.selected_absorbed_top[1] = beyond; },
         "invalid: SIF selected absorption is outside total absorbed energy"},
        {"no selected band", [](auto& b) { b.selected_band_indices.clear(); },
         "invalid: SIF selected-band count must be in [1, n_bands]"},
        {"too many selected bands", [](auto& b) { b.selected_band_indices = {0, 1, 1}; },
         "invalid: SIF selected-band count must be in [1, n_bands]"},
        {"repeated band", [](auto& b) { b.selected_band_indices = {0, 0}; },
         "invalid: selected_band_indices must be strictly increasing and in range"},
        {"selected set without flags", [](auto& b) { b.absorption_partition_valid.clear(); },
         "invalid: absorption_partition_valid buffer length mismatch"},
        {"selected NaN", [](auto& b) { b.selected_absorbed_bottom[3] = kNaN; },
         "invalid: selected_absorbed_bottom contains a non-finite value"},
        // Per element, the material comes before the flag; element 0 first.
        {"element order", [](auto& b) { b.absorption_partition_valid[0] = 2, b.material_ids[1] = 1; },
         "invalid: absorption_partition_valid must be boolean"},
        {"element rules", [](auto& b) { b.absorption_partition_valid[1] = 2, b.material_ids[1] = 1; },
         "invalid: material_ids is out of range"},
        {"element yield", [](auto& b) { b.element_phi_f = {0.5f, 1.5f}; }, "invalid: element_phi_f must be in [0, 1]"},
        {"element yield length", [](auto& b) { b.element_phi_f = {0.5f}; },
         "invalid: element_phi_f buffer length mismatch"},
        {"spectrum index order", [](auto& b) { b.absorbed_bottom[3] = -1.0f, b.selected_absorbed_top[0] = 9.0f; },
         "invalid: SIF selected absorption is outside total absorbed energy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SifProcessBuffers b = process_buffers();
        c.change(b);
        const SifProcessRequest q = b.request();
        EXPECT_EQ(outcome([&] { q.validate(); }), c.expected);
    }
    // Built without buffers, since real ones would need about 2^32 floats per spectrum. The other
    // counts are set to pass their own checks, so that kMax x 2 is the size that fails, ahead of
    // the missing buffers.
    SifProcessRequest huge;
    huge.n_elements = kMax;
    huge.n_bands = 2;
    huge.selected_band_count = 1;
    huge.n_materials = 1;
    EXPECT_EQ(outcome([&] { huge.validate(); }), "invalid: SIF process spectrum exceeds native device indexing");
}

TEST(SifRequests, MeshSizes) {
    struct Case {
        const char* name;
        std::function<void(MeshSifAssemblyRequest&)> change;
        std::string expected;
    };
    // The products behind the rows are elements x excitation bands for APAR, materials x emission
    // x excitation bands for EEM, and elements x emission bands for the source; 2^20 x 2^12 = 2^32
    // breaks one at a time.
    const Case cases[] = {
        {"no elements", [](auto& q) { q.n_elements = 0; }, "invalid: n_elements must be positive"},
        // The emission count is checked after the APAR size, before the
        // device limit.
        {"no emission bands", [](auto& q) { q.n_emission_bands = 0, q.n_elements = kMax, q.n_excitation_bands = 2; },
         "invalid: n_emission_bands must be positive"},
        {"matrices wrap", [](auto& q) { q.n_materials = q.n_emission_bands = q.n_excitation_bands = kMax; },
         "invalid: mesh SIF EEM size overflows size_t"},
        {"APAR first", [](auto& q) { q.n_elements = 1 << 20, q.n_excitation_bands = 1 << 12; },
         "invalid: mesh SIF APAR exceeds native device indexing"},
        {"matrices", [](auto& q) { q.n_materials = 1 << 20, q.n_emission_bands = 1 << 12; },
         "invalid: mesh SIF EEM exceeds native device indexing"},
        {"sources", [](auto& q) { q.n_elements = 1 << 20, q.n_emission_bands = 1 << 12; },
         "invalid: mesh SIF source exceeds native device indexing"},
        {"buffers after sizes", [](auto&) {}, "invalid: material_slots buffer length mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshSifAssemblyRequest q;
        // With every count at 1 the sizes pass, so an unchanged request gets as far as the first
        // buffer, material_slots, which is not set.
        q.n_elements = q.n_materials = q.n_excitation_bands = q.n_emission_bands = 1;
        c.change(q);
        EXPECT_EQ(outcome([&] { q.validate(); }), c.expected);
    }
}

}  // namespace
