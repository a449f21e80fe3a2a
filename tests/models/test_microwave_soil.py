import math

import numpy as np
import pytest

L_BAND = 1.4e9  # Hz
# Free-space wavenumber at 1.4 GHz with c = 2.998e8 m/s, in rad/m.
K_L_BAND = 29.341093


def soil(sand, clay, m, h=0.0, nv=0.0, nh=0.0, q=0.0, ts=293.15, td=293.15, code=0.0, rms=0.01):
    return np.array([sand, clay, m, h, nv, nh, q, ts, td, code, rms, 0.0], np.float32)


LOAM = soil(0.3, 0.2, 0.25)
# Nadir reflectivity of LOAM: clay-fraction model, eps = 12.961 - 1.098i.
LOAM_NADIR = 0.32057
# Float32 rows against float64 arithmetic on them: a few float roundings.
F32 = dict(rel=2e-6, abs=1e-6)


def effective_temperature(ts, td, m):
    return td + (ts - td) * min(min(m / 0.3, 10.0) ** 0.3, 1.0)


def test_reflectivity_rows(module):
    r = module._evaluate_microwave_soil_reflectivity(L_BAND, LOAM, [1.0, -1.0, 0.5])
    assert r.dtype == np.float32 and r.shape == (3, 2)
    # A negative cosine is evaluated at its magnitude; rH == rV at nadir.
    np.testing.assert_array_equal(r[0], r[1])
    assert r[0, 0] == r[0, 1]
    assert r[0, 0] == pytest.approx(LOAM_NADIR, abs=2e-4)
    assert r[2] == pytest.approx([0.5630, 0.0904], abs=2e-4)


@pytest.mark.parametrize(
    "code, allow, expected",
    [
        (2.0, True, 0.31923),  # tabulated: eps = 12.524 - 2.583i
        (2.9, True, 0.31923),  # codes are truncated toward zero
        (-0.5, False, LOAM_NADIR),  # truncates to 0: clay-fraction model
    ],
)
def test_reflectivity_model_selection(module, code, allow, expected):
    s = soil(0.3, 0.2, 0.25, code=code)
    r = module._evaluate_microwave_soil_reflectivity(L_BAND, s, [1.0], allow_hallikainen=allow)
    assert r[0, 0] == pytest.approx(expected, abs=2e-4)


def test_tabulated_model_needs_the_flag(module):
    # Without the flag code 2 is the semi-empirical model, like code 1.
    two = module._evaluate_microwave_soil_reflectivity(L_BAND, soil(0.3, 0.2, 0.25, code=2), [1.0, 0.6])
    one = module._evaluate_microwave_soil_reflectivity(L_BAND, soil(0.3, 0.2, 0.25, code=1), [1.0, 0.6])
    tab = module._evaluate_microwave_soil_reflectivity(
        L_BAND, soil(0.3, 0.2, 0.25, code=2), [1.0, 0.6], allow_hallikainen=True
    )
    np.testing.assert_array_equal(two, one)
    assert abs(tab[0, 0] - one[0, 0]) > 1e-3


def test_reflectivity_uses_the_surface_temperature(module):
    # The semi-empirical model reads a temperature: here the surface one, so
    # changing the deep temperature changes nothing.
    a = module._evaluate_microwave_soil_reflectivity(L_BAND, soil(0.4, 0.2, 0.1, ts=300, td=260, code=1), [0.7])
    b = module._evaluate_microwave_soil_reflectivity(L_BAND, soil(0.4, 0.2, 0.1, ts=300, td=300, code=1), [0.7])
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "parameters",
    [
        soil(0.3, 0.2, 0.25),
        soil(0.3, 0.2, 0.25, h=0.3, nv=1, nh=1),
        soil(0.6, 0.1, 0.12, h=0.2, nv=2, nh=0, q=0.2, ts=305, td=290, code=1),
        soil(0.2, 0.4, 0.35, ts=280, td=290),
    ],
)
def test_passive_rows_obey_kirchhoff(module, parameters):
    cos = np.array([1.0, 0.8, 0.5, 0.2, 0.0, -0.6], np.float32)
    r = module._evaluate_microwave_soil(L_BAND, parameters, cos)
    assert r.dtype == np.float32 and r.shape == (6, 4)
    te = effective_temperature(parameters[7], parameters[8], parameters[2])
    assert r[:, 0] == pytest.approx((1 - r[:, 2]) * te, **F32)
    assert r[:, 1] == pytest.approx((1 - r[:, 3]) * te, **F32)
    assert np.all((r[:, 2:] > 0) & (r[:, 2:] < 1))
    np.testing.assert_array_equal(r[5], module._evaluate_microwave_soil(L_BAND, parameters, [0.6])[0])


