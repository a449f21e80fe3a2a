"""An exception raised while a module converts an array argument (a Ctrl-C
that lands in NumPy's conversion, MemoryError, an __array__'s own) leaves
the call as it is, on every array argument of the parity table's calls on
every module; what NumPy cannot convert stays the modules' refusal of the
argument (support/conversion_errors.py)."""

import pathlib

import pytest

import conversion_errors
from backend_modules import import_backend

SUPPORT = str(pathlib.Path(conversion_errors.__file__).parent)
MODULES = ["_trace_cpu", "_trace_vk", "_trace_nv"]


def run_on(request, module_name, function):
    """conversion_errors.<function>(module) on the named module; _trace_nv's
    emulation in a child process."""
    if module_name != "_trace_nv":
        return getattr(conversion_errors, function)(import_backend(module_name))
    result, _ = request.getfixturevalue("nv_emulation").run(f"""
        sys.path[1:1] = [{SUPPORT!r}]
        import _trace_nv, conversion_errors
        result = conversion_errors.{function}(_trace_nv)
    """, fixed_passes=False)
    return result


@pytest.fixture(scope="module", params=MODULES)
def outcomes(request):
    return run_on(request, request.param, "conversion_outcomes")


def test_an_exception_raised_while_converting_an_array_argument_leaves_the_call(outcomes):
    assert outcomes["calls"] > 0
    assert outcomes["lost"] == []


def test_what_numpy_cannot_convert_is_refused(outcomes):
    assert outcomes["not refused"] == []


@pytest.mark.parametrize("module_name", MODULES)
def test_a_ctrl_c_while_an_argument_converts_ends_the_call(request, module_name):
    assert run_on(request, module_name, "ctrl_c_in_conversion")[0] == "KeyboardInterrupt"
