/*
 * Checks the store of per-primitive and per-instance scene inputs: what its setters keep, what
 * they publish into the slots of a process table, and which calls they refuse. The helpers at the
 * top build consistent input arrays, and populated() turns them into a scene with data in place,
 * so the refusal tests can copy it, make one bad call and compare the copy with the original
 * through expect_same(). The later tests follow state that several calls share: the SIF band
 * count, the emission mode, and the descriptor rows that are appended behind the material rows.
 * Those depend on call order, so their steps can't be shuffled.
 */
#include "core/scene/primitive_inputs.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik {
namespace {

using orvik::test::kNaN;
// The scene of the examples: two instances of a quad and one of a 3-triangle mesh.
constexpr std::uint64_t kPrimitives = 7;
// A quad is two triangles, so 2 + 2 + 3 gives the 7 primitives above. The two counts differ, so a
// setter that checks a length against the wrong one fails here.
constexpr std::uint64_t kInstances = 3;

// The rows are built by aggregate initialisation, so the member order matters: {0, 0, 1, 0, 1,
// 0.5f, -1} sets quantity 1, count 1, constant 0.5 and fallback_field -1. The type is local to
// this test, so the calls that take a vector of it must be generic over the row type.
struct FieldRow {
    std::uint32_t source, value_type, quantity, offset, count;
    float constant;
    std::int32_t fallback_field;
};

// Returns a ramp that rises by one: filled(3, 5) is {5, 6, 7}. Distinct entries make a shifted,
// truncated or swapped copy show up in a comparison, which a constant array would hide.
std::vector<float> filled(std::size_t n, float first) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
    return v;
}

using orvik::test::message_of;

// Source fields for kInstances instances: 1 band, stride 8, 2 x 2 orientation bins, 2 x 2 x 2 grids.
InstanceSifSourceFields source_fields(std::int32_t stride = 8) {
    InstanceSifSourceFields f;
    f.spatial_cell_stride = stride;
    f.orientation_theta_bins = 2;
    f.orientation_phi_bins = 2;
    const std::size_t s = static_cast<std::size_t>(stride);
    // With stride 8 and 3 instances the lengths are 1 * 8 * 3 = 24 here, 4 * 3 = 12 for the
    // orientation spectra (2 x 2 bins), and 4 * 8 * 3 = 96 for each joint array. They follow the
    // stride argument, so source_fields(7) still has matching lengths and can fail only on its
    // grid.
    f.spatial_spectra = filled(1 * s * kInstances, 0);
    f.orientation_spectra = filled(4 * kInstances, 0);
    f.joint_spectra = filled(4 * s * kInstances, 0);
    f.direct_joint_spectra = filled(4 * s * kInstances, 0);
    f.bounds_min = std::vector<float>(3 * kInstances, 0.0f);
    f.bounds_max = std::vector<float>(3 * kInstances, 1.0f);
    // Each instance has three consecutive dimensions of 2, so its grid has 8 cells, exactly the
    // default stride. Any smaller stride makes the grid too large.
    f.grid_dims = std::vector<std::int32_t>(3 * kInstances, 2);
    return f;
}

// A scene with every input set once.
ScenePrimitiveInputs populated() {
    ScenePrimitiveInputs in("Embree");
    in.set_primitive_temperatures(std::vector<float>(kPrimitives, 300.0f), kPrimitives);
    in.set_primitive_emissivities(std::vector<float>(kPrimitives, 0.95f), kPrimitives);
    // 2 bands * 7 primitives make 14 values a face. The faces hold 1 to 14 and 100 to 113, with no
    // value in common, so mixing them up is visible.
    in.set_primitive_sif_spectra_sided(filled(2 * kPrimitives, 1), filled(2 * kPrimitives, 100), 2, kPrimitives);
    in.set_instance_turbid_thermal_state({{290, 291, 292}, {280, 281, 282}, {0.5f, 0.5f, 0.5f}, {0.9f, 0.9f, 0.9f}},
                                         kInstances);
    in.set_instance_sif_spectra(filled(2 * kInstances, 5), 2, kInstances);
    in.set_instance_sif_source_fields(source_fields(), 1, kInstances);
    return in;
}

