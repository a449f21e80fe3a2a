"""Every long call of the three modules runs its native work without the
interpreter lock, so that the process's other Python threads run meanwhile:
its valid call releases the lock, and the looks for Ctrl-C that a long run
makes between its passes (tests/support/interrupts.py counts them in every
interrupt test) find the lock released."""

import pathlib

import pytest

import lock_release
from backend_modules import import_backend

SUPPORT = str(pathlib.Path(lock_release.__file__).parent)


def released(module_name, seam, nv_emulation):
    if module_name == "_trace_nv":
        result, _ = nv_emulation.run(f"""
            sys.path[1:1] = [{SUPPORT!r}]
            import _trace_nv, _orvik_interrupt_seam, lock_release
            result = lock_release.releases(_trace_nv, _orvik_interrupt_seam)
        """, fixed_passes=False)
        return result
    return lock_release.releases(import_backend(module_name), seam)


@pytest.mark.parametrize("module_name", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_every_long_call_releases_the_interpreter_lock(module_name, seam, request):
    nv_emulation = request.getfixturevalue("nv_emulation") if module_name == "_trace_nv" else None
    found = released(module_name, seam, nv_emulation)
    assert found, "no long call was run"
    kept = {name: error for name, (count, error) in found.items() if count == 0}
    assert kept == {}
