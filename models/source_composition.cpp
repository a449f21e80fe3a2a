#include "models/source_composition.h"

#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/module_backend.h"

namespace py = pybind11;

namespace orvik::transport {

PassiveSourceEvaluation evaluate_passive_source(int32_t mode, float reflected, float thermal, float sif) {
    if (mode < 0 || mode > 2) {
        throw std::invalid_argument("reserved passive source mode");
    }
    for (const float v : {reflected, thermal, sif}) {
        // -0.0 >= 0 holds, so a negative zero passes.
        if (!std::isfinite(v) || !(v >= 0.0f)) {
            throw std::invalid_argument("passive source values must be finite and non-negative");
        }
    }
    const auto source_mode = static_cast<PassiveSourceMode>(mode);
    return {source_mode, compose_passive_source(source_mode, reflected, thermal, sif)};
}

const char* passive_source_mode_name(PassiveSourceMode mode) {
    switch (mode) {
        case PassiveSourceMode::reflected_solar: return "reflected_solar";
        case PassiveSourceMode::thermal: return "thermal";
        case PassiveSourceMode::sif: return "sif";
    }
    return "";
}

py::dict passive_source_contract(int32_t mode, float reflected, float thermal, float sif) {
    const PassiveSourceEvaluation evaluation = evaluate_passive_source(mode, reflected, thermal, sif);
    const std::string backend = backend_name(module_backend());
    py::dict record;
    record["backend"] = backend;
    record["workflow"] = "passive_source_evaluation";
    record["executor"] = backend + ".cpp.passive_source_contract";
    record["native"] = true;
    record["source_mode"] = passive_source_mode_name(evaluation.mode);
    record["radiance"] = static_cast<double>(evaluation.radiance);
    return record;
}

}  // namespace orvik::transport
