// The words of the Turbid workflow stages and of the per-sample state
// fields: the only ones accepted from Python and written back.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvik::turbid {

// Values 4 to 255 are reserved.
enum class TurbidWorkflowStage : std::uint8_t {
    generic = 0,
    radiation = 1,
    static_physiology = 2,
    energy_balance = 3,
};

// The fifteen per-sample quantities of a Turbid state, in storage order.
enum class TurbidStateField : std::uint8_t {
    absorbed_sw_top,
    absorbed_sw_bottom,
    absorbed_sw_direct,
    apar,
    absorbed_lw_top,
    absorbed_lw_bottom,
    temperature,
    an,
    gs,
    ci,
    phi_f,
    sensible_heat,
    latent_heat,
    emitted_longwave,
    apar_total,
};
inline constexpr int kTurbidStateFieldCount = 15;

// The packed state of n samples, plane-major with n values a plane: p_sun,
// the sunlit then the shaded value of each field, the weight; and one
// convergence word a sample, bit 0 the sunlit side and bit 1 the shaded.
inline constexpr std::uint32_t kSunlitPlane = 1;
inline constexpr std::uint32_t kShadedPlane = kSunlitPlane + kTurbidStateFieldCount;
inline constexpr std::uint32_t kWeightPlane = kShadedPlane + kTurbidStateFieldCount;
inline constexpr std::uint32_t kStatePlanes = kWeightPlane + 1;
inline constexpr std::uint32_t kConvergedBoth = 3;

// Both throw std::invalid_argument "reserved Turbid workflow stage" for a
// stage byte above 3 or a text that is not exactly one of the four words.
std::string_view turbid_workflow_stage_name(std::uint8_t stage);
TurbidWorkflowStage parse_turbid_workflow_stage(std::string_view name);

// Throws std::invalid_argument "unknown Turbid state field" above 14.
std::string_view turbid_state_field_name(std::uint8_t field);
// Throws std::invalid_argument "unknown Turbid state field: " + name for a
// text that is not exactly one of the fifteen names.
TurbidStateField parse_turbid_state_field(std::string_view name);

}  // namespace orvik::turbid
