// What a backward optical run asks for and hands back, shared by every
// backend: the caller's output selection and the result record that the
// binding turns into the result dictionary.
#pragma once

#include "core/execution_record.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// The optional images a caller asked for; the radiance image is always made.
struct OpticalOutputSelection {
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    // Highest scattering order with its own image; stored as given (it may be
    // negative when scattering_order is false).
    int32_t max_output_order = 0;
};

// Number of components of the event decomposition (surface, medium,
// environment, emission).
inline constexpr int32_t kEventAovComponents = 4;

// Filled by a backend's backward transport, read by the binding. Images are
// height x width x bands, band fastest.
struct OpticalBackwardResult {
    uint32_t native_error_flags = 0;  // OR of TransportFailureCode bits; 0: complete run
    std::vector<float> radiance;        // per-pixel mean radiance
    std::vector<float> standard_error;  // standard error of that mean; empty unless selected
    std::vector<float> event_aov;       // [4][height][width][bands]; empty unless selected
    std::vector<float> scattering_order;  // [orders][height][width][bands]; empty unless selected
    int32_t orders = 0;  // max_output_order + 2 when scattering_order was selected, else 0
    int32_t width = 0;
    int32_t height = 0;
    int32_t bands = 0;
    ExecutionRecord execution;
};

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
std::string native_transport_error_message(uint32_t native_error_flags);

}  // namespace orvik
