// What a caller asks of a backward optical run and what the backend hands
// back. Image vectors are row-major [height][width][bands]; the optional
// planes stack in front of that ([component] or [order]).
#pragma once

#include "core/execution_record.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// The optional outputs of a backward run; radiance is always produced.
struct OpticalOutputSelection {
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    // Highest scattering order with its own plane; one more plane collects
    // every higher order. Stored as given (may be negative when
    // scattering_order is off).
    std::int32_t max_output_order = 0;
};

// Returns the number of scattering-order bins of a selection: orders 0..K and
// one bin for every order above K, or 0 when orders are not selected. A
// negative K (refused when outputs are parsed) counts as 0. Counted in 64
// bits: a check refuses more bins than a device indexes before anything is
// allocated.
inline std::int64_t scattering_order_bins(const OpticalOutputSelection& selection) {
    return selection.scattering_order ? std::int64_t{std::max(selection.max_output_order, 0)} + 2 : 0;
}

// Event kinds of the event decomposition, in plane order.
inline constexpr std::int32_t kEventSurface = 0;
inline constexpr std::int32_t kEventMedium = 1;
inline constexpr std::int32_t kEventEnvironment = 2;
inline constexpr std::int32_t kEventEmission = 3;
inline constexpr std::int32_t kEventComponentCount = 4;

// The images of a backward run. Unselected outputs stay empty.
struct OpticalBackwardResult {
    std::uint32_t native_error_flags =
        0;  // OR of TransportFailureCode bits (core/transport_failure.h); 0 for a complete run
    std::vector<float> radiance;           // per-pixel mean radiance
    std::vector<float> standard_error;     // standard error of each pixel mean
    std::vector<float> event_aov;          // 4 planes: surface, medium, environment, emission
    std::vector<float> scattering_order;   // `orders` planes: orders 0..K, then every order above K
    std::int32_t orders = 0;               // K + 2 when scattering orders were selected, else 0
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bands = 0;
    ExecutionRecord execution;  // who produced the images, with the run's timings
};

// The outputs of a run, for the allocator of its finished images.
enum class OpticalImageOutput { radiance, standard_error, event_aov, scattering_order };

// Hands out the buffer of one output of a complete run (of one component for
// event_aov), called once per output after the run has filled in its header:
// width x height x bands values, `orders` planes of them for
// scattering_order. The buffers must outlive the run.
using OpticalImageAllocator = std::function<float*(OpticalImageOutput output, std::int32_t component)>;

// Returns an allocator over result's own vectors, `elements` values a plane
// (event_aov's four planes in one vector, component order), after emptying
// the vectors of every output. Holds result by reference.
OpticalImageAllocator result_vector_allocator(OpticalBackwardResult& result, std::size_t elements);

// Applies one requested output name to the selection: "radiance" changes
// nothing, "standard_error", "event_aov" and "scattering_order" set their
// flag. Throws std::invalid_argument "unknown optical output name: <name>"
// for any other text (names are case-sensitive).
void add_optical_output_name(OpticalOutputSelection& selection, std::string_view name);

// Checks the finished selection; throws std::invalid_argument
// "max_output_order must be non-negative" when scattering_order is selected
// with a negative max_output_order.
void check_optical_output_selection(const OpticalOutputSelection& selection);

// Returns the message of an aborted run: "native transport aborted" followed
// by the clause of each set failure bit in the order 1, 2, 4, 8; higher bits
// add nothing.
std::string native_transport_error_message(std::uint32_t native_error_flags);

}  // namespace orvik
