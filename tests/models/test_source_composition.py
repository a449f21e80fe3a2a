import math

import pytest

KEYS = ["backend", "workflow", "executor", "native", "source_mode", "radiance"]


@pytest.fixture(scope="module")
def contract(trace_cpu):
    """The CPU module's contract function, bound to a fresh scene manager."""
    scene = trace_cpu.EmbreeSceneManager()
    return lambda *args: trace_cpu._test_passive_source_contract_embree(scene, *args)


def test_thermal_record(contract):
    record = contract(1, 0.0, math.pi, 0.0)
    assert list(record) == KEYS
    assert [record[k] for k in KEYS[:5]] == [
        "embree",
        "passive_source_evaluation",
        "embree.cpp.passive_source_contract",
        True,
        "thermal",
    ]
    # pi * (1/pi), both in single precision.
    assert record["radiance"] == pytest.approx(1.0, abs=1e-6)
    assert type(record["radiance"]) is float


@pytest.mark.parametrize(
    "args, mode, radiance",
    [
        ((0, 0.25, 9.0, 9.0), "reflected_solar", 0.25),
        # 1/pi as float32, widened: the product is taken in single precision.
        ((1, 0.0, 1.0, 0.0), "thermal", 0.31830987334251404),
        ((2, 0.0, 0.0, 0.0), "sif", 0.0),
        ((2, 9.0, 9.0, 0.5), "sif", 0.5),
        # Negative zero is not negative.
        ((0, -0.0, 0.0, -0.0), "reflected_solar", 0.0),
    ],
)
def test_source_selection(contract, args, mode, radiance):
    record = contract(*args)
    assert (record["source_mode"], record["radiance"]) == (mode, radiance)


@pytest.mark.parametrize(
    "args, message",
    [
        ((3, 1.0, 1.0, 1.0), "reserved passive source mode"),
        # The mode is checked before the values.
        ((3, -1.0, 1.0, 1.0), "reserved passive source mode"),
        ((-1, 0.0, 0.0, 0.0), "reserved passive source mode"),
        # Every value is checked, used by the mode or not.
        ((0, 1.0, 0.0, -1.0), "passive source values must be finite and non-negative"),
        ((2, math.nan, 0.0, 0.0), "passive source values must be finite and non-negative"),
        ((1, 0.0, math.inf, 0.0), "passive source values must be finite and non-negative"),
        # Finite in double, infinite in single precision.
        ((0, 1e39, 0.0, 0.0), "passive source values must be finite and non-negative"),
    ],
)
def test_errors(contract, args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        contract(*args)


@pytest.mark.parametrize("scene", [None, object(), "EmbreeSceneManager"])
def test_first_argument_must_be_the_scene_manager(trace_cpu, scene):
    with pytest.raises(TypeError, match="EmbreeSceneManager"):
        trace_cpu._test_passive_source_contract_embree(scene, 0, 0.0, 0.0, 0.0)


@pytest.mark.parametrize("args", [(0, "a", 0.0, 0.0), (1.5, 0.0, 0.0, 0.0), (0, 0.0, 0.0), (2**40, 0.0, 0.0, 0.0)])
def test_unconvertible_arguments_raise_type_error(trace_cpu, args):
    with pytest.raises(TypeError):
        trace_cpu._test_passive_source_contract_embree(trace_cpu.EmbreeSceneManager(), *args)
