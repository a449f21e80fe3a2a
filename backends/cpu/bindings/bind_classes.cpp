/*
 * Builds the Python module by passing one module object through a registration function for each
 * feature group. The scene manager class goes first because pybind11 writes a function's signature
 * text at registration, and a class unknown at that moment appears there under its C++ name.
 */
#include "backends/cpu/bindings/bind_classes.h"

#include "backends/cpu/bindings/bind_cpu_lidar.h"
#include "backends/cpu/bindings/bind_cpu_optical.h"
#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/bindings/bind_energy_balance.h"
#include "backends/cpu/bindings/bind_four_component.h"
#include "backends/cpu/bindings/bind_optical_photon.h"
#include "backends/cpu/bindings/bind_turbid_domain.h"

namespace orvik::embree {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_EMBREE") = true;
    bind_embree_scene_manager(m);
    // Module functions that take the scene manager come after its class.
    orvik::bindings::bind_cpu_optical_functions(m);
    orvik::bindings::bind_cpu_photon_functions(m);
    bind_four_component_function(m);
    bindings::bind_cpu_energy_balance_functions(m);
    bindings::bind_cpu_lidar_functions(m);
    bind_turbid_sampling_debug(m);
}

}  // namespace orvik::embree
