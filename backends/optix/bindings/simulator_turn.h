// How a binding shares a Simulator and a scene with the process's other
// Python threads. A call through a Simulator takes the Simulator's gate and
// then the scene's, always in that order (the order of the arguments, which
// the shared bindings' CallTurns follow), before it reads either: a second
// call on the same Simulator or the same scene waits for the first (its
// result is the one it returns alone), calls on other Simulators and other
// scenes run at once. A binding that hands over to a shared body takes its
// turn first, so that the body's own turns only re-enter. The native work
// runs without the interpreter lock (core/bindings/python_lock.h).
//
// A call made on the same Simulator from inside a running call on its own
// thread (its progress function, a signal handler) is refused: the running
// call's film, shader binding tables and launch parameters are in use. The
// turns that a binding's own hooks and executors take inside its call
// (Inner) only re-enter.
#pragma once

#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/bindings/python_lock.h"
#include "core/runtime/call_gate.h"

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvik::optix {

class SimulatorTurn {
public:
    // A turn taken inside the binding's own call, which already holds it.
    struct Inner {};

    SimulatorTurn(Simulator& simulator, const SceneDescription& scene) : SimulatorTurn(simulator) {
        scene_.emplace(scene.call_gate());
    }
    explicit SimulatorTurn(Simulator& simulator) : SimulatorTurn(simulator, true) {}
    SimulatorTurn(Simulator& simulator, const SceneDescription& scene, Inner) : SimulatorTurn(simulator, false) {
        scene_.emplace(scene.call_gate());
    }
    SimulatorTurn(Simulator& simulator, Inner) : SimulatorTurn(simulator, false) {}
    SimulatorTurn(const SimulatorTurn&) = delete;
    SimulatorTurn& operator=(const SimulatorTurn&) = delete;

private:
    SimulatorTurn(Simulator& simulator, bool refuse_nested) {
        if (refuse_nested) simulator.refuse_nested_call();
        simulator_.emplace(simulator.call_gate());
        simulator.make_device_current();
    }

    // Taken one after the other, dropped in reverse.
    std::optional<CallGate::Hold> simulator_;
    std::optional<CallGate::Hold> scene_;
};

// work() on the scene, pinned, with both turns held and the interpreter lock
// released; for hooks that a shared binding calls with its checks done.
template <class Work>
decltype(auto) run_on_simulator(Simulator& simulator, const SceneDescription& scene, Work&& work) {
    const SimulatorTurn turn(simulator, scene, SimulatorTurn::Inner{});
    const SceneDescription::QueryPin pin(scene);
    return bindings::without_python_lock(std::forward<Work>(work));
}

// An executor (Simulator&, [SceneManager&,] outputs and request) as a
// function of the same signature that takes the turns of its objects and
// runs without the interpreter lock: what a shared process binding is given.
// The scene is not pinned: a process sets its own inputs on it (element
// temperatures, emissivities), which its gate keeps from other threads.
template <auto Run>
struct TurnTakingExecutor;

template <class R, class... A, R (*Run)(Simulator&, A...)>
struct TurnTakingExecutor<Run> {
    static R call(Simulator& simulator, A... args) {
        const auto run = [&]() -> R { return Run(simulator, std::forward<A>(args)...); };
        if constexpr (sizeof...(A) > 0 && std::is_same_v<std::tuple_element_t<0, std::tuple<A...>>, SceneManager&>) {
            const SimulatorTurn turn(simulator, std::get<0>(std::forward_as_tuple(args...)), SimulatorTurn::Inner{});
            return bindings::without_python_lock(run);
        } else {
            const SimulatorTurn turn(simulator, SimulatorTurn::Inner{});
            return bindings::without_python_lock(run);
        }
    }
};

template <auto Run>
inline constexpr auto turn_taking = &TurnTakingExecutor<Run>::call;

}  // namespace orvik::optix
