/*
 * Exercises three layers that build on each other: a registry that packs field values into one
 * float array, a table of six slots that registers its present slots there, and two publishers
 * that fill several slots of a table at once. Data enters as a descriptor with its values, goes
 * through set_slot or a publisher into the table, and leaves through register_slots as registry
 * resources plus rows appended to the caller's vector. Slots changed after register_slots need
 * another call before rows and resources agree with them. The refusal tests put a known state in
 * place, make the bad call, compare the message and then look for traces of the call.
 */
#include "turbid/process_state_field_table.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::turbid {
namespace {

using orvik::test::kNaN;

// Stand-in for the scene's PropertyField row: the seven words in their order
// (offset signed, as the scene's field table keeps it).
struct PropertyFieldRow {
    std::uint32_t source;
    // Follows the slot's value kind: 0 in the scalar temperature row, 1 in the banded SIF row.
    std::uint32_t value_type;
    std::uint32_t quantity;
    // register_slots puts the index of the registry resource here, not the position of the first
    // value. The second registered slot gets 1 although its values start at 3.
    std::int32_t offset;
    // Holds the bands per element, not the number of stored values: the SIF row has 2 here while
    // its slot holds six values.
    std::uint32_t count;
    float constant;
    std::int32_t fallback_field;
};

// Scalar with quantity 5, the pairing slot 0 accepts, so it needs one value per element. The
// revision is a parameter because one case passes 0. Such a descriptor must be buildable without
// an exception, since it is built outside message_of and is refused only by set_slot.
StateFieldDescriptor temperature_descriptor(std::int32_t elements, std::uint64_t revision = 1) {
    return make_state_field_descriptor(2, 1, revision, kStateFieldScalar, 5, 0, 0, elements, 1);
}

// Banded with quantity 8, the pairing slot 4 accepts. It needs elements times bands values, so (3,
// 2) goes with six floats.
StateFieldDescriptor sif_descriptor(std::int32_t elements, std::int32_t bands) {
    return make_state_field_descriptor(4, 1, 1, kStateFieldBanded, 8, 0, 1, elements, bands);
}

using orvik::test::message_of;

// Three primitives, two APAR bands, two SIF bands; every value distinct.
PrimitiveFluorescenceState fluorescence_state() {
    PrimitiveFluorescenceState s;
    // The sizes and the vectors must agree: APAR, partition and both faces hold 3 x 2 = 6 values,
    // the yield holds one per primitive. Change one side alone and publishing is refused with the
    // dimension message.
    s.elements = 3;
    s.apar_bands = 2;
    s.sif_bands = 2;
    // Zero is a usable id. It is published as upstream hash id + 1, which stays non-zero, as the
    // descriptor builder demands of an upstream identity.
    s.matrix_set_id = 0;
    s.apar = {1, 2, 3, 4, 5, 6};
    s.absorption_partition = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    s.fluorescence_yield = {0.01f, 0.02f, 0.03f};
    s.sif_normal_face = {7, 8, 9, 10, 11, 12};
    s.sif_reverse_face = {13, 14, 15, 16, 17, 18};
    return s;
}

// The returned number is the resource's index, counted over host and native registrations
// together: 0, 1, then 2. A host resource starts where the values stored so far end.
TEST(StateFieldRegistry, HostRegistrationAppendsContiguousValues) {
    StateFieldRegistry r;
    EXPECT_EQ(r.register_host(temperature_descriptor(3), {300, 301, 302}), 0);
    EXPECT_EQ(r.register_host(sif_descriptor(3, 2), {1, 2, 3, 4, 5, 6}), 1);
    ASSERT_EQ(r.resources().size(), 2u);
    EXPECT_EQ(r.resources()[1].value_offset, 3);
    EXPECT_EQ(r.resources()[1].quantity, 8);
    EXPECT_EQ(r.resources()[1].topology, 1);
    EXPECT_EQ(r.resources()[1].bands, 2);
    EXPECT_EQ(r.values().size(), 9u);
    EXPECT_EQ(r.values()[3], 1.0f);
    EXPECT_EQ(r.descriptors().size(), 2u);

    // Residency, backend and identity are set after the builder has run, and register_native still
    // accepts the result. An edit of topology on the host path is refused as a stale hash instead.
    StateFieldDescriptor native = temperature_descriptor(4);
    native.residency = 1;
    native.native_backend = 3;
    native.native_identity = {8, 9};
    EXPECT_EQ(r.register_native(native), 2);
    // A native resource has no values in the host array, so its offset is -1 and the total stays
    // at 3 + 6 = 9.
    EXPECT_EQ(r.resources()[2].value_offset, -1);
    EXPECT_EQ(r.values().size(), 9u);
}

TEST(StateFieldRegistry, RefusalsLeaveTheRegistryUnchanged) {
    StateFieldDescriptor native = temperature_descriptor(2);
    native.residency = 1;
    native.native_backend = 3;
    native.native_identity = {8, 9};
    StateFieldDescriptor native_two = native;
    native_two.residency = 2;  // only the value 1 means "held by a backend"
    StateFieldDescriptor stale = temperature_descriptor(2);
    stale.topology = 3;  // edited without recomputing the hash

    struct Case {
        const char* name;
        std::function<void(StateFieldRegistry&)> call;
        // Compared for equality with the whole exception text, so rewording a message in the
        // registry breaks the case.
        const char* message;
    };
    // In the NaN case a good value comes before the bad one, so code that appended while it
    // checked would leave that value behind. The native cases differ only in residency: 0 or 2 is
    // refused alike, so the test must be for exactly 1, not for non-zero.
    const std::vector<Case> cases = {
        {"host with native residency", [&](auto& r) { r.register_host(native, {1, 2}); },
         "host StateField registration requires host residency"},
        {"value count", [](auto& r) { r.register_host(temperature_descriptor(2), {1, 2, 3}); },
         "StateField values do not match declared dimensions"},
        {"NaN value", [](auto& r) { r.register_host(temperature_descriptor(2), {1, kNaN}); },
         "StateField values must be finite"},
        {"infinite value",
         [](auto& r) { r.register_host(temperature_descriptor(2), {std::numeric_limits<float>::infinity(), 1}); },
         "StateField values must be finite"},
        {"stale descriptor", [&](auto& r) { r.register_host(stale, {1, 2}); }, "StateField content hash is stale"},
        {"native with host residency", [](auto& r) { r.register_native(temperature_descriptor(2)); },
         "native StateField registration requires native residency"},
        {"native residency 2", [&](auto& r) { r.register_native(native_two); },
         "native StateField registration requires native residency"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateFieldRegistry r;
        // One accepted entry comes first, so the three size checks below show both that nothing
        // was added and that the earlier entry was not dropped.
        r.register_host(temperature_descriptor(1), {290});
        EXPECT_EQ(message_of([&] { c.call(r); }), c.message);
        EXPECT_EQ(r.resources().size(), 1u);
        EXPECT_EQ(r.values().size(), 1u);
        EXPECT_EQ(r.descriptors().size(), 1u);
    }
}

TEST(StateFieldRegistry, DeviceIndexLimitIsAnOverflow) {
    // 65536 x 65536 values cannot be indexed by a signed 32-bit device index.
    const StateFieldDescriptor huge = make_state_field_descriptor(4, 1, 1, kStateFieldBanded, 8, 0, 1, 65536, 65536);
    StateFieldRegistry r;
    // The value list is empty on purpose: the size limit has to be tested before the value count.
    // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits and would then match the empty list, so
    // the product needs a wider type.
    EXPECT_THROW(r.register_host(huge, {}), std::overflow_error);
    EXPECT_EQ(message_of([&] { r.register_host(huge, {}); }), "StateField is not device-indexable");
}

TEST(ProcessStateFieldTable, NewTableIsEmpty) {
    auto table = make_process_state_field_table();
    for (std::size_t s = 0; s < kProcessStateFieldSlots; ++s) EXPECT_EQ(table->slot(s).present, 0);
    // A row of -1 means that the slot has no entry in the field vector; 0 could not serve, since
    // it is a valid row index.
    for (std::int32_t row : table->field_rows()) EXPECT_EQ(row, -1);
    EXPECT_TRUE(table->registry().resources().empty());
    EXPECT_FALSE(table->has_present_slot());
}

TEST(ProcessStateFieldTable, SetSlotRefusalsLeaveTheSlotUnchanged) {
    StateFieldDescriptor native = temperature_descriptor(2);
    native.residency = 1;
    native.native_backend = 3;
    native.native_identity = {8, 9};
    struct Case {
        const char* name;
        std::uint64_t slot;
        StateFieldDescriptor descriptor;
        std::vector<float> values;
        const char* message;
    };
    // Quantity 9 is what slot 1 takes, so this descriptor is well formed and only its pairing with
    // slot 4 is wrong.
    const StateFieldDescriptor apar = make_state_field_descriptor(4, 1, 1, kStateFieldBanded, 9, 0, 1, 2, 1);
    const std::vector<Case> cases = {
        {"slot 6", 6, temperature_descriptor(2), {1, 2}, "process StateField slot is invalid"},
        {"APAR into slot 4", 4, apar, {1, 2}, "process StateField slot quantity/value type mismatch"},
        {"scalar into a banded slot",
         4,
         make_state_field_descriptor(4, 1, 1, kStateFieldScalar, 8, 0, 1, 2, 1),
         {1, 2},
         "process StateField slot quantity/value type mismatch"},
        {"invalid descriptor",
         0,
         temperature_descriptor(2, 0),
         {1, 2},
         "StateField producer and state revisions must be non-zero"},
        {"native descriptor", 0, native, {1, 2}, "process StateField adapter requires host-visible values"},
        {"count",
         0,
         temperature_descriptor(2),
         {1, 2, 3},
         "process StateField values do not match declared dimensions"},
        {"NaN", 0, temperature_descriptor(2), {kNaN, 2}, "process StateField values must be finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Slot 0 is filled and slot 4 is left empty, so the cases cover both a refused overwrite,
        // which must keep 280 and 281, and a refused first fill, which must not mark the slot
        // present.
        ProcessStateFieldTable table;
        table.set_slot(0, temperature_descriptor(2), {280, 281});
        EXPECT_EQ(message_of([&] { table.set_slot(c.slot, c.descriptor, c.values); }), c.message);
        EXPECT_EQ(table.slot(0).values, (std::vector<float>{280, 281}));
        EXPECT_EQ(table.slot(0).present, 1);
        EXPECT_EQ(table.slot(4).present, 0);
    }
}

TEST(ProcessStateFieldTable, ClearSlot) {
    ProcessStateFieldTable table;
    // An index past the last slot is refused here just as in set_slot, whereas a valid but empty
    // slot is accepted quietly.
    EXPECT_EQ(message_of([&] { table.clear_slot(6); }), "process StateField slot is invalid");
    table.clear_slot(0);  // clearing an empty slot does nothing
    table.set_slot(0, temperature_descriptor(2), {280, 281});
    EXPECT_TRUE(table.has_present_slot());
    table.clear_slot(0);
    EXPECT_EQ(table.slot(0).present, 0);
    // Clearing drops the stored values as well as the present flag, so no old numbers can be read
    // from an absent slot.
    EXPECT_TRUE(table.slot(0).values.empty());
    EXPECT_FALSE(table.has_present_slot());
}

TEST(ProcessStateFieldTable, RegisterSlotsAppendsRowsAfterTheBase) {
    ProcessStateFieldTable table;
    table.set_slot(0, temperature_descriptor(3), {300, 301, 302});
    table.set_slot(4, sif_descriptor(3, 2), {1, 2, 3, 4, 5, 6});
    // The rows already in the vector form the base. With five of them, slot 0 gets row 5 and slot
    // 4 gets row 6; absent slots take no row and leave no gap.
    std::vector<PropertyFieldRow> fields(5, PropertyFieldRow{0, 0, 1, 0, 1, 0.5f, -1});  // five material rows
    // The result is also kept in the table and can be read later through field_rows().
    const auto rows = table.register_slots(fields);
    EXPECT_EQ(rows, (std::array<std::int32_t, 6>{5, -1, -1, -1, 6, -1}));
    EXPECT_EQ(table.field_rows(), rows);
    ASSERT_EQ(fields.size(), 7u);
    const PropertyFieldRow& t = fields[5];
    EXPECT_EQ(t.source, 2u);
    EXPECT_EQ(t.value_type, 0u);
    EXPECT_EQ(t.quantity, 5u);
    EXPECT_EQ(t.offset, 0);
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(t.constant, 0.0f);
    EXPECT_EQ(t.fallback_field, -1);
    const PropertyFieldRow& s = fields[6];
    EXPECT_EQ(s.value_type, 1u);
    EXPECT_EQ(s.quantity, 8u);
    EXPECT_EQ(s.offset, 1);
    EXPECT_EQ(s.count, 2u);
    const auto& resources = table.registry().resources();
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].value_offset, 0);
    EXPECT_EQ(resources[1].value_offset, 3);  // the primitive count

    // Registering again rebuilds from index 0: resource ids never accumulate.
    table.clear_slot(0);
    // The caller has to cut its vector back to the base before registering again. register_slots
    // only appends, so with the old rows 5 and 6 left in place the new row would land at 7.
    fields.resize(5);
    EXPECT_EQ(table.register_slots(fields), (std::array<std::int32_t, 6>{-1, -1, -1, -1, 5, -1}));
    // The SIF slot moves from row 6 to row 5, from resource 1 to 0 and from value offset 3 to 0.
    // Row numbers and resource ids taken from an earlier call are therefore invalid after a new
    // one.
    EXPECT_EQ(fields[5].offset, 0);
    ASSERT_EQ(table.registry().resources().size(), 1u);
    EXPECT_EQ(table.registry().resources()[0].value_offset, 0);
}

TEST(ProcessStateFieldTable, CopiesAreDeep) {
    auto table = make_process_state_field_table();
    table->set_slot(0, temperature_descriptor(2), {280, 281});
    auto copy = clone_process_state_field_table(*table);
    // Clearing the original after the copy was made shows that the two tables share no slot
    // storage.
    table->clear_slot(0);
    EXPECT_EQ(copy->slot(0).values, (std::vector<float>{280, 281}));
    ProcessStateFieldTableHandle empty;
    // An empty handle is legal input here and yields a new table without present slots.
    EXPECT_FALSE(clone_or_make_process_state_field_table(empty)->has_present_slot());
    // The new table is handed over by move, and the target may be a handle that owns nothing yet.
    replace_process_state_field_table(empty, std::move(copy));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->slot(0).present, 1);
}

