/*
 * Replaces a run of spectral values in place, so the table's length stays fixed.
 */
#include "core/spectral_parameter_table.h"

#include <algorithm>
#include <stdexcept>

namespace orvik {

// An offset equal to the table's size passes only with an empty span, which copies nothing.
void SpectralParameterTable::update(std::int64_t offset, std::span<const float> values) {
    // Compare without forming offset + n, which could wrap.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > values_.size() ||
        values.size() > values_.size() - static_cast<std::uint64_t>(offset)) {
        throw std::out_of_range("spectral parameter update is outside the table");
    }
    std::copy(values.begin(), values.end(), values_.begin() + offset);
}

}  // namespace orvik