// Everything a refused call must leave alone.
void expect_same(const ScenePrimitiveInputs& a, const ScenePrimitiveInputs& b) {
    // These are EXPECT checks rather than ASSERT checks, so one run reports each difference
    // instead of stopping at the first. An input added to the scene needs a line here too, or a
    // refused call could change it unnoticed.
    EXPECT_EQ(a.primitive_temperatures(), b.primitive_temperatures());
    EXPECT_EQ(a.primitive_emissivities(), b.primitive_emissivities());
    EXPECT_EQ(a.primitive_sif_spectra_sided(), b.primitive_sif_spectra_sided());
    EXPECT_EQ(a.n_sif_bands(), b.n_sif_bands());
    EXPECT_EQ(a.fluorescence_matrix_set_id(), b.fluorescence_matrix_set_id());
    EXPECT_EQ(a.sif_spectra_flag(), b.sif_spectra_flag());
    EXPECT_EQ(a.process_field_revision(), b.process_field_revision());
    EXPECT_EQ(a.instance_turbid_thermal_state().temperature_sunlit_k,
              b.instance_turbid_thermal_state().temperature_sunlit_k);
    EXPECT_EQ(a.instance_turbid_thermal_state().emissivity, b.instance_turbid_thermal_state().emissivity);
    EXPECT_EQ(a.instance_sif_spectra(), b.instance_sif_spectra());
    EXPECT_EQ(a.instance_sif_source_fields().spatial_spectra, b.instance_sif_source_fields().spatial_spectra);
    EXPECT_EQ(a.instance_sif_source_fields().spatial_cell_stride, b.instance_sif_source_fields().spatial_cell_stride);
    // The published slots are compared apart from the stored arrays above, because a setter could
    // restore its array and still leave a half-finished publication in the table.
    for (std::size_t s = 0; s < turbid::kProcessStateFieldSlots; ++s) {
        SCOPED_TRACE(s);
        const auto& x = a.process_table().slot(s);
        const auto& y = b.process_table().slot(s);
        EXPECT_EQ(x.present, y.present);
        EXPECT_EQ(x.values, y.values);
        EXPECT_EQ(x.descriptor.content_hash_value, y.descriptor.content_hash_value);
    }
}

TEST(ScenePrimitiveInputs, NewScene) {
    ScenePrimitiveInputs in("Embree");
    EXPECT_FALSE(in.thermal_mode());
    EXPECT_EQ(in.emission_mode(), EmissionMode::optical);
    EXPECT_EQ(in.n_sif_bands(), 0);
    // -1 stands for no matrix set, since 0 is an id in use: the plain SIF setter stores 0. The
    // descriptor rows below use -1 for an unpublished slot in the same way, because row 0 is a
    // possible index.
    EXPECT_EQ(in.fluorescence_matrix_set_id(), -1);
    EXPECT_EQ(in.process_field_revision(), 0u);
    EXPECT_FALSE(in.has_process_state_fields());
    for (std::int32_t row : in.process_field_rows()) EXPECT_EQ(row, -1);
}

TEST(ScenePrimitiveInputs, TemperaturesArePublishedIntoSlotZero) {
    ScenePrimitiveInputs in("Embree");
    in.set_primitive_temperatures(filled(kPrimitives, 300), kPrimitives);
    EXPECT_EQ(in.primitive_temperatures(), filled(kPrimitives, 300));
    // A successful publication takes the revision from 0 to 1, and the slot's descriptor records
    // that same number as its state_revision.
    EXPECT_EQ(in.process_field_revision(), 1u);
    const auto& slot = in.process_table().slot(0);
    ASSERT_EQ(slot.present, 1);
    EXPECT_EQ(slot.values, filled(kPrimitives, 300));
    EXPECT_EQ(slot.descriptor.producer, 2);
    EXPECT_EQ(slot.descriptor.state_revision, 1u);
    EXPECT_EQ(slot.descriptor.elements, 7);
    EXPECT_TRUE(in.has_process_state_fields());
    // Clearing empties the stored array and withdraws the slot. This was the only slot in use, so
    // has_process_state_fields() goes back to false.
    in.clear_primitive_temperatures();
    EXPECT_TRUE(in.primitive_temperatures().empty());
    EXPECT_FALSE(in.has_process_state_fields());
    EXPECT_EQ(in.process_field_revision(), 1u);  // the revision only grows
}

