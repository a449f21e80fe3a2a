import math

import numpy as np
import pytest

L_BAND = 1.4e9  # Hz
# Free-space wavenumber at 1.4 GHz with c = 2.998e8 m/s, in rad/m.
K_L_BAND = 29.341093

# Radius 0.2 m, length 10 m, moisture 0.5, 20 degC, vertical axis.
TRUNK = np.array([0.2, 10.0, 0.5, 293.15, 0.0, 0.0, 1.0], np.float32)
UP = [[0.0, 0.0, 1.0]]


def soil(sand=0.3, clay=0.2, m=0.25, ts=293.15, code=0.0, rms=0.01):
    return np.array([sand, clay, m, 0, 0, 0, 0, ts, ts, code, rms, 0], np.float32)


def test_trunk_emission(module):
    r = module._evaluate_microwave_trunk(L_BAND, TRUNK, [1.0])
    assert r.dtype == np.float32 and r.shape == (1, 4)
    # Wood eps = 15.79 - 5.95i; 0.01 K and 2e-5 cover float rounding.
    assert r[0, :2] == pytest.approx([182.56, 182.56], abs=0.01)
    assert r[0, 2:] == pytest.approx([0.37726, 0.37726], abs=2e-5)


def test_trunk_emission_ignores_the_geometry(module):
    cos = np.array([1.0, 0.7, 0.3, 0.0, -0.5], np.float32)
    base = module._evaluate_microwave_trunk(L_BAND, TRUNK, cos)
    other = np.array([0.05, 2.0, 0.5, 293.15, 0.6, 0.0, 0.8], np.float32)
    np.testing.assert_array_equal(module._evaluate_microwave_trunk(L_BAND, other, cos), base)
    # Kirchhoff at the trunk temperature; grazing and negative cosines as for soil.
    assert base[:, 0] == pytest.approx((1 - base[:, 2]) * 293.15, rel=2e-6)
    assert base[:, 1] == pytest.approx((1 - base[:, 3]) * 293.15, rel=2e-6)
    np.testing.assert_array_equal(base[3], module._evaluate_microwave_trunk(L_BAND, TRUNK, [0.001])[0])
    np.testing.assert_array_equal(base[4], module._evaluate_microwave_trunk(L_BAND, TRUNK, [0.5])[0])


def double_bounce(module, t, g, n=UP, soil_parameters=None, trunk=TRUNK, frequency=L_BAND):
    s = soil() if soil_parameters is None else soil_parameters
    return module._evaluate_microwave_trunk_ground(frequency, s, trunk, t, g, n)


# Wave arriving downward onto the trunk, scattered downward to the ground.
T_IN = [[0.8, 0.0, -0.6]]
G_OUT = [[0.6, 0.0, -0.8]]


def test_trunk_ground_rows(module):
    t = np.array([[0.8, 0.0, -0.6], [0.6, 0.3, -0.7416], [0.0, 0.8, -0.6]], np.float32)
    g = np.array([[0.6, 0.0, -0.8], [0.5, -0.3, -0.8124], [0.3, 0.4, -0.866]], np.float32)
    r = double_bounce(module, t, g, np.tile(UP, (3, 1)))
    assert r.dtype == np.float32 and r.shape == (3, 2)
    assert np.all(np.isfinite(r)) and np.all(r > 0)
    # Rows are independent of each other.
    np.testing.assert_array_equal(r[1], double_bounce(module, t[1:2], g[1:2])[0])
    assert double_bounce(module, np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3))).shape == (0, 2)


@pytest.mark.parametrize("rms", [0.003, 0.01, 0.02])
def test_coherent_roughness_loss(module, rms):
    rough = double_bounce(module, T_IN, G_OUT, soil_parameters=soil(rms=rms))
    smooth = double_bounce(module, T_IN, G_OUT, soil_parameters=soil(rms=0.0))
    # |g . n| = 0.8; float32 exponent and products: 1e-5 relative.
    expected = math.exp(-((2 * K_L_BAND * rms * 0.8) ** 2))
    assert rough[0] / smooth[0] == pytest.approx([expected, expected], rel=1e-5)


def test_mirror_symmetry(module):
    t = [[0.6, 0.3, -0.7416]]
    g = [[0.5, -0.3, -0.8124]]
    mirrored = double_bounce(module, [[0.6, -0.3, -0.7416]], [[0.5, 0.3, -0.8124]])
    # Mirrored angles round differently in the float geometry: 1e-4 relative.
    assert mirrored[0] == pytest.approx(double_bounce(module, t, g)[0], rel=1e-4)


def tilted_normal(e):
    """A unit normal with g . n = e / sqrt(1 + e^2) for g = G_OUT."""
    s = math.sqrt(1 + e * e)
    return [[(0.8 + e * 0.6) / s, 0.0, (0.6 - e * 0.8) / s]]


