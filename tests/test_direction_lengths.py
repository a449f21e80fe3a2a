"""A direction or normal of any finite length reads as its unit direction on
every module (support/direction_lengths.py runs the cases; the
host-emulation build of _trace_nv runs them in a child process)."""

import pytest

import direction_lengths


def check(results):
    assert set(results) == {name for name, _ in direction_lengths.CASES}
    assert {case: result for case, result in results.items() if result != ["accepted", ""]} == {}


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk"])
def test_scaled_directions_give_the_unit_direction_result(module, request):
    check(direction_lengths.outcomes(request.getfixturevalue(module.replace("_trace_", "trace_"))))


def test_the_emulated_device_reads_scaled_directions_as_unit(nv_emulation):
    results = nv_emulation.call_in_file(direction_lengths.__file__, "outcomes", modules=["_trace_nv"])
    check(results)