TEST(ScenePrimitiveInputs, SifSpectraStoreBothFacesAndPublish) {
    ScenePrimitiveInputs in("Embree");
    // One array of 2 * 7 = 14 values serves both faces, so 28 values are stored, the second half
    // repeating the first. Slots 4 and 5 receive one face each and are therefore equal.
    in.set_primitive_sif_spectra(filled(2 * kPrimitives, 1), 2, kPrimitives);
    std::vector<float> twice = filled(2 * kPrimitives, 1);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(in.primitive_sif_spectra_sided(), twice);
    EXPECT_EQ(in.n_sif_bands(), 2);
    EXPECT_EQ(in.fluorescence_matrix_set_id(), 0);
    EXPECT_TRUE(in.sif_spectra_flag());
    EXPECT_EQ(in.process_table().slot(4).values, in.process_table().slot(5).values);

    // The first band count, 3, becomes n_sif_bands(); the second count, 2, belongs to the next
    // array and doesn't affect it. The matrix set id changes from 0 to the 4 passed here.
    in.set_primitive_fluorescence_state_sided(filled(3 * kPrimitives, 1), filled(3 * kPrimitives, 2), 3,
                                              filled(2 * kPrimitives, 0), 2, filled(2 * kPrimitives, 0),
                                              filled(kPrimitives, 0), 4, kPrimitives);
    EXPECT_EQ(in.n_sif_bands(), 3);
    EXPECT_EQ(in.fluorescence_matrix_set_id(), 4);
    EXPECT_FALSE(in.sif_spectra_flag());
    EXPECT_EQ(in.primitive_sif_spectra_sided(), twice);  // the plain spectra are not touched
    // The revision counts calls, not slots: two successful setters bring it to 2, although each of
    // them filled more than one slot.
    EXPECT_EQ(in.process_field_revision(), 2u);
    for (std::size_t s = 1; s <= 5; ++s) EXPECT_EQ(in.process_table().slot(s).present, 1);

    // Besides the plain spectra, this clear withdraws slots 1 to 3, which only the fluorescence
    // call had filled, and resets the shared band count and the matrix set id.
    in.clear_primitive_sif_spectra();
    EXPECT_TRUE(in.primitive_sif_spectra_sided().empty());
    EXPECT_EQ(in.n_sif_bands(), 0);
    EXPECT_EQ(in.fluorescence_matrix_set_id(), -1);
    for (std::size_t s = 1; s <= 5; ++s) EXPECT_EQ(in.process_table().slot(s).present, 0);
}

TEST(ScenePrimitiveInputs, InstanceSifSpectraShareTheBandCount) {
    ScenePrimitiveInputs in = populated();
    // The clear zeroes the count although the primitive spectra are still stored, so n_sif_bands()
    // == 0 doesn't prove that the scene holds no spectra.
    in.clear_instance_sif_spectra();
    EXPECT_EQ(in.n_sif_bands(), 0);  // one band count for primitives and instances
    EXPECT_FALSE(in.primitive_sif_spectra_sided().empty());
}

TEST(ScenePrimitiveInputs, SourceFieldGridMayFillTheStride) {
    ScenePrimitiveInputs in("Embree");
    // This is the accepted edge of the grid check: the cell count may equal the stride. The
    // refusal table below has the same grid in stride 7, one cell too small.
    in.set_instance_sif_source_fields(source_fields(8), 1, kInstances);  // 2 x 2 x 2 = 8 cells
    EXPECT_EQ(in.instance_sif_source_fields().spatial_cell_stride, 8);
    in.clear_instance_sif_source_fields();
    EXPECT_EQ(in.instance_sif_source_fields().spatial_cell_stride, 0);
    EXPECT_TRUE(in.instance_sif_source_fields().grid_dims.empty());
}

