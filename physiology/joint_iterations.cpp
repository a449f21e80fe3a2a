/*
 * Turns a finished iteration summary into the published record of a joint solve, whether or not it
 * converged.
 */
#include "physiology/joint_iterations.h"

#include "physiology/joint_result.h"
#include "physiology/joint_state_ids.h"

#include <utility>

namespace orvik::physiology {

void close_joint_publication(JointThermalPublication& p, JointIterationSummary summary,
                             std::uint64_t environment_fingerprint) {
    // The summary is a by-value parameter, so these moves empty only the local copy. After zero
    // passes this history is empty while the other two hold one entry.
    p.temperature_change_history = std::move(summary.temperature_change_history);
    p.energy_residual_history = std::move(summary.energy_residual_history);
    p.physiology_change_history = std::move(summary.physiology_change_history);
    p.iterations = summary.iterations;
    // Measured by the last update step, whereas the energy and physiology maxima come from the
    // evaluation after it.
    p.max_temperature_change = summary.max_temperature_change;
    p.max_energy_residual = summary.max_energy_residual;
    p.max_physiology_change = summary.max_physiology_change;
    p.worst_temperature_element = summary.worst_temperature_element;
    p.worst_energy_element = summary.worst_energy_element;
    p.worst_physiology_element = summary.worst_physiology_element;
    p.converged = summary.converged;
    p.joint_state_id = process_joint_state_ids().draw();
    p.publication_fingerprint = environment_fingerprint;
    p.tag_word = 4;
}

}  // namespace orvik::physiology
