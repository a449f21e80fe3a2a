// Resolution of a PropertyField at a shading context: a constant, a block of
// the spectral parameter table, a texture or a per-primitive StateField.
#pragma once

#include <cstdint>

#include "core/shading/material_tables.h"
#include "core/shading/property_values.h"
#include "core/shading/shading_context.h"
#include "core/shading/texture_sampling.h"
#include "core/device/host_device.h"

namespace orvik {

// Returns the spectral field `field_index` of quantity `quantity` at the
// context's band (constant, StateField or texture). Invalid when the index is
// outside the table, the field is not a spectral field of that quantity, its
// source does not resolve, or the value is not finite.
ORVIK_HD inline PropertyValue resolve_spectral_property(const MaterialTablesView& view, std::int32_t field_index,
                                                        const ShadingContext& ctx, std::uint32_t quantity) {
    const PropertyField* field = view.field(field_index);
    if (field == nullptr || field->quantity != quantity || field->value_type != kFieldValueSpectral) {
        return PropertyValue{};
    }
    switch (field->source) {
        case kFieldSourceConstant: return constant_property_at(view, *field, ctx);
        case kFieldSourceStateField: return statefield_property_value(view, *field, ctx, true, quantity);
        case kFieldSourceTexture: return texture_spectral_value(view, *field, ctx, quantity);
        default: return PropertyValue{};
    }
}

// Returns the scalar field `field_index` of quantity `quantity` (one value):
// its constant (or params[offset] for a table entry), the StateField value of
// the context's primitive, or a one-channel texture with its fallback.
// Invalid as for resolve_spectral_property.
ORVIK_HD inline PropertyValue resolve_scalar_property(const MaterialTablesView& view, std::int32_t field_index,
                                                      const ShadingContext& ctx, std::uint32_t quantity) {
    const PropertyField* field = view.field(field_index);
    if (field == nullptr || field->quantity != quantity || field->value_type != kFieldValueScalar ||
        field->count != 1) {
        return PropertyValue{};
    }
    switch (field->source) {
        case kFieldSourceConstant:
            if (field->offset < 0) return finite_property(field->constant);
            if (!view.params.contains(field->offset, 1)) return PropertyValue{};
            return finite_property(view.params.values[field->offset]);
        case kFieldSourceStateField: return statefield_property_value(view, *field, ctx, false, quantity);
        case kFieldSourceTexture: return texture_scalar_value(view, *field, ctx);
        default: return PropertyValue{};
    }
}

}  // namespace orvik
