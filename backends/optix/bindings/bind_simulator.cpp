/*
 * Registers the Python Simulator class with its constructor and init, and returns the class object
 * so that launch methods can be added to it. Construction only stores a new Simulator in a
 * unique_ptr; the slow work belongs to init, which holds a SimulatorTurn while the interpreter
 * lock is released.
 */
#include "backends/optix/bindings/bind_simulator.h"

#include <memory>
#include <string>

#include "backends/optix/bindings/bind_optix_context.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "core/bindings/single_init.h"

namespace py = pybind11;

namespace orvik::optix {

py::class_<Simulator> bind_simulator_class(py::module_& m) {
    py::class_<Simulator> cls(m, "Simulator",
                              "Simulator(context, program_dir): the programs, pipelines and launch buffers of the "
                              "OptiX modes. Program files are read from program_dir + \"/\" + module name + "
                              "\".optixir\" (else \".ptx\"); the \"/\" is always inserted, also after a trailing "
                              "separator.");
    // Positional only; the Python simulator keeps its context alive.
    cls.def(py::init([](OptiXContext& context, std::string program_dir) {
                // program_dir is taken by value and moved on, so the Simulator gets its own string
                // and not one owned by Python.
                return std::make_unique<Simulator>(context, std::move(program_dir));
            }),
            py::arg("context"), py::arg("program_dir"), py::pos_only(), py::keep_alive<1, 2>());
    bindings::refuse_second_init(cls);
    // The module compilation runs without the interpreter lock.
    cls.def("init", [](Simulator& simulator) {
        // Declared before the lock is given up, so the turn is still held throughout init and ends
        // only once the interpreter lock is back.
        const SimulatorTurn turn(simulator);
        bindings::without_python_lock([&] { simulator.init(); });
    });
    return cls;
}

}  // namespace orvik::optix
