// Composition of the radiance that passive (non-LiDAR) transport takes from a
// surface: reflected sunlight, thermal emission or sun-induced fluorescence.
#pragma once

#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/module_backend.h"

namespace pybind11 {
class dict;
class module_;
}

namespace orvik::transport {

// Source term selected by a passive transport mode; other values are reserved.
enum class PassiveSourceMode : int32_t { reflected_solar = 0, thermal = 1, sif = 2 };

// 1/pi in single precision: turns an emitted exitance (W m-2 ...) into the
// radiance of a Lambertian emitter (W m-2 sr-1 ...).

// Returns the radiance of the selected source term, in the units of the
// inputs per steradian for thermal (exitance / pi) and as given for the
// others. Inputs must already be valid (see evaluate_passive_source).
ORVIK_HD inline float compose_passive_source(PassiveSourceMode mode, float reflected, float thermal, float sif) {
    switch (mode) {
        case PassiveSourceMode::reflected_solar: return reflected;
        case PassiveSourceMode::thermal: return thermal * kInvPiF;
        case PassiveSourceMode::sif: return sif;
    }
    return 0.0f;
}

struct PassiveSourceEvaluation {
    PassiveSourceMode mode = PassiveSourceMode::reflected_solar;
    float radiance = 0.0f;
};

// Returns the selected mode and its radiance. Throws std::invalid_argument
// "reserved passive source mode" for a mode other than 0, 1, 2 (checked
// first), then "passive source values must be finite and non-negative" if any
// of the three values fails, whichever mode uses it.
PassiveSourceEvaluation evaluate_passive_source(int32_t mode, float reflected, float thermal, float sif);

// Returns "reflected_solar", "thermal" or "sif".
const char* passive_source_mode_name(PassiveSourceMode mode);

// Returns the contract record of this module's backend: a dict with "backend",
// "workflow", "executor", "native", "source_mode" and "radiance" (a float), in
// this order. Throws as evaluate_passive_source.
pybind11::dict passive_source_contract(int32_t mode, float reflected, float thermal, float sif);

// Returns the name of the scene-manager class of a module's backend
// ("EmbreeSceneManager", "VulkanSceneManager", "SceneManager").
const char* scene_manager_class_name(BackendKind backend);

// Adds _test_passive_source_contract_<backend> to m (model
// "transport.source_composition") when m's backend has its scene-manager
// class; the function's first argument must be an instance of it.
void bind_source_composition(pybind11::module_& m);

}  // namespace orvik::transport
