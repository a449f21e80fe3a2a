"""The weighted Turbid reduction of values and leaf-area weights anywhere in
the float range gives every module finite moments, those of the CPU's
double reduction: the second moment of float-sized values and the leaf area
of float-sized weights lie beyond the float range, and squares of tiny
values below it."""

import math
import pathlib

import pytest

import scenes

MOMENTS = ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"]
SUFFIX = {"_trace_cpu": "embree", "_trace_vk": "vulkan", "_trace_nv": "optix"}

# (name, values, weights)
CASES = [
    ("a float-sized value and leaf area", [1.0, 3e38], [1e38, 3e38]),
    ("equal float-sized values", [1e38, 1e38], [1.0, 1.0]),
    ("the float maximum on both sides of 0", [3.4028235e38, -3.4028235e38], [3.4028235e38, 3.4028235e38]),
    ("values whose squares underflow a float", [1e-30, 2e-30, 4e-30], [1e-30, 1.0, 1e30]),
    ("ordinary temperatures", [290.0, 300.5, 310.25], [0.5, 1.5, 2.0]),
]


def reductions(module, cases):
    """Each case's moments on `module` (a function the _trace_nv child runs too)."""
    scene = scenes.new_scene(module)
    reduce = getattr(module, "_test_turbid_weighted_reduction_" + SUFFIX[module.__name__])
    return [[reduce(scene, values, weights)[k] for k in MOMENTS] for _, values, weights in cases]


@pytest.fixture(scope="module")
def cpu_moments(trace_cpu):
    return reductions(trace_cpu, CASES)


@pytest.mark.parametrize("name", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_values_of_any_float_size_give_the_cpus_finite_moments(request, cpu_moments, name):
    if name == "_trace_nv":
        got = request.getfixturevalue("nv_emulation").call_in_file(pathlib.Path(__file__), "reductions", CASES,
                                                                 modules=("_trace_nv",))
    else:
        got = reductions(request.getfixturevalue(name.lstrip("_")), CASES)
    for (case, values, weights), moments, expected in zip(CASES, got, cpu_moments):
        assert all(math.isfinite(m) for m in expected), case
        assert all(math.isfinite(m) for m in moments), (case, moments)
        # The devices sum in float; the variance only as closely as the
        # second moment carries it.
        for key, m, e in zip(MOMENTS[:4], moments, expected):
            assert m == pytest.approx(e, rel=1e-5, abs=0.0), (case, key)
        assert abs(moments[4] - expected[4]) <= 1e-5 * expected[3], case
    spread = cpu_moments[0]
    assert spread[3] == pytest.approx(6.75e76, rel=1e-6) and spread[4] == pytest.approx(1.6875e76, rel=1e-6)
