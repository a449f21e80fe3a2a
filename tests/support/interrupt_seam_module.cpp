// _orvik_interrupt_seam: arms the interrupt path of _trace_cpu, _trace_vk and
// _trace_nv from Python tests. Each module finds the record through the
// capsule `_seam` once this module is imported, so the modules themselves
// carry no test hook.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/runtime/interrupt_seam.h"

namespace py = pybind11;

namespace {

orvik::InterruptSeam seam;

std::int64_t non_negative(std::int64_t value, const char* what) {
    if (value < 0) throw std::invalid_argument(std::string(what) + " must be >= 0");
    return value;
}

}  // namespace

PYBIND11_MODULE(_orvik_interrupt_seam, m) {
    m.attr(orvik::kInterruptSeamAttribute) = py::capsule(&seam, orvik::kInterruptSeamCapsule);
    m.def(
        "interrupt_at_poll",
        [](std::int64_t k) {
            non_negative(k, "k");
            seam.interrupted.store(false);
            seam.interrupt_at_poll.store(k == 0 ? 0 : seam.polls.load() + k);
        },
        py::arg("k"), "The k-th look for Ctrl-C from now on (1: the next) makes a pending Ctrl-C; 0 disarms.");
    m.def("polls", [] { return seam.polls.load(); }, "Looks for Ctrl-C since the last reset.");
    m.def("passes_started", [] { return seam.passes_started.load(); }, "Passes started since the last reset.");
    m.def(
        "passes_after_interrupt", [] { return seam.passes_after_interrupt.load(); },
        "Passes started after the armed look made its Ctrl-C.");
    m.def(
        "force_pass_units", [](std::int64_t n) { seam.forced_pass_units.store(non_negative(n, "n")); }, py::arg("n"),
        "Every pass runs n units (fewer where the loop's cap or the rest is smaller); 0: sized by time.");
    m.def(
        "lock_releases", [] { return seam.lock_releases.load(); },
        "Times a call released the interpreter lock for its native work since the last reset.");
    m.def(
        "looks_holding_lock", [] { return seam.looks_holding_lock.load(); },
        "Looks for Ctrl-C (and progress reports) made while the calling thread held the interpreter lock.");
    m.def("reset", [] { seam.reset(); }, "Disarms, unforces and zeroes the counts.");
}