using Call = std::function<void(ScenePrimitiveInputs&)>;

// One bad call and the exact text it must fail with. The name is only for the failure trace.
struct RefusalCase {
    const char* name;
    Call call;
    const char* message;
};

// Every refused setter leaves every input and every published slot as it was,
// including the ones refused only at publication (NaN, empty scene).
TEST(ScenePrimitiveInputs, RefusedCallsChangeNothing) {
    const std::uint64_t n = kPrimitives;
    const std::vector<RefusalCase> cases = {
        {"temperature count", [n](auto& in) { in.set_primitive_temperatures(filled(n + 1, 300), n); },
         "Embree primitive temperature count must equal n_primitives()"},
        {"NaN temperature",
         [n](auto& in) {
             auto t = filled(n, 300);
             // The length is right, so the count check passes and only the finite check at
             // publication can refuse the call. By then the setter must not have replaced the
             // stored temperatures.
             t[3] = kNaN;
             in.set_primitive_temperatures(t, n);
         },
         "process StateField values must be finite"},
        {"infinite temperature",
         [n](auto& in) {
             auto t = filled(n, 300);
             t[0] = std::numeric_limits<float>::infinity();
             in.set_primitive_temperatures(t, n);
         },
         "process StateField values must be finite"},
        {"temperatures on a scene without primitives", [](auto& in) { in.set_primitive_temperatures({}, 0); },
         "StateField quantity and dimensions must be defined"},
        {"emissivity count", [n](auto& in) { in.set_primitive_emissivities(filled(n - 1, 0), n); },
         "Embree primitive emissivity count must equal n_primitives()"},
        {"SIF bands 0", [n](auto& in) { in.set_primitive_sif_spectra({}, 0, n); },
         "Embree SIF band count must be positive"},
        {"SIF face size",
         [n](auto& in) { in.set_primitive_sif_spectra_sided(filled(2 * n, 0), filled(2 * n - 1, 0), 2, n); },
         "Embree sided primitive SIF spectra must each equal bands * n_primitives()"},
        {"SIF one-array size", [n](auto& in) { in.set_primitive_sif_spectra(filled(n, 0), 2, n); },
         "Embree sided primitive SIF spectra must each equal bands * n_primitives()"},
        {"SIF on a scene without primitives", [](auto& in) { in.set_primitive_sif_spectra_sided({}, {}, 1, 0); },
         "preassembled fluorescence source publication is incomplete"},
        {"NaN on the reverse face",
         [n](auto& in) {
             auto r = filled(2 * n, 0);
             // Index 13 is the last value of the second face. The check has to reach the end of
             // both faces before either one is published, or slot 4 would change while slot 5 is
             // refused.
             r[2 * n - 1] = kNaN;
             in.set_primitive_sif_spectra_sided(filled(2 * n, 0), r, 2, n);
         },
         "process StateField values must be finite"},
        {"fluorescence matrix set -1",
         [n](auto& in) {
             // Every array has the right length for 1 band, which leaves the id of -1 as the sole
             // reason for refusal.
             in.set_primitive_fluorescence_state_sided(filled(n, 0), filled(n, 0), 1, filled(n, 0), 1, filled(n, 0),
                                                       filled(n, 0), -1, n);
         },
         "primitive fluorescence StateField publication is incomplete"},
        {"fluorescence yield n + 1",
         [n](auto& in) {
             in.set_primitive_fluorescence_state_sided(filled(n, 0), filled(n, 0), 1, filled(n, 0), 1, filled(n, 0),
                                                       filled(n + 1, 0), 0, n);
         },
         "process StateField values do not match declared dimensions"},
        {"instance thermal state length",
         [](auto& in) { in.set_instance_turbid_thermal_state({{1, 2, 3}, {1, 2, 3}, {1, 2}, {1, 2, 3}}, kInstances); },
         "Embree instance turbid thermal state: every array length must equal num_instances()"},
        {"instance SIF bands", [](auto& in) { in.set_instance_sif_spectra({}, -1, kInstances); },
         "Embree instance SIF band count must be positive"},
        {"instance SIF size", [](auto& in) { in.set_instance_sif_spectra(filled(5, 0), 2, kInstances); },
         "Embree instance SIF spectrum size must equal bands * num_instances()"},
        {"source fields zero bins",
         [](auto& in) {
             auto f = source_fields();
             // A zero bin count would make the expected orientation and joint lengths zero as
             // well, so the dimensions are refused by their own message before lengths are
             // compared.
             f.orientation_phi_bins = 0;
             in.set_instance_sif_source_fields(f, 1, kInstances);
         },
         "Embree instance SIF source fields: dimensions must be positive"},
        {"source fields zero bands",
         [](auto& in) { in.set_instance_sif_source_fields(source_fields(), 0, kInstances); },
         "Embree instance SIF source fields: dimensions must be positive"},
        {"source fields joint length",
         [](auto& in) {
             auto f = source_fields();
             f.joint_spectra.pop_back();
             in.set_instance_sif_source_fields(f, 1, kInstances);
         },
         "Embree instance SIF source fields: array length mismatch"},
        {"source fields grid_dims length",
         [](auto& in) {
             auto f = source_fields();
             // Three dimensions for each of 3 instances make 9 entries, so this one is the tenth.
             // A surplus is refused just like a missing entry.
             f.grid_dims.push_back(1);
             in.set_instance_sif_source_fields(f, 1, kInstances);
         },
         "Embree instance SIF source fields: array length mismatch"},
        {"source fields length overflow",
         [](auto& in) {
             auto f = source_fields();
             // The stride and the band count are both 2^31 - 1 and the instance count is 2^62 - 1,
             // so their product is near 2^124. Wrapped 64-bit arithmetic could yield some small
             // length by chance; the call has to end as a length mismatch instead.
             f.spatial_cell_stride = std::numeric_limits<std::int32_t>::max();
             in.set_instance_sif_source_fields(f, std::numeric_limits<std::int32_t>::max(),
                                               std::numeric_limits<std::uint64_t>::max() / 4);
         },
         "Embree instance SIF source fields: array length mismatch"},
        {"grid 2 x 2 x 2 in stride 7",
         [](auto& in) { in.set_instance_sif_source_fields(source_fields(7), 1, kInstances); },
         "Embree instance SIF source fields: invalid instance grid"},
        {"grid with a zero dimension",
         [](auto& in) {
             auto f = source_fields();
             // Entry 4 is the middle dimension of the second instance, so the check can't stop at
             // the first grid. The cell count becomes 0, which would pass a plain comparison with
             // the stride; zero needs a test of its own.
             f.grid_dims[4] = 0;
             in.set_instance_sif_source_fields(f, 1, kInstances);
         },
         "Embree instance SIF source fields: invalid instance grid"},
        {"grid whose cell count overflows",
         [](auto& in) {
             auto f = source_fields();
             // (2^31 - 1)^3 is about 2^93 and doesn't fit in 64 bits, so the product can't simply
             // be formed and then compared with the stride of 8.
             f.grid_dims[0] = f.grid_dims[1] = f.grid_dims[2] = std::numeric_limits<std::int32_t>::max();
             in.set_instance_sif_source_fields(f, 1, kInstances);
         },
         "Embree instance SIF source fields: invalid instance grid"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a newly filled scene, so a call that wrongly changes something can't
        // disturb the cases after it. Starting from populated data also exposes a setter that
        // clears its old values before it checks the new ones.
        const ScenePrimitiveInputs before = populated();
        ScenePrimitiveInputs in = before;
        EXPECT_EQ(message_of([&] { c.call(in); }), c.message);
        expect_same(in, before);
    }
}

TEST(ScenePrimitiveInputs, NamedSourceFieldLengthsInArgumentOrder) {
    // Each array off in turn, with every array after it off too: the first
    // one is named, and nothing changes.
    using Change = std::function<void(InstanceSifSourceFields&)>;
    // The order of this list is the order of the checks under test. The last message covers the
    // bounds and the grid dimensions together.
    const std::vector<std::pair<Change, const char*>> offs = {
        {[](auto& f) { f.spatial_spectra.pop_back(); }, "Vulkan instance SIF spatial spectra size mismatch"},
        {[](auto& f) { f.orientation_spectra.push_back(0); }, "Vulkan instance SIF orientation spectra size mismatch"},
        {[](auto& f) { f.joint_spectra.pop_back(); }, "Vulkan instance SIF joint spectra size mismatch"},
        {[](auto& f) { f.direct_joint_spectra.push_back(0); },
         "Vulkan instance SIF direct joint spectra size mismatch"},
        {[](auto& f) { f.grid_dims.pop_back(); }, "Vulkan instance SIF bounds / grid dims size mismatch"},
    };
    ScenePrimitiveInputs before("Vulkan");
    // Switches this scene to one message per array. The setting travels with the copies made in
    // the loop, which is why they report the separate messages.
    before.name_source_field_lengths();
    before.set_instance_sif_source_fields(source_fields(), 1, kInstances);
    for (std::size_t first = 0; first < offs.size(); ++first) {
        SCOPED_TRACE(first);
        // Stride 4 is also too small for the 8-cell grids, so these fields would fail the grid
        // check too. Getting a length message shows that the lengths are checked first. The stored
        // fields use stride 8, so a partial store would show in expect_same().
        InstanceSifSourceFields f = source_fields(4);
        // For first = 2 the joint, direct joint and grid arrays are all wrong while the first two
        // are right, so the joint message is expected.
        for (std::size_t k = first; k < offs.size(); ++k) offs[k].first(f);
        ScenePrimitiveInputs in = before;
        EXPECT_EQ(message_of([&] { in.set_instance_sif_source_fields(f, 1, kInstances); }), offs[first].second);
        expect_same(in, before);
    }
    // Without the names (the CPU module) one message stands for all five.
    ScenePrimitiveInputs plain("Embree");
    InstanceSifSourceFields f = source_fields();
    f.grid_dims.pop_back();
    EXPECT_EQ(message_of([&] { plain.set_instance_sif_source_fields(f, 1, kInstances); }),
              "Embree instance SIF source fields: array length mismatch");
}

TEST(ScenePrimitiveInputs, ErrorTypes) {
    ScenePrimitiveInputs in("Vulkan");
    EXPECT_THROW(in.set_primitive_temperatures({1}, 2), std::invalid_argument);
    // The text starts with the name given to the constructor, here "Vulkan", where the cases above
    // have "Embree".
    EXPECT_EQ(message_of([&] { in.set_primitive_temperatures({1}, 2); }),
              "Vulkan primitive temperature count must equal n_primitives()");
    // With no primitives, two empty faces do have the right length, so this call gets past the
    // size check and is refused at publication. The exception type is the same for both stages.
    EXPECT_THROW(in.set_primitive_sif_spectra_sided({}, {}, 1, 0), std::invalid_argument);
}

TEST(ScenePrimitiveInputs, EmissionModes) {
    struct Step {
        std::function<void(ScenePrimitiveInputs&)> call;
        EmissionMode mode;
    };
    // All steps run on this one object, so each expected mode depends on the calls before it. The
    // SIF-only switch takes precedence over thermal, and the thermal state is still tracked
    // underneath: after step 3 switches SIF-only off, the thermal mode set earlier comes back.
    ScenePrimitiveInputs in("Embree");
    const std::vector<Step> steps = {
        {[](auto& s) { s.set_thermal_mode(true, {8000, 9000}); }, EmissionMode::thermal},
        {[](auto& s) { s.set_sif_only_mode(true); }, EmissionMode::sif_only},
        {[](auto& s) { s.set_thermal_mode(true, {10000}); }, EmissionMode::sif_only},  // SIF-only wins
        {[](auto& s) { s.set_sif_only_mode(false); }, EmissionMode::thermal},         // falls back to thermal
        {[](auto& s) { s.set_thermal_mode(false, {}); }, EmissionMode::optical},
        {[](auto& s) { s.set_sif_only_mode(true); }, EmissionMode::sif_only},
        {[](auto& s) { s.set_thermal_mode(false, {}); }, EmissionMode::sif_only},  // mode 2 stays
        {[](auto& s) { s.set_sif_only_mode(false); }, EmissionMode::optical},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i].call(in);
        EXPECT_EQ(in.emission_mode(), steps[i].mode);
    }
    in.set_thermal_mode(true, {8000, 9000});
    EXPECT_TRUE(in.thermal_mode());
    EXPECT_EQ(in.band_wavelengths(), (std::vector<float>{8000, 9000}));
    // Unlike switching one mode off, the reset drops the thermal mode and its band wavelengths in
    // one call.
    in.reset_modes();
    EXPECT_FALSE(in.thermal_mode());
    EXPECT_EQ(in.emission_mode(), EmissionMode::optical);
    EXPECT_TRUE(in.band_wavelengths().empty());
}

