// Python surface of the passive source composition ("transport.source_composition").
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvik::transport {

// Returns the contract record of this module's backend: a dict with "backend",
// "workflow", "executor", "native", "source_mode" and "radiance" (a float), in
// this order. Throws as evaluate_passive_source.
pybind11::dict passive_source_contract(int32_t mode, float reflected, float thermal, float sif);

}  // namespace orvik::transport
