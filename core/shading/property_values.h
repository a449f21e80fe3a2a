// Values of PropertyField rows that come from the scene's own tables: the
// spectral parameter table, a field's constant, and per-primitive StateFields.
#pragma once

#include <cstdint>

#include "core/shading/material_tables.h"
#include "core/shading/shading_context.h"
#include "core/device/host_device.h"

namespace orvik {

// Returns element `element` of a constant field: params[offset + element]
// for a block (element in [0, count), the block inside the table), or the
// field's constant for a field with a negative offset, count 1 and element 0.
// Invalid otherwise or when not finite.
ORVIK_HD inline PropertyValue constant_property_value(const MaterialTablesView& view, const PropertyField& field,
                                                      std::int32_t element) {
    if (field.offset >= 0) {
        if (element < 0 || static_cast<std::uint32_t>(element) >= field.count) return PropertyValue{};
        if (!view.params.contains(field.offset, static_cast<std::int64_t>(field.count))) return PropertyValue{};
        return finite_property(view.params.values[static_cast<std::int64_t>(field.offset) + element]);
    }
    if (field.count == 1 && element == 0) return finite_property(field.constant);
    return PropertyValue{};
}

// Returns a constant field's value at the context: element 0 when its count
// is 1, else the context's band.
ORVIK_HD inline PropertyValue constant_property_at(const MaterialTablesView& view, const PropertyField& field,
                                                   const ShadingContext& ctx) {
    return constant_property_value(view, field, field.count == 1 ? 0 : ctx.band);
}

// Returns the value of the constant field that replaces `field` where its
// texture gives none: fallback_field must name a constant field of the same
// value type and quantity.
ORVIK_HD inline PropertyValue fallback_property_value(const MaterialTablesView& view, const PropertyField& field,
                                                      const ShadingContext& ctx) {
    const PropertyField* fb = view.field(field.fallback_field);
    if (fb == nullptr || fb->source != kFieldSourceConstant || fb->value_type != field.value_type ||
        fb->quantity != field.quantity) {
        return PropertyValue{};
    }
    return constant_property_at(view, *fb, ctx);
}

// Returns the per-primitive StateField value that `field` names (its offset is
// the resource row) for the context's primitive (global id, or the id within
// the mesh when the global one is negative) and, for a spectral request, the
// context's band (else band 0). The row must match the request's value kind
// and quantity, cover the primitive domain with positive element and band
// counts (bands equal to the field's count) and lie inside the value table.
ORVIK_HD inline PropertyValue statefield_property_value(const MaterialTablesView& view, const PropertyField& field,
                                                        const ShadingContext& ctx, bool spectral,
                                                        std::uint32_t quantity) {
    const StateFieldTablesView& sf = view.state_fields;
    if (sf.resources == nullptr || field.offset < 0 || field.offset >= sf.resource_count) return PropertyValue{};
    const turbid::StateFieldResource& row = sf.resources[field.offset];
    const std::int32_t kind = spectral ? 1 : 0;
    if (row.value_kind != kind || row.quantity != static_cast<std::int32_t>(quantity) || row.domain != 0) {
        return PropertyValue{};
    }
    const std::int64_t d = row.elements;
    const std::int64_t e = row.bands;
    const std::int64_t f = row.value_offset;
    if (d <= 0 || e <= 0 || e != static_cast<std::int64_t>(field.count) || f < 0) return PropertyValue{};
    const std::int64_t element = ctx.global_primitive_id >= 0 ? ctx.global_primitive_id : ctx.primitive_id;
    const std::int64_t band = spectral ? ctx.band : 0;
    if (element < 0 || element >= d || band < 0 || band >= e) return PropertyValue{};
    if (sf.values == nullptr || f + d * e > sf.value_count) return PropertyValue{};
    const std::int64_t index = f + (row.topology != 0 ? element + d * band : band + e * element);
    return finite_property(sf.values[index]);
}

}  // namespace orvik
