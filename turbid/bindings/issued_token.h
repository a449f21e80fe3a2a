// The words a module writes into its Turbid tokens, and the readers that hold
// a token given back to them: a token names a state of this module's scene,
// so one that another module wrote, or one edited by hand, is refused before
// it is resolved. A token may come back without these words (they are not
// among the keys a token needs); only words that are present are checked.
#pragma once

#include "turbid/field_registry.h"
#include "turbid/state_token.h"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orvik::turbid {

// The "workflow" words of the functions that issue tokens.
inline constexpr char kStateResidencyWorkflow[] = "turbid_state_residency";
inline constexpr char kStateValidationWorkflow[] = "turbid_state_validation";
inline constexpr char kRadiationWorkflow[] = "turbid_radiation_field";
inline constexpr char kStaticPhysiologyWorkflow[] = "turbid_static_physiology";
inline constexpr char kEnergyBalanceWorkflow[] = "turbid_energy_balance";
inline constexpr char kJointThermoPhysiologyWorkflow[] = "joint_thermo_physiology";
inline constexpr char kFieldAssemblyWorkflow[] = "turbid_field_assembly";
inline constexpr char kThermalSourceWorkflow[] = "turbid_thermal_source";
inline constexpr char kSifSourceWorkflow[] = "turbid_sif_source";

// One function that issues tokens: the workflow and executor it writes.
struct TurbidTokenIssuer {
    std::string workflow;
    std::string executor;
};

// What a module writes into its tokens: its backend word and the issuers
// of its state tokens and of its field tokens.
struct TurbidTokenWords {
    std::string backend;
    std::vector<TurbidTokenIssuer> state_issuers;
    std::vector<TurbidTokenIssuer> field_issuers;
};

// The executors of a module's token-issuing functions.
struct TurbidTokenExecutors {
    std::string state;  // of the build; the validation's adds "_validation"
    std::string radiation;
    std::string static_physiology;
    std::string energy_balance;
    std::string joint_thermo_physiology;
    std::string field;
    std::string thermal_source;
    std::string sif_source;
};

// The words of a module with that backend word: each workflow that issues
// tokens with its executor.
TurbidTokenWords make_turbid_token_words(std::string backend, const TurbidTokenExecutors& executors);

// parse_turbid_state_token, then the issued words, where present: "backend"
// the module's, "workflow" and "executor" one of its state issuers, "native"
// True. std::invalid_argument naming the key.
TurbidStateToken read_issued_turbid_state_token(const pybind11::dict& mapping, const TurbidTokenWords& words);

// parse_turbid_field_token, then the issued words of a field token, where
// present: the orientation bin counts of every TurbidField, the module's
// backend, one of its field issuers, "native" True.
TurbidFieldToken read_issued_turbid_field_token(const pybind11::dict& mapping, const TurbidTokenWords& words);

}  // namespace orvik::turbid
