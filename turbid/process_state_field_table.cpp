/*
 * Keeps a fixed set of process state fields, one per slot, and publishes fluorescence results into
 * them. Every write goes through set_slot, which checks the descriptor and values against the slot
 * before storing them. The publish functions work on a copy of the current table, fill its slots
 * and then swap the copy into the caller's handle, so a throw on the way leaves the old table in
 * place. build_registry turns the slots that are present into registry entries.
 */
#include "turbid/process_state_field_table.h"

#include <bit>
#include <cmath>
#include <utility>

namespace orvik::turbid {

namespace {

// The value kind and quantity a slot accepts; set_slot refuses a descriptor that differs in
// either.
struct SlotKind {
    std::int32_t value_kind;
    std::int32_t quantity;
};

// Indexed by slot number, so the order must follow the values of ProcessStateFieldSlotId. The last
// two entries are equal, so values for the two SIF faces stored the wrong way round would pass the
// check.
constexpr std::array<SlotKind, kProcessStateFieldSlots> kSlotKinds{{
    {kStateFieldScalar, static_cast<std::int32_t>(StateFieldQuantity::temperature)},
    {kStateFieldBanded, static_cast<std::int32_t>(StateFieldQuantity::apar_spectrum)},
    {kStateFieldBanded, static_cast<std::int32_t>(StateFieldQuantity::absorption_partition)},
    {kStateFieldScalar, static_cast<std::int32_t>(StateFieldQuantity::fluorescence_yield)},
    {kStateFieldBanded, static_cast<std::int32_t>(StateFieldQuantity::sif_emission_spectrum)},
    {kStateFieldBanded, static_cast<std::int32_t>(StateFieldQuantity::sif_emission_spectrum)},
}};

constexpr std::uint8_t kFluorescenceProducer = static_cast<std::uint8_t>(StateFieldProducer::fluorescence);
// Mark which upstream an identity belongs to when a descriptor records both.
constexpr std::uint32_t kUpstreamApar = 1;
constexpr std::uint32_t kUpstreamMatrixSet = 2;

void set(ProcessStateFieldTable& table, ProcessStateFieldSlotId slot, const StateFieldDescriptor& descriptor,
         std::vector<float> values) {
    table.set_slot(static_cast<std::uint64_t>(slot), descriptor, std::move(values));
}

}  // namespace

// All checks come before the slot is touched, so a refused call leaves its former descriptor and
// values. The values are taken by value: a vector moved in is lost to the caller even when the
// call throws.
void ProcessStateFieldTable::set_slot(std::uint64_t slot, const StateFieldDescriptor& descriptor,
                                      std::vector<float> values) {
    if (slot >= kProcessStateFieldSlots) throw std::invalid_argument("process StateField slot is invalid");
    const SlotKind kind = kSlotKinds[slot];
    if (descriptor.quantity != kind.quantity || descriptor.value_kind != kind.value_kind) {
        throw std::invalid_argument("process StateField slot quantity/value type mismatch");
    }
    descriptor.validate();
    if (descriptor.residency != kStateFieldHostResidency) {
        throw std::invalid_argument("process StateField adapter requires host-visible values");
    }
    // Validation guarantees positive dimensions, so the 64-bit product is exact.
    const std::uint64_t count =
        static_cast<std::uint64_t>(descriptor.elements) * static_cast<std::uint64_t>(descriptor.bands);
    // A field of 3 elements and 4 bands needs exactly 12 values.
    if (values.size() != count) {
        throw std::invalid_argument("process StateField values do not match declared dimensions");
    }
    for (float v : values) {
        if (!std::isfinite(v)) throw std::invalid_argument("process StateField values must be finite");
    }
    ProcessStateFieldSlot& target = slots_[slot];
    target.descriptor = descriptor;
    target.values = std::move(values);
    target.present = 1;
}

// Clearing an empty slot does nothing. The descriptor stays behind after clearing, so a slot's
// content means something only while present is set.
void ProcessStateFieldTable::clear_slot(std::uint64_t slot) {
    if (slot >= kProcessStateFieldSlots) throw std::invalid_argument("process StateField slot is invalid");
    ProcessStateFieldSlot& target = slots_[slot];
    if (!target.present) return;
    // Assigning a new vector gives the storage back; clear() would keep the capacity.
    target.values = std::vector<float>();
    target.present = 0;
}

bool ProcessStateFieldTable::has_present_slot() const {
    for (const auto& s : slots_) {
        if (s.present) return true;
    }
    return false;
}

// Registers the present slots in slot order and returns their registry ids by slot. With only
// slots 0 and 3 present, entries 0 and 3 hold ids and the others stay -1, so a caller must test
// for -1 before using one.
std::pair<StateFieldRegistry, std::array<std::int32_t, kProcessStateFieldSlots>>
ProcessStateFieldTable::build_registry() const {
    StateFieldRegistry registry;
    std::array<std::int32_t, kProcessStateFieldSlots> ids;
    ids.fill(-1);
    for (std::size_t s = 0; s < kProcessStateFieldSlots; ++s) {
        if (!slots_[s].present) continue;
        ids[s] = registry.register_host(slots_[s].descriptor, slots_[s].values);
    }
    return {std::move(registry), ids};
}

ProcessStateFieldTableHandle make_process_state_field_table() { return std::make_unique<ProcessStateFieldTable>(); }

ProcessStateFieldTableHandle clone_process_state_field_table(const ProcessStateFieldTable& table) {
    return std::make_unique<ProcessStateFieldTable>(table);
}

// Gives the publish functions a table they may change freely: a copy of the current one, or an
// empty one for a null handle.
ProcessStateFieldTableHandle clone_or_make_process_state_field_table(const ProcessStateFieldTableHandle& handle) {
    return handle ? clone_process_state_field_table(*handle) : make_process_state_field_table();
}

// The table the handle held before is destroyed here, so pointers or references into it end with
// this call.
void replace_process_state_field_table(ProcessStateFieldTableHandle& handle, ProcessStateFieldTableHandle staged) {
    handle = std::move(staged);
}

StateFieldDescriptor make_primitive_fluorescence_descriptor(std::uint64_t revision, std::int32_t elements,
                                                            std::uint64_t apar_hash, std::uint64_t matrix_identity,
                                                            std::int32_t value_kind, std::int32_t quantity,
                                                            std::int32_t bands, std::int32_t topology) {
    StateFieldDescriptor d =
        make_state_field_descriptor(kFluorescenceProducer, 1, revision, value_kind, quantity,
                                    static_cast<std::int32_t>(StateFieldDomain::primitive), topology, elements, bands);
    // Both identities must be accepted, and a refusal of the first skips the second. Callers keep
    // them non-zero: the hash is never 0 and the matrix identity is shifted by one.
    if (!d.add_upstream(apar_hash, kUpstreamApar) || !d.add_upstream(matrix_identity, kUpstreamMatrixSet)) {
        throw std::logic_error("primitive fluorescence upstream identity is invalid");
    }
    return d;
}

std::uint64_t apar_content_hash(const std::vector<float>& apar) {
    std::uint64_t h = kStateFieldHashSeed;
    // Folds the bit patterns, not the numeric values, so 0.0 and -0.0 hash differently, as do the
    // same values in another order.
    for (float v : apar) h = state_field_hash_fold(h, std::bit_cast<std::uint32_t>(v));
    // Zero is replaced by 1 to keep the result usable as an upstream identity.
    return h == 0 ? 1 : h;
}

// Publishes only the two SIF faces, under one shared descriptor without upstream identities. The
// other slots keep what the copied table held.
void publish_preassembled_fluorescence_source(ProcessStateFieldTableHandle& handle, std::int32_t elements,
                                              std::int32_t bands, std::vector<float> normal_face,
                                              std::vector<float> reverse_face, std::uint64_t revision) {
    if (elements <= 0 || bands <= 0 || revision == 0) {
        throw std::invalid_argument("preassembled fluorescence source publication is incomplete");
    }
    const StateFieldDescriptor d =
        make_state_field_descriptor(kFluorescenceProducer, 1, revision, kStateFieldBanded,
                                    static_cast<std::int32_t>(StateFieldQuantity::sif_emission_spectrum),
                                    static_cast<std::int32_t>(StateFieldDomain::primitive), 1, elements, bands);
    ProcessStateFieldTableHandle staged = clone_or_make_process_state_field_table(handle);
    set(*staged, ProcessStateFieldSlotId::sif_normal_face, d, std::move(normal_face));
    set(*staged, ProcessStateFieldSlotId::sif_reverse_face, d, std::move(reverse_face));
    replace_process_state_field_table(handle, std::move(staged));
}

// Fills five of the six slots under one revision and the same two upstream identities; the
// temperature slot keeps what the copied table held.
void publish_primitive_fluorescence_state(ProcessStateFieldTableHandle& handle, PrimitiveFluorescenceState state,
                                          std::uint64_t revision) {
    // A negative matrix set is refused because the shift by one below would turn -1 into identity
    // 0.
    if (state.elements <= 0 || state.apar_bands <= 0 || state.sif_bands <= 0 || state.matrix_set_id < 0 ||
        revision == 0) {
        throw std::invalid_argument("primitive fluorescence StateField publication is incomplete");
    }
    ProcessStateFieldTableHandle staged = clone_or_make_process_state_field_table(handle);
    // Must be taken before state.apar is moved into its slot, or the hash would cover an emptied
    // vector.
    const std::uint64_t apar_hash = apar_content_hash(state.apar);
    // Shifted by one so that matrix set 0 still has a non-zero upstream identity.
    const std::uint64_t matrix_identity = static_cast<std::uint64_t>(state.matrix_set_id) + 1;
    auto descriptor = [&](std::int32_t value_kind, StateFieldQuantity quantity, std::int32_t bands,
                          std::int32_t topology) {
        return make_primitive_fluorescence_descriptor(revision, state.elements, apar_hash, matrix_identity, value_kind,
                                                      static_cast<std::int32_t>(quantity), bands, topology);
    };
    set(*staged, ProcessStateFieldSlotId::apar,
        descriptor(kStateFieldBanded, StateFieldQuantity::apar_spectrum, state.apar_bands, 1), std::move(state.apar));
    set(*staged, ProcessStateFieldSlotId::absorption_partition,
        descriptor(kStateFieldBanded, StateFieldQuantity::absorption_partition, state.apar_bands, 1),
        std::move(state.absorption_partition));
    set(*staged, ProcessStateFieldSlotId::fluorescence_yield,
        descriptor(kStateFieldScalar, StateFieldQuantity::fluorescence_yield, 1, 0),
        std::move(state.fluorescence_yield));
    // One descriptor serves both faces, so their values must have the same dimensions; only the
    // slot tells them apart.
    const StateFieldDescriptor sif =
        descriptor(kStateFieldBanded, StateFieldQuantity::sif_emission_spectrum, state.sif_bands, 1);
    set(*staged, ProcessStateFieldSlotId::sif_normal_face, sif, std::move(state.sif_normal_face));
    set(*staged, ProcessStateFieldSlotId::sif_reverse_face, sif, std::move(state.sif_reverse_face));
    // Reached only when all five slots were accepted, so the handle never shows a partly updated
    // set.
    replace_process_state_field_table(handle, std::move(staged));
}

}  // namespace orvik::turbid
