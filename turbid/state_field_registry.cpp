/*
 * Appends validated fields to parallel tables, where one index selects both a resource row and its
 * descriptor. Host fields also append their values to one shared array and record where they
 * begin, while native fields store an offset of -1. Both paths finish their checks and
 * reservations before changing the contents of a table, and rows are not removed, so an index
 * stays valid for the registry's lifetime.
 */
#include "turbid/state_field_registry.h"

#include <cmath>
#include <stdexcept>

namespace orvik::turbid {

namespace {

// Returns elements x bands after the overflow and device-index checks.
std::uint64_t checked_value_count(const StateFieldDescriptor& d) {
    // Needs the positive dimensions that validate() guarantees. 70000 x 50000 gives 3500000000,
    // which a signed 32-bit product could not hold.
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(static_cast<std::uint32_t>(d.elements)),
                               static_cast<std::uint64_t>(static_cast<std::uint32_t>(d.bands)), &count)) {
        throw std::overflow_error("StateField dimensions overflow");
    }
    if (count > kNativeDeviceIndexLimit) throw std::overflow_error("StateField is not device-indexable");
    return count;
}

StateFieldResource make_row(const StateFieldDescriptor& d, std::int32_t value_offset) {
    return StateFieldResource{d.value_kind, d.quantity, d.domain, d.topology, value_offset, d.elements, d.bands};
}

}  // namespace

std::int32_t StateFieldRegistry::register_host(const StateFieldDescriptor& descriptor, std::vector<float> values) {
    // Runs first because the count below is meaningful only for positive dimensions.
    descriptor.validate();
    if (descriptor.residency != kStateFieldHostResidency) {
        throw std::invalid_argument("host StateField registration requires host residency");
    }
    const std::uint64_t count = checked_value_count(descriptor);
    if (values.size() != count) throw std::invalid_argument("StateField values do not match declared dimensions");
    // The validity mask is not consulted, so elements marked invalid must hold finite placeholders
    // too.
    for (float v : values) {
        if (!std::isfinite(v)) throw std::invalid_argument("StateField values must be finite");
    }
    // Limits the shared table as a whole, since fields that fit singly may not fit together.
    if (values_.size() + count > kNativeDeviceIndexLimit) {
        throw std::overflow_error("StateField value table is too large");
    }
    if (resources_.size() >= kNativeDeviceIndexLimit) throw std::overflow_error("too many StateField resources");

    // Taken before the insert, so it points at the first new value: with 10 values stored, a 4 x 3
    // field gets offset 10 and the table grows to 22.
    const auto offset = static_cast<std::int32_t>(values_.size());
    // Reserve first so that a failed allocation leaves all three tables aligned.
    resources_.reserve(resources_.size() + 1);
    descriptors_.reserve(descriptors_.size() + 1);
    // This is the last step that can fail. The two appends after it use reserved space and copy
    // plain data.
    values_.insert(values_.end(), values.begin(), values.end());
    resources_.push_back(make_row(descriptor, offset));
    descriptors_.push_back(descriptor);
    return static_cast<std::int32_t>(resources_.size() - 1);
}

std::int32_t StateFieldRegistry::register_native(const StateFieldDescriptor& descriptor) {
    descriptor.validate();
    if (descriptor.residency != kStateFieldNativeResidency) {
        throw std::invalid_argument("native StateField registration requires native residency");
    }
    // Called for its exceptions; the count is not needed, as no values are stored.
    checked_value_count(descriptor);
    if (resources_.size() >= kNativeDeviceIndexLimit) throw std::overflow_error("too many StateField resources");
    resources_.reserve(resources_.size() + 1);
    descriptors_.reserve(descriptors_.size() + 1);
    resources_.push_back(make_row(descriptor, -1));
    descriptors_.push_back(descriptor);
    return static_cast<std::int32_t>(resources_.size() - 1);
}

}  // namespace orvik::turbid