def test_passive_row_of_a_smooth_soil_is_fresnel(module):
    r = module._evaluate_microwave_soil(L_BAND, LOAM, [1.0, 0.5])
    f = module._evaluate_microwave_soil_reflectivity(L_BAND, LOAM, [1.0, 0.5])
    np.testing.assert_array_equal(r[:, 2:], f)
    assert r[0, :2] == pytest.approx([199.17, 199.17], abs=0.05)


@pytest.mark.parametrize(
    "m, te",
    [(0.15, 296.245), (0.3, 300.0), (0.45, 300.0), (0.0, 280.0)],
)
def test_effective_temperature(module, m, te):
    # Clay-fraction model (code 0): defined at moisture 0 as well. 2e-3 K is
    # the float32 rounding of the division by 1 - r.
    r = module._evaluate_microwave_soil(L_BAND, soil(0.3, 0.2, m, ts=300, td=280), [1.0])
    assert r[0, 0] / (1 - r[0, 2]) == pytest.approx(te, abs=2e-3)


def test_roughness_and_polarisation_mixing(module):
    smooth = module._evaluate_microwave_soil_reflectivity(L_BAND, LOAM, [1.0, 0.5])
    rough = module._evaluate_microwave_soil(L_BAND, soil(0.3, 0.2, 0.25, h=0.3, nv=1, nh=1), [1.0])
    assert rough[0, 2] == pytest.approx(math.exp(-0.3) * LOAM_NADIR, abs=2e-4)
    assert rough[0, 2] == pytest.approx(math.exp(-0.3) * smooth[0, 0], **F32)
    # Q = 0.5 mixes both polarisations equally.
    mixed = module._evaluate_microwave_soil(L_BAND, soil(0.3, 0.2, 0.25, q=0.5), [0.5])
    assert mixed[0, 2] == mixed[0, 3]
    assert mixed[0, 2] == pytest.approx(0.5 * (smooth[1, 0] + smooth[1, 1]), **F32)


def test_grazing_cosine_is_evaluated_at_one_thousandth(module):
    for fn in (module._evaluate_microwave_soil, module._evaluate_microwave_soil_reflectivity):
        np.testing.assert_array_equal(fn(L_BAND, LOAM, [0.0]), fn(L_BAND, LOAM, [0.001]))
    np.testing.assert_array_equal(
        module._evaluate_microwave_soil(L_BAND, LOAM, [0.0], active=True),
        module._evaluate_microwave_soil(L_BAND, LOAM, [-0.001], active=True),
    )


ACTIVE_COS = np.array([1.0, 0.9, 0.7, 0.5, 0.3, 0.1], np.float32)


def test_active_rows(module):
    a = module._evaluate_microwave_soil(L_BAND, soil(0.3, 0.2, 0.25, rms=0.02), ACTIVE_COS, active=True)
    assert a.dtype == np.float32 and a.shape == (6, 4)
    np.testing.assert_array_equal(a[:, 1], a[:, 2])
    assert np.all(a[:, 3] > 0)
    ratio = a[:, 0] / a[:, 3]
    # HH = p VV with p = sp^2, sp clamped to [0.05, 0.99]; float rounding of
    # the product allows one part in 1e6 beyond the bounds.
    assert np.all((ratio >= 0.0025 * (1 - 1e-6)) & (ratio <= 0.9801 * (1 + 1e-6)))
    # Backscatter falls away from nadir.
    assert np.all(np.diff(a[:, 3]) < 0)


@pytest.mark.parametrize(
    "rms_a, rms_b",
    [
        (0.5, 1.0),  # k s = 14.7 and 29.3: both clamped to 6
        (0.0, 0.001),  # k s = 0 and 0.029: both raised to 0.1
    ],
)
def test_active_roughness_is_clamped(module, rms_a, rms_b):
    a = module._evaluate_microwave_soil(L_BAND, soil(0.3, 0.2, 0.25, rms=rms_a), ACTIVE_COS, active=True)
    b = module._evaluate_microwave_soil(L_BAND, soil(0.3, 0.2, 0.25, rms=rms_b), ACTIVE_COS, active=True)
    np.testing.assert_array_equal(a, b)
    inside = module._evaluate_microwave_soil(L_BAND, soil(0.3, 0.2, 0.25, rms=3.0 / K_L_BAND), ACTIVE_COS, active=True)
    assert not np.array_equal(inside, a)


