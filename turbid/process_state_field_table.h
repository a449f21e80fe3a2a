// ProcessStateFieldTable: a scene's six per-primitive process results
// (temperature, APAR, absorption partition, fluorescence yield, SIF of both
// faces), published from Python calls and registered as StateField resources
// with one PropertyField binding row per present slot.
#pragma once

#include "turbid/state_field_registry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvik::turbid {

enum class ProcessStateFieldSlotId : std::uint64_t {
    temperature = 0,
    apar = 1,
    absorption_partition = 2,
    fluorescence_yield = 3,
    sif_normal_face = 4,
    sif_reverse_face = 5,
};
inline constexpr std::size_t kProcessStateFieldSlots = 6;

// PropertyField source code of a row that reads a StateField resource.
inline constexpr std::uint32_t kPropertyFieldSourceStateField = 2;

struct ProcessStateFieldSlot {
    StateFieldDescriptor descriptor{};
    std::vector<float> values;
    std::uint8_t present = 0;
};

// Everything a complete fluorescence publication carries; band-major arrays.
struct PrimitiveFluorescenceState {
    std::int32_t elements = 0;
    std::int32_t apar_bands = 0;
    std::int32_t sif_bands = 0;
    std::int32_t matrix_set_id = 0;
    std::vector<float> apar;                  // elements x apar_bands
    std::vector<float> absorption_partition;  // elements x apar_bands
    std::vector<float> fluorescence_yield;    // elements
    std::vector<float> sif_normal_face;       // elements x sif_bands
    std::vector<float> sif_reverse_face;      // elements x sif_bands
};

class ProcessStateFieldTable {
public:
    ProcessStateFieldTable() { field_rows_.fill(-1); }

    // Replaces one slot after all checks; a refused call leaves it as it was.
    void set_slot(std::uint64_t slot, const StateFieldDescriptor& descriptor, std::vector<float> values);
    // Empties one slot (nothing to do when it is already empty).
    void clear_slot(std::uint64_t slot);
    // Puts back a slot as an earlier slot(index) returned it; the registry
    // and rows follow at the next register_slots.
    void restore_slot(std::size_t index, ProcessStateFieldSlot saved) { slots_.at(index) = std::move(saved); }

    // Rebuilds the registry from the present slots in slot order and appends one
    // StateField binding row per present slot to `fields`. Returns, per slot, the
    // row's position in `fields` (-1 for an absent slot). On failure neither the
    // table nor `fields` change. FieldRow is the scene's PropertyField record
    // {source, value_type, quantity, offset, count, constant, fallback_field}.
    template <class FieldRow>
    std::array<std::int32_t, kProcessStateFieldSlots> register_slots(std::vector<FieldRow>& fields);

    // Returns the registry of the last register_slots (what a backend uploads).
    const StateFieldRegistry& registry() const { return registry_; }
    // Returns slot 0..5.
    const ProcessStateFieldSlot& slot(std::size_t index) const { return slots_.at(index); }
    // Returns the binding-row positions of the last register_slots.
    const std::array<std::int32_t, kProcessStateFieldSlots>& field_rows() const { return field_rows_; }
    // Returns true while at least one slot is published.
    bool has_present_slot() const;

private:
    // Registers every present slot into a fresh registry; returns it with the
    // resource index of each slot (-1 for absent ones).
    std::pair<StateFieldRegistry, std::array<std::int32_t, kProcessStateFieldSlots>> build_registry() const;

    std::array<ProcessStateFieldSlot, kProcessStateFieldSlots> slots_{};
    StateFieldRegistry registry_;
    std::array<std::int32_t, kProcessStateFieldSlots> field_rows_{};
};

using ProcessStateFieldTableHandle = std::unique_ptr<ProcessStateFieldTable>;

// Returns a new table: six empty slots, an empty registry, field rows -1.
ProcessStateFieldTableHandle make_process_state_field_table();
// Returns a deep copy of `table`.
ProcessStateFieldTableHandle clone_process_state_field_table(const ProcessStateFieldTable& table);
// Returns a copy of the handle's table, or a new table when the handle is empty.
ProcessStateFieldTableHandle clone_or_make_process_state_field_table(const ProcessStateFieldTableHandle& handle);
// Moves `staged` into the handle; the previous table is freed.
void replace_process_state_field_table(ProcessStateFieldTableHandle& handle, ProcessStateFieldTableHandle staged);

// Returns the descriptor of one fluorescence slot: producer 4, domain 0, with the
// upstreams (APAR content hash, kind 1) and (matrix identity, kind 2).
StateFieldDescriptor make_primitive_fluorescence_descriptor(std::uint64_t revision, std::int32_t elements,
                                                            std::uint64_t apar_hash, std::uint64_t matrix_identity,
                                                            std::int32_t value_kind, std::int32_t quantity,
                                                            std::int32_t bands, std::int32_t topology);

// Returns the content hash of APAR values (their 32-bit patterns folded in order; never 0).
std::uint64_t apar_content_hash(const std::vector<float>& apar);

// Publishes both SIF faces into slots 4 and 5 together, or changes nothing.
void publish_preassembled_fluorescence_source(ProcessStateFieldTableHandle& handle, std::int32_t elements,
                                              std::int32_t bands, std::vector<float> normal_face,
                                              std::vector<float> reverse_face, std::uint64_t revision);
// Publishes slots 1 to 5 together from a complete state, or changes nothing.
void publish_primitive_fluorescence_state(ProcessStateFieldTableHandle& handle, PrimitiveFluorescenceState state,
                                          std::uint64_t revision);

template <class FieldRow>
std::array<std::int32_t, kProcessStateFieldSlots> ProcessStateFieldTable::register_slots(
    std::vector<FieldRow>& fields) {
    auto [registry, resource_ids] = build_registry();
    std::array<std::int32_t, kProcessStateFieldSlots> rows;
    rows.fill(-1);
    std::vector<FieldRow> appended;
    for (std::size_t s = 0; s < kProcessStateFieldSlots; ++s) {
        const std::int32_t id = resource_ids[s];
        if (id < 0) continue;
        if (static_cast<std::size_t>(id) >= registry.resources().size()) {
            throw std::out_of_range("StateField resource id is invalid");
        }
        const StateFieldResource& r = registry.resources()[static_cast<std::size_t>(id)];
        const std::size_t position = fields.size() + appended.size();
        if (position > static_cast<std::size_t>(kNativeDeviceIndexLimit)) {
            throw std::overflow_error("PropertyField table is not device-indexable");
        }
        rows[s] = static_cast<std::int32_t>(position);
        FieldRow row{};
        row.source = static_cast<decltype(row.source)>(kPropertyFieldSourceStateField);
        row.value_type = static_cast<decltype(row.value_type)>(r.value_kind);
        row.quantity = static_cast<decltype(row.quantity)>(r.quantity);
        row.offset = static_cast<decltype(row.offset)>(id);
        row.count = static_cast<decltype(row.count)>(r.bands);
        row.constant = 0.0f;
        row.fallback_field = -1;
        appended.push_back(row);
    }
    fields.reserve(fields.size() + appended.size());
    fields.insert(fields.end(), appended.begin(), appended.end());
    registry_ = std::move(registry);
    field_rows_ = rows;
    return rows;
}

}  // namespace orvik::turbid
