// The iteration of every backend's joint thermo-physiology solve: passes of
// a longwave transport and an element step until the elements settle and a
// verification at fresh longwave confirms their energy and physiology.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvik::physiology {

struct JointThermalPublication;

enum class JointStepMode : std::uint8_t { update, evaluation };

// One element step over all dynamic elements.
struct JointIterationStatus {
    float max_temperature_change = 0.0f;
    std::uint8_t all_converged = 1;
    float max_energy_residual = 0.0f;
    float max_physiology_change = 0.0f;
    std::uint64_t worst_temperature_element = 0;
    std::uint64_t worst_energy_element = 0;
    std::uint64_t worst_physiology_element = 0;
};

// The status of a device solve pass as the iterations read it: its three
// maxima and converged word (any record naming them so). A maximum that is
// not finite comes from an element whose values are not: std::runtime_error
// `non_finite` rather than passes that could never settle.
template <class DeviceStatus>
JointIterationStatus joint_device_iteration_status(const DeviceStatus& device, const char* non_finite) {
    if (!std::isfinite(device.max_temperature_change) || !std::isfinite(device.max_energy_residual) ||
        !std::isfinite(device.max_physiology_change)) {
        throw std::runtime_error(non_finite);
    }
    JointIterationStatus status;
    status.max_temperature_change = device.max_temperature_change;
    status.max_energy_residual = device.max_energy_residual;
    status.max_physiology_change = device.max_physiology_change;
    status.all_converged = device.converged != 0 ? 1 : 0;
    return status;
}

struct JointIterationSummary {
    std::vector<float> temperature_change_history;
    std::vector<float> energy_residual_history;
    std::vector<float> physiology_change_history;
    std::int32_t iterations = 0;
    float max_temperature_change = 0.0f;
    float max_energy_residual = 0.0f;
    float max_physiology_change = 0.0f;
    std::uint64_t worst_temperature_element = 0;
    std::uint64_t worst_energy_element = 0;
    std::uint64_t worst_physiology_element = 0;
    std::uint8_t converged = 0;

    // Takes the energy and physiology measures of a verification or final
    // evaluation in place of the last pass's.
    void overwrite_last_energy_and_physiology(const JointIterationStatus& status) {
        energy_residual_history.back() = status.max_energy_residual;
        physiology_change_history.back() = status.max_physiology_change;
        max_energy_residual = status.max_energy_residual;
        max_physiology_change = status.max_physiology_change;
        worst_energy_element = status.worst_energy_element;
        worst_physiology_element = status.worst_physiology_element;
    }
};

// The driver: per pass a transport (skipped while the one of a failed
// verification is current) and an update step; a pass that meets the
// temperature tolerance with all sides converged is verified by a
// transport and an evaluation step, which must meet the energy and
// physiology tolerances. Without convergence a final transport and
// evaluation report the end state (not after a failed verification, whose
// evaluation already did). `transport()` and `elements(JointStepMode)`
// are called in that order; NaN measures never pass a tolerance.
template <class Transport, class Elements>
JointIterationSummary run_joint_iterations(std::int32_t max_iterations, float temperature_tolerance,
                                           float energy_tolerance, float physiology_tolerance, Transport&& transport,
                                           Elements&& elements) {
    JointIterationSummary s;
    bool transport_current = false;
    for (std::int32_t i = 0; i < max_iterations; ++i) {
        if (!transport_current) transport();
        transport_current = false;
        const JointIterationStatus update = elements(JointStepMode::update);
        s.iterations = i + 1;
        s.temperature_change_history.push_back(update.max_temperature_change);
        s.energy_residual_history.push_back(update.max_energy_residual);
        s.physiology_change_history.push_back(update.max_physiology_change);
        s.max_temperature_change = update.max_temperature_change;
        s.max_energy_residual = update.max_energy_residual;
        s.max_physiology_change = update.max_physiology_change;
        s.worst_temperature_element = update.worst_temperature_element;
        s.worst_energy_element = update.worst_energy_element;
        s.worst_physiology_element = update.worst_physiology_element;
        if (!(update.all_converged != 0 && temperature_tolerance >= update.max_temperature_change)) continue;

        transport();
        const JointIterationStatus check = elements(JointStepMode::evaluation);
        s.overwrite_last_energy_and_physiology(check);
        if (check.all_converged != 0 && energy_tolerance >= check.max_energy_residual &&
            physiology_tolerance >= check.max_physiology_change) {
            s.converged = 1;
            return s;
        }
        transport_current = true;
    }
    if (transport_current) return s;
    transport();
    const JointIterationStatus last = elements(JointStepMode::evaluation);
    if (s.energy_residual_history.empty()) {
        // No pass ran: the evaluation is the only measure there is.
        s.energy_residual_history.push_back(0.0f);
        s.physiology_change_history.push_back(0.0f);
    }
    s.overwrite_last_energy_and_physiology(last);
    return s;
}

// Moves the summary into the result, then draws the joint state id
// (process_joint_state_ids) and stamps the request's fingerprint.
void close_joint_publication(JointThermalPublication& result, JointIterationSummary summary,
                             std::uint64_t environment_fingerprint);

}  // namespace orvik::physiology