def test_ground_cosine_floor_and_sign(module):
    # The normal only enters through |g . n|, floored at 0.001.
    at_zero = double_bounce(module, T_IN, G_OUT, n=tilted_normal(0.0))
    assert np.all(np.isfinite(at_zero)) and np.all(at_zero > 0)
    # Same cosine: 1e-4 relative covers the float rounding of g . n.
    for e in (-0.001, 0.0005, 0.001):
        assert double_bounce(module, T_IN, G_OUT, n=tilted_normal(e))[0] == pytest.approx(at_zero[0], rel=1e-4)
    # Only the magnitude counts; above the floor the rows change.
    above = double_bounce(module, T_IN, G_OUT, n=tilted_normal(0.05))
    assert double_bounce(module, T_IN, G_OUT, n=tilted_normal(-0.05))[0] == pytest.approx(above[0], rel=1e-4)
    assert not np.allclose(above, at_zero, rtol=1e-2)


def test_soil_code_two_is_tabulated_without_a_flag(module):
    # Only the soil reflectivity at |g . n| = 0.8 depends on the soil model,
    # so the rows scale with the smooth reflectivities of each model.
    tab = double_bounce(module, T_IN, G_OUT, soil_parameters=soil(code=2))
    clay = double_bounce(module, T_IN, G_OUT, soil_parameters=soil(code=0))
    r_tab = module._evaluate_microwave_soil_reflectivity(L_BAND, soil(code=2), [0.8], allow_hallikainen=True)
    r_clay = module._evaluate_microwave_soil_reflectivity(L_BAND, soil(code=0), [0.8])
    assert tab[0] / clay[0] == pytest.approx(r_tab[0] / r_clay[0], rel=1e-5)
    # Code 2.9 is truncated to 2 as well.
    np.testing.assert_array_equal(double_bounce(module, T_IN, G_OUT, soil_parameters=soil(code=2.9)), tab)


# Thin trunks and paths close to the trunk axis used to give NaN rows: the
# high orders of Y overflow float there.
@pytest.mark.parametrize(
    "trunk, t, g",
    [
        ([0.02, 3.0, 0.5, 293.15, 0, 0, 1], T_IN, G_OUT),
        (TRUNK, [[0.1, 0.0, -0.995]], G_OUT),
        (TRUNK, T_IN, [[0.05, 0.0, -0.99875]]),
    ],
    ids=["thin_trunk", "incidence_near_axis", "scattering_near_axis"],
)
def test_small_cylinder_arguments_stay_finite(module, trunk, t, g):
    r = double_bounce(module, t, g, trunk=np.array(trunk, np.float32))
    assert np.all(np.isfinite(r)) and np.all(r >= 0)