TEST(PreassembledFluorescenceSource, PublishesBothFacesWithOneDescriptor) {
    auto table = make_process_state_field_table();
    table->set_slot(0, temperature_descriptor(3), {300, 301, 302});
    // The publisher replaces slots 4 and 5 and keeps the others, which is why slot 0 is filled
    // beforehand. Both faces need 3 x 2 values.
    publish_preassembled_fluorescence_source(table, 3, 2, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, 7);
    EXPECT_EQ(table->slot(0).present, 1);  // carried over
    const auto& normal = table->slot(4);
    const auto& reverse = table->slot(5);
    EXPECT_EQ(normal.values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reverse.values, (std::vector<float>{6, 5, 4, 3, 2, 1}));
    // The hashes agree although the two faces hold different values, so the content hash covers
    // the descriptor and not the slot's values. Do not use it to detect changed values.
    EXPECT_EQ(normal.descriptor.content_hash_value, reverse.descriptor.content_hash_value);
    EXPECT_EQ(normal.descriptor.producer, 4);
    EXPECT_EQ(normal.descriptor.state_revision, 7u);
    EXPECT_EQ(normal.descriptor.topology, 1);
    // This path records no upstream inputs, unlike the primitive publisher, which records two for
    // each slot.
    EXPECT_EQ(normal.descriptor.upstream_count, 0);
}

