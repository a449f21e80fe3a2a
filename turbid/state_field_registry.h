// StateFieldRegistry: the resource rows that kernels index, the host value
// table behind the host-resident rows, and the descriptor of every row.
#pragma once

#include "core/checked_size.h"
#include "turbid/state_field_descriptor.h"

#include <cstdint>
#include <vector>

namespace orvik::turbid {

// One resource row, identical on host and device (28 bytes).
struct StateFieldResource {
    std::int32_t value_kind = 0;
    std::int32_t quantity = 0;
    std::int32_t domain = 0;
    std::int32_t topology = 0;
    std::int32_t value_offset = -1;  // first value in the value table; -1 when natively resident
    std::int32_t elements = 0;
    std::int32_t bands = 0;
};
static_assert(sizeof(StateFieldResource) == 28, "StateFieldResource is a 28-byte device row");

class StateFieldRegistry {
public:
    // Validates the host descriptor and its values, appends the values to the
    // value table and returns the new resource index. Nothing changes on failure.
    std::int32_t register_host(const StateFieldDescriptor& descriptor, std::vector<float> values);
    // Validates a natively resident descriptor and returns its new resource index;
    // the value table is not touched.
    std::int32_t register_native(const StateFieldDescriptor& descriptor);

    // Returns the resource rows in registration order.
    const std::vector<StateFieldResource>& resources() const { return resources_; }
    // Returns the host value table (values of every host-resident field, in order).
    const std::vector<float>& values() const { return values_; }
    // Returns the descriptor of every resource row, same order.
    const std::vector<StateFieldDescriptor>& descriptors() const { return descriptors_; }

private:
    std::vector<StateFieldResource> resources_;
    std::vector<float> values_;
    std::vector<StateFieldDescriptor> descriptors_;
};

}  // namespace orvik::turbid