def test_code_two_selects_the_tabulated_model_only_when_active(module):
    def rows(code, active):
        return module._evaluate_microwave_soil(L_BAND, soil(0.3, 0.2, 0.25, code=code), [0.8], active=active)

    np.testing.assert_array_equal(rows(2, False), rows(1, False))
    assert not np.array_equal(rows(2, True), rows(1, True))


def test_array_likes_are_converted(module):
    as_list = module._evaluate_microwave_soil(L_BAND, LOAM.tolist(), [1, 0.5])
    as_f64 = module._evaluate_microwave_soil(L_BAND, LOAM.astype(np.float64), np.array([1.0, 0.5]))
    strided = np.array([1.0, 9.0, 0.5, 9.0], np.float32)[::2]
    as_view = module._evaluate_microwave_soil(L_BAND, LOAM, strided)
    np.testing.assert_array_equal(as_list, as_f64)
    np.testing.assert_array_equal(as_list, as_view)
    # Values beyond the twelfth are ignored.
    longer = np.append(LOAM, 123.0).astype(np.float32)
    np.testing.assert_array_equal(module._evaluate_microwave_soil(L_BAND, longer, [1, 0.5]), as_list)
    assert module._evaluate_microwave_soil(L_BAND, LOAM, []).shape == (0, 4)


@pytest.mark.parametrize(
    "parameters, cosines, message",
    [
        (LOAM[:11], [1.0], "soil parameters must be a 1D array with 12 values"),
        (LOAM.reshape(3, 4), [1.0], "soil parameters must be a 1D array with 12 values"),
        (LOAM, [[1.0, 0.5]], "cosines must be a 1D array"),
        (LOAM, 0.5, "cosines must be a 1D array"),
        # The parameters are checked first.
        (LOAM[:11], [[1.0]], "soil parameters must be a 1D array with 12 values"),
    ],
)
def test_argument_errors(module, parameters, cosines, message):
    for call in (
        lambda: module._evaluate_microwave_soil(L_BAND, parameters, cosines),
        lambda: module._evaluate_microwave_soil(L_BAND, parameters, cosines, active=True),
        lambda: module._evaluate_microwave_soil_reflectivity(L_BAND, parameters, cosines),
    ):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call()


# Sand 0.7 / clay 0.05 / moisture 0.1 at L-band: the semi-empirical
# conductivity term is negative. Its loss used to be NaN, which the clamps
# turned into reflectivity 0: emissivity 1 and no backscatter.
SANDY = soil(0.7, 0.05, 0.1, code=1)


def test_sandy_soil_is_not_a_perfect_emitter(module):
    p = module._evaluate_microwave_soil(L_BAND, SANDY, [1.0, 0.5])
    assert np.all(np.isfinite(p))
    assert np.all((p[:, 2:] > 0.01) & (p[:, 2:] < 1))
    assert np.all(p[:, :2] < 293.15 - 5)
    a = module._evaluate_microwave_soil(L_BAND, SANDY, [1.0, 0.5], active=True)
    assert np.all(np.isfinite(a)) and np.all(a > 0)
    r = module._evaluate_microwave_soil_reflectivity(L_BAND, SANDY, [1.0, 0.5])
    np.testing.assert_array_equal(r, p[:, 2:])


@pytest.mark.parametrize(
    "evaluate",
    [
        lambda t, s: t._evaluate_microwave_soil(L_BAND, s, [1.0]),
        lambda t, s: t._evaluate_microwave_soil(L_BAND, s, [1.0], active=True),
        lambda t, s: t._evaluate_microwave_soil_reflectivity(L_BAND, s, [1.0]),
        lambda t, s: t._evaluate_microwave_trunk_ground(
            L_BAND, s, [0.2, 10, 0.5, 293.15, 0, 0, 1], [[0.8, 0, -0.6]], [[0.6, 0, -0.8]], [[0, 0, 1]]
        ),
    ],
    ids=["passive", "active", "reflectivity", "trunk_ground"],
)
def test_undefined_soil_model_is_an_error(module, evaluate):
    # The semi-empirical model divides by the moisture: dry soil is outside it
    # and must not come back as a perfect emitter.
    with pytest.raises(
        ValueError,
        match=r"^soil permittivity is not finite for the semi-empirical soil model \(sand 0\.7, clay 0\.05, "
        r"moisture 0, .*\); the semi-empirical model needs a moisture above 0$",
    ):
        evaluate(module, soil(0.7, 0.05, 0.0, code=1))
    # The clay-fraction model is defined for dry soil.
    assert np.all(np.isfinite(evaluate(module, soil(0.7, 0.05, 0.0, code=0))))
