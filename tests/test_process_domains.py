"""The plant processes refuse temperatures, radiances, light, capacities and
exchange coefficients outside their domain, and answer every value inside
it with finite numbers, alike on every module (support/process_domains.py
runs the cases; the host-emulation build of _trace_nv runs them in a child
process)."""

import pytest

import process_domains


def check(results):
    expected = {name: outcome for name, _, outcome in process_domains.CASES}
    assert set(results) == set(expected)
    wrong = {case: result for case, result in results.items()
             if result[0] != expected[case][0] or expected[case][1] not in result[1]}
    assert wrong == {}


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk"])
def test_process_scalars_are_refused_outside_their_domain_or_answered_finite(module, request):
    check(process_domains.outcomes(request.getfixturevalue(module.replace("_trace_", "trace_"))))


def test_the_emulated_device_bounds_the_process_scalars_alike(nv_emulation):
    results = nv_emulation.call_in_file(process_domains.__file__, "outcomes", modules=["_trace_nv"])
    check(results)
