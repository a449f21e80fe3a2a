#include "backends/optix/bindings/bind_classes.h"

#include "backends/optix/bindings/bind_optix_context.h"
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"

namespace orvik::optix {

void bind_classes(pybind11::module_& m) {
    m.attr("HAS_OPTIX") = true;
    bind_optix_context(m);
    bind_scene_manager_class(m);
    // The launch methods of the modes register on the class after init.
    pybind11::class_<Simulator> simulator = bind_simulator_class(m);
    bind_simulator_optical_methods(simulator);
    bind_simulator_energy_balance_methods(simulator);
    bind_module_functions(m);
}

}  // namespace orvik::optix
