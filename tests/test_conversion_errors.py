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


@pytest.fixture(scope="module", params=["_trace_cpu", "_trace_vk", "_trace_nv"])
def outcomes(request):
    if request.param != "_trace_nv":
        return conversion_errors.conversion_outcomes(import_backend(request.param))
    result, _ = request.getfixturevalue("nv_emulation").run(f"""
        sys.path[1:1] = [{SUPPORT!r}]
        import _trace_nv, conversion_errors
        result = conversion_errors.conversion_outcomes(_trace_nv)
    """, fixed_passes=False)
    return result


def test_an_exception_raised_while_converting_an_array_argument_leaves_the_call(outcomes):
    assert outcomes["calls"] > 0
    assert outcomes["lost"] == []


def test_what_numpy_cannot_convert_is_refused(outcomes):
    assert outcomes["not refused"] == []
