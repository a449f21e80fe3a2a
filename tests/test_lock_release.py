"""Every long call of the three modules runs its native work without the
interpreter lock, so that the process's other Python threads run meanwhile:
its valid call releases the lock, and the looks for Ctrl-C that a long run
makes between its passes (tests/support/interrupts.py counts them in every
interrupt test) find the lock released."""

import pytest

import lock_release
from backend_modules import import_backend


def released(module_name, seam, nv_emulation):
    if module_name == "_trace_nv":
        return nv_emulation.call_in_file(lock_release.__file__, "releases",
                                         modules=["_trace_nv", "_orvik_interrupt_seam"], fixed_passes=False)
    return lock_release.releases(import_backend(module_name), seam)


@pytest.mark.parametrize("module_name", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_every_long_call_releases_the_interpreter_lock(module_name, seam, request):
    nv_emulation = request.getfixturevalue("nv_emulation") if module_name == "_trace_nv" else None
    found = released(module_name, seam, nv_emulation)
    assert found, "no long call was run"
    kept = {name: error for name, (count, error) in found.items() if count == 0}
    assert kept == {}
