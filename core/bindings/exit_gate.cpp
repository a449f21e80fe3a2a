#include "core/bindings/exit_gate.h"

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvik::bindings {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable left;
    int inside = 0;
    bool closed = false;
    std::thread::id closer;
};

// Never destroyed: daemon threads pass here after the exit handlers ran. A
// forked child starts a new one, as the parent's threads inside are not
// there and its mutex may be held by one of them.
Gate* gate_instance = new Gate;

thread_local bool inside_released_work = false;

// Long enough for a pass that compiles its program cold under the
// validation layer; a thread still inside after it is left to its fate.
constexpr auto kLongestWait = std::chrono::seconds(20);

void close_gate() {
    Gate& gate = *gate_instance;
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        gate.closed = true;
        gate.closer = std::this_thread::get_id();
    }
    // Released: a thread inside may need the lock to reach the point where it
    // leaves.
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.left.wait_for(lock, kLongestWait, [&] { return gate.inside == 0; });
    }
    PyEval_RestoreThread(saved);
}

}  // namespace

void wait_for_process_end() {
    for (;;) pause();
}

void install_exit_gate() {
    static std::once_flag forks;
    std::call_once(forks, [] { pthread_atfork(nullptr, nullptr, [] { gate_instance = new Gate; }); });
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate));
}

void enter_released_work() {
    if (inside_released_work) return;
    Gate& gate = *gate_instance;
    std::unique_lock<std::mutex> lock(gate.mutex);
    if (gate.closed && gate.closer != std::this_thread::get_id()) {
        lock.unlock();
        wait_for_process_end();
    }
    ++gate.inside;
    inside_released_work = true;
}

bool leave_released_work() {
    if (!inside_released_work) return false;
    inside_released_work = false;
    Gate& gate = *gate_instance;
    const std::lock_guard<std::mutex> lock(gate.mutex);
    if (--gate.inside == 0) gate.left.notify_all();
    return true;
}

}  // namespace orvik::bindings
