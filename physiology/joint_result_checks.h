// The last barrier before a joint result reaches the scene: the pre-commit
// validation re-derives from the request every identity a correct result
// satisfies (side blends, emitted longwave, energy closure, fluorescence
// blend, the published primitive and instance values, the Turbid tokens and
// states) and refuses a result that breaks one. The one-shot fault injection
// corrupts one part of a result so that each refusal can be provoked.
#pragma once

#include "physiology/joint_request.h"
#include "physiology/joint_result.h"
#include "turbid/state_token.h"

#include <cstdint>
#include <string_view>

namespace orvik::turbid {
class TurbidDomainRegistry;
class TurbidStateStore;
}  // namespace orvik::turbid

namespace orvik::process {

// The highest fault kind the injector knows.
inline constexpr unsigned kJointResultFaultKinds = 29;

// Applies fault `kind` (0 to 28) to a result of the validated `request`. std::runtime_error
// "cannot inject malformed empty joint result" for a result without
// temperatures or without the entry the kind changes, "unknown joint
// validation fault" above 28, and the refusals of kinds that need a Turbid
// token, staged arrays, a Turbid element or a mesh or terrain primitive.
void inject_joint_result_fault(const physiology::JointThermoPhysiologyRequest& request,
                               physiology::JointThermalPublication& result,
                               physiology::JointStagedThermalArrays& staged, turbid::TurbidStateToken& staged_token,
                               unsigned kind);

// Returns normally for a result of the validated request that passes every
// check, in a fixed order; otherwise throws through
// throw_joint_precommit_failure, checks of the Turbid contracts with their
// own message as the reason. n_primitives and
// n_instances are the scene's counts; staged_store holds the states the
// result would publish; the flags tell whether the result carries Turbid
// values and their convergence.
void validate_joint_result(const physiology::JointThermoPhysiologyRequest& request,
                           const physiology::JointThermalPublication& result,
                           const physiology::JointStagedThermalArrays& staged, std::uint64_t n_primitives,
                           std::uint64_t n_instances, const turbid::TurbidStateStore& staged_store,
                           const turbid::TurbidDomainRegistry& domains, bool has_turbid_values,
                           bool has_turbid_convergence);

// Throws std::runtime_error "native joint result failed pre-commit
// validation", followed by ": " and the reason unless it is empty.
[[noreturn]] void throw_joint_precommit_failure(std::string_view reason);

}  // namespace orvik::process