@pytest.mark.parametrize("vertical", ["to_trunk", "to_ground"])
def test_vertical_paths_to_a_leaning_trunk(module, vertical):
    # Straight down has no azimuth of its own: its h/v bases are those of
    # azimuth 0 (z x k vanishes there, so a cross-product basis would be NaN).
    trunk = np.array([0.2, 10.0, 0.5, 293.15, 0.6, 0.0, 0.8], np.float32)
    down = [[0.0, 0.0, -1.0]]
    t, g = (down, G_OUT) if vertical == "to_trunk" else (T_IN, down)
    exact = double_bounce(module, t, g, trunk=trunk)
    assert np.all(np.isfinite(exact)) and np.all(exact > 0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((soil()[:11], TRUNK, T_IN, G_OUT, UP), "soil parameters must be a 1D array with 12 values"),
        ((soil(), TRUNK[:6], T_IN, G_OUT, UP), "trunk parameters must be a 1D array with 7 values"),
        ((soil(), TRUNK, T_IN * 2, G_OUT, UP * 2), "direction and normal arrays must all have shape (N, 3)"),
        ((soil(), TRUNK, T_IN, G_OUT, UP * 2), "direction and normal arrays must all have shape (N, 3)"),
        ((soil(), TRUNK, T_IN, [[0.6, 0.0, -0.8, 0.0]], UP), "direction and normal arrays must all have shape (N, 3)"),
        ((soil(), TRUNK, [0.8, 0.0, -0.6], G_OUT, UP), "direction and normal arrays must all have shape (N, 3)"),
        # Soil first, then trunk, then directions.
        ((soil()[:11], TRUNK[:6], [1.0], G_OUT, UP), "soil parameters must be a 1D array with 12 values"),
        ((soil(), TRUNK[:6], [1.0], G_OUT, UP), "trunk parameters must be a 1D array with 7 values"),
    ],
)
def test_trunk_ground_argument_errors(module, args, message):
    with pytest.raises(ValueError, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
        module._evaluate_microwave_trunk_ground(L_BAND, *args)


@pytest.mark.parametrize(
    "parameters, cosines, message",
    [
        (TRUNK[:6], [1.0], "trunk parameters must be a 1D array with 7 values"),
        (TRUNK.reshape(1, 7), [1.0], "trunk parameters must be a 1D array with 7 values"),
        (TRUNK, [[1.0]], "cosines must be a 1D array"),
    ],
)
def test_trunk_argument_errors(module, parameters, cosines, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        module._evaluate_microwave_trunk(L_BAND, parameters, cosines)


def test_functions_are_registered_in_order(module):
    names = [n for n in vars(module) if n.startswith("_evaluate_microwave")]
    assert names == [
        "_evaluate_microwave_soil",
        "_evaluate_microwave_soil_reflectivity",
        "_evaluate_microwave_trunk_ground",
        "_evaluate_microwave_trunk",
    ]


# Every float argument of the four functions at each of these values: the
# frequency, a cosine, each slot of the soil and trunk vectors, and each
# direction array (NaN, inf, zero, and a length other than 1).
HOSTILE = (math.nan, math.inf, -1.0, 0.0, 1e30)
OK = "finite rows, not all zero"
# Zero rows that are the physics': no coherent reflection off a soil far
# rougher than the wavelength.
ZERO = "all-zero rows"
SAME = "the rows of the unit vector"
NON_FINITE = "{} contains a non-finite value"
DEGENERATE = "trunk scattering is not finite at frequency 1.4e+09 Hz"
FREQUENCY = ("frequency must be finite and positive",) * 4 + ("frequency must be at most 1e20 Hz",)
COSINE = ("cosines must be finite", "cosines must be finite", OK, OK, "cosines must lie within [-1, 1]")


def in_range(rule, slot, meaning, at_huge=None):
    """NaN, inf, -1, 0 and 1e30 in one slot of a vector named {}."""
    bad = "{}" + f"[{slot}] ({meaning}) {rule}"
    at_zero = bad if rule == "must be positive" else OK
    at_huge = bad if rule == "must lie within [0, 1]" else (at_huge or OK)
    return (NON_FINITE, NON_FINITE, bad, at_zero, at_huge)


ANY = (NON_FINITE, NON_FINITE, OK, OK, OK)
FRACTION, NOT_NEGATIVE, POSITIVE = "must lie within [0, 1]", "must not be negative", "must be positive"
SOIL_SLOTS = {
    0: in_range(FRACTION, 0, "sand fraction"),
    1: in_range(FRACTION, 1, "clay fraction"),
    2: in_range(FRACTION, 2, "moisture"),
    3: in_range(NOT_NEGATIVE, 3, "roughness height"),
    4: ANY,
    5: ANY,
    6: in_range(FRACTION, 6, "polarisation mixing"),
    7: in_range(NOT_NEGATIVE, 7, "surface temperature"),
    8: in_range(NOT_NEGATIVE, 8, "deep temperature"),
    9: ANY,
    10: in_range(NOT_NEGATIVE, 10, "RMS height"),
    11: ANY,
}
# A huge radius, moisture or temperature overflows the cylinder series or
# the wood permittivity.
TRUNK_SLOTS = {
    0: in_range(POSITIVE, 0, "radius", at_huge=DEGENERATE),
    1: in_range(POSITIVE, 1, "length"),
    2: in_range(NOT_NEGATIVE, 2, "moisture", at_huge=DEGENERATE),
    3: in_range(NOT_NEGATIVE, 3, "temperature", at_huge=DEGENERATE),
    4: ANY,
    5: ANY,
    6: (NON_FINITE, NON_FINITE, OK, "{}[4:7] (axis) must be non-zero", OK),
}
# The trunk emission reads no radius: a huge one is a trunk like another.
EMISSION_SLOTS = {**TRUNK_SLOTS, 0: in_range(POSITIVE, 0, "radius")}
# Scaled directions: a NaN component, an infinite one, all zero, twice and
# 1e30 times the unit vector.
DIRECTION_VALUES = ("NaN", "inf", "zero", "x2", "x1e30")
DIRECTION = (NON_FINITE, NON_FINITE, "{} contains a zero direction", SAME, SAME)

SOIL_VECTOR = soil()
SOIL_VECTOR[3:7] = [0.1, 1.0, 1.0, 0.1]  # slots 3 to 6 enter the passive rows
PATH = {"directions_to_trunk": T_IN, "directions_to_ground": G_OUT, "ground_normals": UP}


def evaluate(module, name, frequency=L_BAND, soil_parameters=SOIL_VECTOR, trunk_parameters=TRUNK, cosine=0.8,
             **directions):
    if name == "trunk_ground":
        path = {k: directions.get(k, v) for k, v in PATH.items()}
        return module._evaluate_microwave_trunk_ground(frequency, soil_parameters, trunk_parameters, **path)
    if name == "trunk":
        return module._evaluate_microwave_trunk(frequency, trunk_parameters, [cosine])
    if name == "reflectivity":
        return module._evaluate_microwave_soil_reflectivity(frequency, soil_parameters, [cosine])
    return module._evaluate_microwave_soil(frequency, soil_parameters, [cosine], active=name == "active")


def with_slot(vector, slot, value):
    v = np.array(vector, np.float32)
    v[slot] = value
    return v


def scaled(direction, how):
    d = np.array(direction, np.float64)
    if how in ("NaN", "inf"):
        d[0, 0] = math.nan if how == "NaN" else math.inf
        return d
    return {"zero": 0 * d, "x2": 2 * d, "x1e30": 1e30 * d}[how]


def hostile_rows():
    """(row name, function, arguments, expected outcome), built from the lists above."""
    soil_functions = ("passive", "active", "reflectivity")
    for name in (*soil_functions, "trunk", "trunk_ground"):
        for value, expected in zip(HOSTILE, FREQUENCY):
            yield f"{name}, frequency {value}", name, {"frequency": value}, expected
        if name != "trunk_ground":
            for value, expected in zip(HOSTILE, COSINE):
                yield f"{name}, cosine {value}", name, {"cosine": value}, expected
    soil_arguments = [(f, "parameters") for f in soil_functions] + [("trunk_ground", "soil_parameters")]
    for name, argument in soil_arguments:
        for slot, outcomes in SOIL_SLOTS.items():
            for value, expected in zip(HOSTILE, outcomes):
                if name == "trunk_ground" and slot == 10 and value == 1e30:
                    expected = ZERO
                yield (f"{name}, {argument}[{slot}] {value}", name,
                       {"soil_parameters": with_slot(SOIL_VECTOR, slot, value)}, expected.format(argument))
    for name, argument, slots in (("trunk", "parameters", EMISSION_SLOTS),
                                  ("trunk_ground", "trunk_parameters", TRUNK_SLOTS)):
        for slot, outcomes in slots.items():
            for value, expected in zip(HOSTILE, outcomes):
                yield (f"{name}, {argument}[{slot}] {value}", name,
                       {"trunk_parameters": with_slot(TRUNK, slot, value)}, expected.format(argument))
    for argument, direction in PATH.items():
        for how, expected in zip(DIRECTION_VALUES, DIRECTION):
            yield (f"trunk_ground, {argument} {how}", "trunk_ground", {argument: scaled(direction, how)},
                   expected.format(argument))
    # A leaning trunk's axis, twice its unit length: read as the unit axis.
    for name in ("trunk", "trunk_ground"):
        yield (f"{name}, leaning axis x2", name, {"trunk_parameters": LEANING * [1, 1, 1, 1, 2, 2, 2],
                                                  "unit": {"trunk_parameters": LEANING}}, SAME)


LEANING = np.array([0.2, 10.0, 0.5, 293.15, 0.6, 0.0, 0.8], np.float32)


HOSTILE_ROWS = list(hostile_rows())


def hostile_outcomes(module):
    """Each row's outcome on module: the message of its ValueError, or what its rows are."""
    outcomes = {}
    for row, name, arguments, expected in HOSTILE_ROWS:
        arguments = dict(arguments)
        unit_arguments = arguments.pop("unit", {})
        try:
            rows = evaluate(module, name, **arguments)
        except ValueError as e:
            outcomes[row] = str(e)
            continue
        if expected == SAME:
            unit = evaluate(module, name, **unit_arguments)
            outcomes[row] = SAME if np.allclose(rows, unit, rtol=1e-5, atol=0) else f"rows {rows.tolist()}"
        elif np.all(np.isfinite(rows)) and np.any(rows != 0):
            outcomes[row] = OK
        elif np.all(rows == 0):
            outcomes[row] = ZERO
        else:
            outcomes[row] = f"rows {rows.tolist()}"
    return outcomes


def check_hostile_outcomes(outcomes):
    expected = {row: outcome for row, _, _, outcome in HOSTILE_ROWS}
    assert {row: o for row, o in outcomes.items() if o != expected[row]} == {}


def test_hostile_arguments_are_refused_or_give_meaningful_rows(module):
    check_hostile_outcomes(hostile_outcomes(module))


def test_the_emulated_device_build_answers_alike(nv_emulation):
    results, _ = nv_emulation.run(f"""
        import importlib.util, _trace_nv
        spec = importlib.util.spec_from_file_location("table", {__file__!r})
        table = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(table)
        result = table.hostile_outcomes(_trace_nv)
    """)
    check_hostile_outcomes(results)
