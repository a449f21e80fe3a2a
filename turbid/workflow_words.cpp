/*
 * Translates between the numeric codes of stages and state fields and their text, using two tables
 * indexed by code. Names are found by direct index after a range check, and parsing scans the same
 * table, so both directions agree. Unknown codes and words throw instead of falling back to a
 * default.
 */
#include "turbid/workflow_words.h"

#include <iterator>
#include <stdexcept>
#include <string>

namespace orvik::turbid {

namespace {

// Positions must equal the TurbidWorkflowStage values, since parsing casts the index to the enum.
constexpr std::string_view kStageNames[] = {"generic", "radiation", "static_physiology", "energy_balance"};

// Must follow TurbidStateField order, with apar_total last. The length is fixed, so a forgotten
// name would compile and leave an empty entry.
constexpr std::string_view kStateFieldNames[kTurbidStateFieldCount] = {
    "absorbed_sw_top",
    "absorbed_sw_bottom",
    "absorbed_sw_direct",
    "apar",
    "absorbed_lw_top",
    "absorbed_lw_bottom",
    "temperature",
    "an",
    "gs",
    "ci",
    "phi_f",
    "sensible_heat",
    "latent_heat",
    "emitted_longwave",
    "apar_total",
};

}  // namespace

std::string_view turbid_workflow_stage_name(std::uint8_t stage) {
    if (stage >= std::size(kStageNames)) throw std::invalid_argument("reserved Turbid workflow stage");
    return kStageNames[stage];
}

TurbidWorkflowStage parse_turbid_workflow_stage(std::string_view name) {
    for (std::uint8_t i = 0; i < std::size(kStageNames); ++i) {
        // The match is exact, including case: "radiation" gives 1, "Radiation" throws.
        if (name == kStageNames[i]) return static_cast<TurbidWorkflowStage>(i);
    }
    throw std::invalid_argument("reserved Turbid workflow stage");
}

std::string_view turbid_state_field_name(std::uint8_t field) {
    if (field >= kTurbidStateFieldCount) throw std::invalid_argument("unknown Turbid state field");
    return kStateFieldNames[field];
}

TurbidStateField parse_turbid_state_field(std::string_view name) {
    for (std::uint8_t i = 0; i < kTurbidStateFieldCount; ++i) {
        if (name == kStateFieldNames[i]) return static_cast<TurbidStateField>(i);
    }
    throw std::invalid_argument("unknown Turbid state field: " + std::string(name));
}

}  // namespace orvik::turbid