TEST(PreassembledFluorescenceSource, RefusalsChangeNeitherFace) {
    struct Case {
        const char* name;
        std::int32_t elements, bands;
        std::vector<float> normal, reverse;
        std::uint64_t revision;
        const char* message;
    };
    // With 0 elements or 0 bands the expected value count is 0 and the empty vectors would match
    // it, so the count check cannot catch these cases. The publisher has to test the dimensions
    // itself.
    const std::vector<Case> cases = {
        {"no elements", 0, 1, {}, {}, 1, "preassembled fluorescence source publication is incomplete"},
        {"no bands", 3, 0, {}, {}, 1, "preassembled fluorescence source publication is incomplete"},
        {"revision 0", 3, 1, {1, 2, 3}, {1, 2, 3}, 0, "preassembled fluorescence source publication is incomplete"},
        // The reverse face fails after the normal face was set on the staged copy.
        {"NaN on the reverse face", 3, 1, {1, 2, 3}, {1, kNaN, 3}, 2, "process StateField values must be finite"},
        {"short reverse face",
         3,
         1,
         {1, 2, 3},
         {1, 2},
         2,
         "process StateField values do not match declared dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = make_process_state_field_table();
        publish_preassembled_fluorescence_source(table, 3, 1, {9, 9, 9}, {8, 8, 8}, 1);
        // The address is compared as well as the contents: the handle may be switched to the
        // staged copy only once both faces were accepted, so after a refusal it must still own the
        // same object.
        const ProcessStateFieldTable* before = table.get();
        EXPECT_EQ(message_of([&] {
                      publish_preassembled_fluorescence_source(table, c.elements, c.bands, c.normal, c.reverse,
                                                               c.revision);
                  }),
                  c.message);
        EXPECT_EQ(table.get(), before);
        EXPECT_EQ(table->slot(4).values, (std::vector<float>{9, 9, 9}));
        EXPECT_EQ(table->slot(5).values, (std::vector<float>{8, 8, 8}));
    }
}

TEST(PrimitiveFluorescenceState, PublishesFiveSlotsWithUpstreams) {
    auto table = make_process_state_field_table();
    table->set_slot(0, temperature_descriptor(3), {300, 301, 302});
    PrimitiveFluorescenceState state = fluorescence_state();
    // This hash is taken over the APAR values themselves. It becomes the first upstream of all
    // five published slots, including slot 1, which holds those same values.
    const std::uint64_t apar_hash = apar_content_hash(state.apar);
    publish_primitive_fluorescence_state(table, state, 5);
    EXPECT_EQ(table->slot(0).present, 1);
    struct Expect {
        std::size_t slot;
        std::int32_t value_kind, quantity, bands, topology;
    };
    // The columns are slot, value kind, quantity, bands and topology. Slot 3, the yield, is the
    // one scalar among them and so has one band and topology 0. Slots 4 and 5 agree in every
    // column because they hold the two faces of the same quantity.
    const Expect expected[] = {
        {1, 1, 9, 2, 1}, {2, 1, 6, 2, 1}, {3, 0, 7, 1, 0}, {4, 1, 8, 2, 1}, {5, 1, 8, 2, 1},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.slot);
        const StateFieldDescriptor& d = table->slot(e.slot).descriptor;
        EXPECT_EQ(table->slot(e.slot).present, 1);
        EXPECT_EQ(d.producer, 4);
        EXPECT_EQ(d.state_revision, 5u);
        EXPECT_EQ(d.value_kind, e.value_kind);
        EXPECT_EQ(d.quantity, e.quantity);
        EXPECT_EQ(d.bands, e.bands);
        EXPECT_EQ(d.topology, e.topology);
        EXPECT_EQ(d.elements, 3);
        ASSERT_EQ(d.upstream_count, 2);
        EXPECT_EQ(d.upstreams[0].hash, apar_hash);
        EXPECT_EQ(d.upstreams[0].kind, 1u);
        EXPECT_EQ(d.upstreams[1].hash, 1u);  // matrix set 0 + 1
        EXPECT_EQ(d.upstreams[1].kind, 2u);
        EXPECT_NO_THROW(d.validate());
    }
    EXPECT_EQ(table->slot(3).values, (std::vector<float>{0.01f, 0.02f, 0.03f}));
}

