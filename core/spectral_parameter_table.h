// The flat table of spectral values that materials, media, the emitter and
// the skies point into by element offset.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvik {

class SpectralParameterTable {
public:
    // Replaces the whole table.
    void upload(std::vector<float> values) { values_ = std::move(values); }

    // Overwrites elements offset .. offset + n - 1 with the n values. Throws
    // std::out_of_range "spectral parameter update is outside the table" when
    // offset < 0 or the values would run past the end; nothing changes then.
    void update(std::int64_t offset, std::span<const float> values);

    // Returns the values in element order.
    const std::vector<float>& values() const { return values_; }
    // Returns the number of values.
    std::size_t size() const { return values_.size(); }
    // Drops every value.
    void clear() { values_.clear(); }

private:
    std::vector<float> values_;
};

}  // namespace orvik
