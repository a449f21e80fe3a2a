/*
 * Gathers the requested outputs of a backward run, words its failure and supplies buffers for its
 * images. Names are applied one at a time and the selection is checked once they are all in. The
 * allocator writes into the caller's result and depends on the header already stored there.
 */
#include "core/optical_backward_result.h"

#include <algorithm>
#include <stdexcept>

namespace orvik {

void add_optical_output_name(OpticalOutputSelection& selection, std::string_view name) {
    if (name == "radiance") return;
    if (name == "standard_error") {
        selection.standard_error = true;
    } else if (name == "event_aov") {
        selection.event_aov = true;
    } else if (name == "scattering_order") {
        selection.scattering_order = true;
    } else {
        throw std::invalid_argument("unknown optical output name: " + std::string(name));
    }
}

// Kept apart from the name parsing because the order limit only matters once scattering_order is
// known to be selected.
void check_optical_output_selection(const OpticalOutputSelection& selection) {
    if (selection.scattering_order && selection.max_output_order < 0) {
        throw std::invalid_argument("max_output_order must be non-negative");
    }
}

std::string native_transport_error_message(uint32_t native_error_flags) {
    struct Clause {
        uint32_t bit;
        const char* text;
    };
    static constexpr Clause kClauses[] = {
        {1u, "; boundary query capacity (128 instances) exceeded"},
        {2u, "; active region capacity (8 regions) exceeded"},
        {4u, "; boundary traversal limit exceeded"},
        {8u, "; overlapping homogeneous and vegetation collisions are not validated"},
    };
    std::string message = "native transport aborted";
    // Flags of 5 (1 + 4) append the boundary query clause, then the traversal limit clause.
    for (const Clause& clause : kClauses) {
        if (native_error_flags & clause.bit) message += clause.text;
    }
    return message;
}

// Clearing up front keeps images of an earlier run from surviving in outputs that this run does
// not ask for.
OpticalImageAllocator result_vector_allocator(OpticalBackwardResult& result, std::size_t elements) {
    result.radiance.clear();
    result.standard_error.clear();
    result.event_aov.clear();
    result.scattering_order.clear();
    return [&result, elements](OpticalImageOutput output, std::int32_t component) -> float* {
        switch (output) {
            case OpticalImageOutput::radiance: result.radiance.resize(elements); return result.radiance.data();
            case OpticalImageOutput::standard_error:
                result.standard_error.resize(elements);
                return result.standard_error.data();
            case OpticalImageOutput::event_aov:
                // Each component call asks for the same full size, so only the first can
                // reallocate and plane pointers already handed out stay valid. With 100 elements,
                // component 2 starts at 200.
                result.event_aov.resize(static_cast<std::size_t>(kEventComponentCount) * elements);
                return result.event_aov.data() + static_cast<std::size_t>(component) * elements;
            case OpticalImageOutput::scattering_order:
                // The order count is read at call time, so it must be set before this output is
                // requested; a negative count becomes 0 instead of wrapping to a huge size.
                result.scattering_order.resize(static_cast<std::size_t>(std::max(result.orders, 0)) * elements);
                return result.scattering_order.data();
        }
        return nullptr;
    };
}

}  // namespace orvik