// One changed APAR value must reach all five content hashes, even where a slot's own values are
// the same in both tables. It does so through the upstreams: the APAR hash changes, and the
// descriptor hash covers it.
TEST(PrimitiveFluorescenceState, AparValuesChangeEveryContentHash) {
    auto a = make_process_state_field_table();
    auto b = make_process_state_field_table();
    publish_primitive_fluorescence_state(a, fluorescence_state(), 1);
    PrimitiveFluorescenceState other = fluorescence_state();
    other.apar[4] = 5.5f;
    publish_primitive_fluorescence_state(b, other, 1);
    // Slot 0 is left out because this publisher does not write it; it is empty in both tables.
    for (std::size_t s = 1; s <= 5; ++s) {
        SCOPED_TRACE(s);
        EXPECT_NE(a->slot(s).descriptor.upstreams[0].hash, b->slot(s).descriptor.upstreams[0].hash);
        EXPECT_NE(a->slot(s).descriptor.content_hash_value, b->slot(s).descriptor.content_hash_value);
    }
    // -0.0 and +0.0 are different bit patterns, so they are different APAR inputs.
    EXPECT_NE(apar_content_hash({0.0f}), apar_content_hash({-0.0f}));
}

TEST(PrimitiveFluorescenceState, RefusalsLeaveTheWholeTableUnchanged) {
    using Edit = std::function<void(PrimitiveFluorescenceState&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::uint64_t revision;
        const char* message;
    };
    // The first five cases fail before a slot is staged. A matrix set of -1 would turn into
    // upstream hash -1 + 1 = 0, which the descriptor builder refuses with a different message. The
    // last three pass that check and fail in set_slot on the staged copy, at different depths.
    const std::vector<Case> cases = {
        {"matrix set -1", [](auto& s) { s.matrix_set_id = -1; }, 2,
         "primitive fluorescence StateField publication is incomplete"},
        {"no elements", [](auto& s) { s.elements = 0; }, 2,
         "primitive fluorescence StateField publication is incomplete"},
        {"no APAR bands", [](auto& s) { s.apar_bands = 0; }, 2,
         "primitive fluorescence StateField publication is incomplete"},
        {"no SIF bands", [](auto& s) { s.sif_bands = -2; }, 2,
         "primitive fluorescence StateField publication is incomplete"},
        {"revision 0", [](auto&) {}, 0, "primitive fluorescence StateField publication is incomplete"},
        // Slots 1 and 2 are already set on the staged copy when the yield fails.
        {"yield with n + 1 values", [](auto& s) { s.fluorescence_yield.push_back(0.04f); }, 2,
         "process StateField values do not match declared dimensions"},
        {"NaN reverse face", [](auto& s) { s.sif_reverse_face[5] = kNaN; }, 2,
         "process StateField values must be finite"},
        {"short partition", [](auto& s) { s.absorption_partition.pop_back(); }, 2,
         "process StateField values do not match declared dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = make_process_state_field_table();
        publish_primitive_fluorescence_state(table, fluorescence_state(), 1);
        // Despite its name this is the descriptor hash of slot 1. The hash over the APAR values
        // sits in that descriptor's first upstream.
        const std::uint64_t apar_hash = table->slot(1).descriptor.content_hash_value;
        PrimitiveFluorescenceState state = fluorescence_state();
        state.apar[0] = 42;  // a successful publication would change every slot
        c.edit(state);
        EXPECT_EQ(message_of([&] { publish_primitive_fluorescence_state(table, state, c.revision); }), c.message);
        EXPECT_EQ(table->slot(1).descriptor.content_hash_value, apar_hash);
        // The first publication stored 1 here; 42 would mean that the refused state got through.
        EXPECT_EQ(table->slot(1).values[0], 1.0f);
        EXPECT_EQ(table->slot(3).values.size(), 3u);
        // The first publication used revision 1, so a 2 or a 0 here would come from the refused
        // call.
        EXPECT_EQ(table->slot(5).descriptor.state_revision, 1u);
    }
}

TEST(PrimitiveFluorescenceDescriptor, RefusedUpstreamIsALogicError) {
    // The zero is the third argument here and the fourth in the next call; an upstream identity of
    // zero is refused in either place. EXPECT_THROW also accepts types derived from
    // std::logic_error.
    EXPECT_THROW(make_primitive_fluorescence_descriptor(1, 3, 0, 1, kStateFieldBanded, 9, 2, 1), std::logic_error);
    EXPECT_EQ(message_of([] { make_primitive_fluorescence_descriptor(1, 3, 7, 0, kStateFieldBanded, 9, 2, 1); }),
              "primitive fluorescence upstream identity is invalid");
}

}  // namespace
}  // namespace orvik::turbid