TEST(ScenePrimitiveInputs, ProcessFieldRowsFollowTheMaterialRows) {
    ScenePrimitiveInputs in("Embree");
    std::vector<FieldRow> fields(3, FieldRow{0, 0, 1, 0, 1, 0.5f, -1});  // three material rows
    // Records the current row count, 3, as the base. Rows below it belong to the materials; each
    // later upload rewrites what lies from the base upwards.
    in.register_process_fields(fields);  // build: nothing published yet
    EXPECT_EQ(in.process_descriptor_base(), 3u);
    EXPECT_EQ(fields.size(), 3u);

    in.set_primitive_temperatures(filled(kPrimitives, 300), kPrimitives);
    in.upload_process_field_descriptors(fields);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[3].source, 2u);
    EXPECT_EQ(in.process_field_rows()[0], 3);

    in.set_primitive_sif_spectra(filled(kPrimitives, 0), 1, kPrimitives);
    // The upload cuts the table back to 3 rows and then appends one row for each published slot in
    // slot order: slot 0 gets row 3, slot 4 row 4 and slot 5 row 5, 6 rows in all. Without the cut
    // the old row 3 would remain and the table would grow with each upload.
    in.upload_process_field_descriptors(fields);  // the previous binding rows are replaced, not kept
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(in.process_field_rows(), (std::array<std::int32_t, 6>{3, -1, -1, -1, 4, 5}));
    EXPECT_EQ(in.process_table().registry().resources().size(), 3u);
    // The temperatures take values 0 to 6, so the next resource starts at 7.
    EXPECT_EQ(in.process_table().registry().resources()[1].value_offset, 7);

    in.clear_primitive_temperatures();
    in.clear_primitive_sif_spectra();
    // With nothing published the upload still has work to do: it removes the old rows and sets
    // every slot's row back to -1, so no index points past the end of the table.
    in.upload_process_field_descriptors(fields);
    EXPECT_EQ(fields.size(), 3u);
    EXPECT_EQ(in.process_field_rows(), (std::array<std::int32_t, 6>{-1, -1, -1, -1, -1, -1}));

    // The base is still 3 but only 2 rows are left, so there is no valid place to append. This is
    // a std::logic_error, not the std::invalid_argument of bad input, because the calls came in
    // the wrong order.
    fields.resize(2);  // the material rows shrank without a rebuild
    EXPECT_EQ(message_of([&] { in.upload_process_field_descriptors(fields); }),
              "Embree process StateField descriptor base is invalid");
    EXPECT_THROW(in.upload_process_field_descriptors(fields), std::logic_error);
    // The base returns to 0, so the next upload treats the whole table as its own and drops the 2
    // remaining material rows. Material rows that are to survive have to be registered again
    // first.
    in.reset_process_descriptor_base();
    in.upload_process_field_descriptors(fields);
    EXPECT_TRUE(fields.empty());
}

TEST(ScenePrimitiveInputs, CopiesOwnTheirTable) {
    ScenePrimitiveInputs a = populated();
    // Copy construction and, further down, copy assignment are tested separately. The copy keeps
    // its slot when the source is cleared, and takes over the cleared state only when it is
    // assigned again.
    ScenePrimitiveInputs b = a;
    a.clear_primitive_temperatures();
    EXPECT_EQ(b.process_table().slot(0).present, 1);
    b = a;
    EXPECT_EQ(b.process_table().slot(0).present, 0);
}

}  // namespace
}  // namespace orvik
