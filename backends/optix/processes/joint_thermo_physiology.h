// The device side of the joint thermo-physiology solve on CUDA: the records
// its kernels share, the element values buffer and the three kernels with
// their launchers (processes/joint_thermo_physiology.cu). publish_sources
// writes the elements' current temperatures into thermal arrays and the
// instance radiance before the longwave is traced, solve_elements solves
// both sides of every element against the traced longwave and raises the
// iteration status, assemble_turbid_state writes the per-sample values of
// the static-physiology Turbid state a converged solve derives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "physiology/joint_iterations.h"
#include "physiology/joint_request.h"
#include "turbid/leaf_area_sample.h"

namespace orvik::optix {

// Slots of the element values buffer: slot s of element i at s x E + i.
enum class JointValueSlot : std::uint32_t {
    temperature = 0,
    an = 1,
    gs = 2,
    absorbed_longwave = 3,
    net_radiation = 4,
    sensible_heat = 5,
    latent_heat = 6,
    sunlit_fraction = 7,
    temperature_sunlit = 8,
    temperature_shaded = 9,
    an_sunlit = 10,
    an_shaded = 11,
    gs_sunlit = 12,
    gs_shaded = 13,
    net_radiation_sunlit = 14,
    net_radiation_shaded = 15,
    sensible_heat_sunlit = 16,
    sensible_heat_shaded = 17,
    latent_heat_sunlit = 18,
    latent_heat_shaded = 19,
    phi_f = 20,
    phi_f_sunlit = 21,
    phi_f_shaded = 22,
    absorbed_shortwave = 23,
    emitted_longwave = 24,
    formulation = 25,  // the element's formulation byte as f32, 255 for a non-Farquhar element
};
inline constexpr std::uint32_t kJointValueSlots = 26;
inline constexpr std::uint8_t kJointNoFormulation = 255;

// Everything publish_sources and solve_elements read, by value. All arrays
// are device pointers; per-element arrays hold one value per element. The
// names are the request's, so one element body reads either.
struct JointDeviceView {
    const physiology::JointElement* elements = nullptr;
    const std::uint64_t* domain_ids = nullptr;
    const std::int32_t* transport_medium_ids = nullptr;
    const std::int32_t* transport_instance_ids = nullptr;
    const std::uint32_t* terrain_primitive_indices = nullptr;
    const float* primitive_areas = nullptr;  // per scene primitive
    const float* emissivity = nullptr;
    const float* sidedness = nullptr;
    const float* sensible_derivative = nullptr;
    const float* latent_coefficient = nullptr;
    const float* ground_heat = nullptr;
    const float* ground_heat_fraction = nullptr;
    const float* absorbed_shortwave = nullptr;
    const float* apar = nullptr;
    const float* absorbed_shortwave_sunlit = nullptr;
    const float* absorbed_shortwave_shaded = nullptr;
    const float* apar_sunlit = nullptr;
    const float* apar_shaded = nullptr;
    const float* leaf_width = nullptr;
    const float* stomata_sides = nullptr;
    const float* aerodynamic_resistance = nullptr;
    const float* vcmax25 = nullptr;
    const float* jmax25 = nullptr;
    const float* rd25 = nullptr;
    const float* ball_berry_slope = nullptr;
    const float* ball_berry_intercept = nullptr;
    const float* quantum_yield = nullptr;
    const std::uint8_t* formulation = nullptr;
    float* values = nullptr;  // kJointValueSlots x E
    float* instance_radiance = nullptr;  // per scene instance, at least one entry
    std::uint32_t n_elements = 0;
    std::uint32_t n_terrain_primitives = 0;
    std::uint32_t n_primitives = 0;
    std::uint32_t n_instances = 0;
    std::uint32_t n_owners = 0;  // of the Turbid domain, 0 without one
    float air_temperature = 298.15f;  // K
    float co2 = 400.0f;  // ppm
    float relative_humidity = 0.5f;
    float vapor_pressure = 1500.0f;  // Pa
    float pressure = 101325.0f;  // Pa
    float wind_speed = 1.0f;  // m s-1
    float damping = 0.5f;
    float oxygen = 209.0f;  // per mille
    std::uint32_t padding = 0;
};
static_assert(sizeof(JointDeviceView) == 296 && alignof(JointDeviceView) == 8);
static_assert(offsetof(JointDeviceView, primitive_areas) == 40 && offsetof(JointDeviceView, emissivity) == 48 &&
              offsetof(JointDeviceView, quantum_yield) == 208 && offsetof(JointDeviceView, formulation) == 216 &&
              offsetof(JointDeviceView, values) == 224 && offsetof(JointDeviceView, instance_radiance) == 232);
static_assert(offsetof(JointDeviceView, n_elements) == 240 && offsetof(JointDeviceView, n_owners) == 256 &&
              offsetof(JointDeviceView, air_temperature) == 260 && offsetof(JointDeviceView, oxygen) == 288);

// The status one solve pass raises: three maxima (combined as unsigned
// maxima of their bits, so a NaN outranks every number) and the converged
// word, which any unconverged side clears.
struct JointStatusDevice {
    float max_temperature_change = 0.0f;  // K
    float max_energy_residual = 0.0f;  // W m-2
    float max_physiology_change = 0.0f;  // relative
    std::uint8_t reserved[28] = {};
    std::int32_t converged = 0;
    std::uint32_t padding = 0;
};
static_assert(sizeof(JointStatusDevice) == 48 && offsetof(JointStatusDevice, converged) == 40);

inline constexpr char kJointNonFinite[] =
    "OptiX joint thermo-physiology produced non-finite element values. No fallback was performed.";

// The status of a solve pass as the iterations read it. A maximum that is
// not finite comes from an element whose values are not: std::runtime_error
// kJointNonFinite rather than passes that could never settle, or settle on
// nonsense.
physiology::JointIterationStatus joint_iteration_status(const JointStatusDevice& device);

// Refuses downloaded element values that are not all finite (kJointNonFinite).
void check_joint_element_values(std::span<const float> values);

// Clears the instance radiance (N x 4 bytes), then writes, per element, its
// grey-body temperature into the primitive temperatures (a mesh element
// its primitive, the first terrain element every terrain primitive) and
// its sides, emissivity and radiance into the instance arrays (a Turbid
// owner its transport instance, when the view has owners). Indices outside
// the scene are skipped.
void launch_publish_sources(const JointDeviceView& view, float* primitive_temperature,
                            float* instance_temperature_sunlit, float* instance_temperature_shaded,
                            float* instance_sunlit_fraction, float* instance_emissivity);

// Clears the status and seeds its converged word with 1, then solves every
// element: absorbed longwave (slot 3) and formulation (slot 25) for each,
// then, for a dynamic element, both sides, the blends and the status. With
// update false the side temperatures stay and the temperature change is 0.
// Top and bottom are per scene primitive, leaf top and bottom per Turbid
// sample; samples and owner_offsets are the domain's (any valid buffer when
// the view has no owners).
void launch_solve_elements(const JointDeviceView& view, const float* top, const float* bottom, const float* leaf_top,
                           const float* leaf_bottom, const turbid::TurbidLeafAreaSample* samples,
                           const std::uint64_t* owner_offsets, JointStatusDevice* status, bool update);

// Per sample s of S: the radiation state's 32 planes with the sunlit
// fraction and both sides' temperature, an, gs and phi_f of the element
// that owns s (owner rows: owner -> element), and convergence 3.
// std::invalid_argument "invalid OptiX joint resident physiology state
// inputs" for a null pointer or a zero count, before any device work.
void launch_assemble_turbid_state(const float* radiation_values, const float* element_values, const float* apar_sunlit,
                                  const float* apar_shaded, const std::uint64_t* owner_offsets,
                                  const std::uint32_t* owner_rows, std::uint32_t sample_count,
                                  std::uint32_t owner_count, std::uint32_t element_count, float* state_values,
                                  std::uint32_t* convergence);

}  // namespace orvik::optix
