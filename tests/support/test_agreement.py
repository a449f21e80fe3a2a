"""The agreement rules: they pass two honest estimates of one truth and
catch the faults a backend comparison is for."""

import numpy as np
import pytest

from agreement import agree_images, agree_tallies

RNG_SEED = 20261212


def noisy_image(truth, se, rng):
    return truth + se * rng.standard_normal(truth.shape)


def image_pair(fault):
    """Two estimates of one 40 x 40 x 3 image, se 0.01, with a fault applied
    to the first."""
    rng = np.random.default_rng(RNG_SEED)
    truth = rng.uniform(0.1, 1.0, (40, 40, 3))
    se = np.full(truth.shape, 0.01)
    v, c = noisy_image(truth, se, rng), noisy_image(truth, se, rng)
    se_v, se_c = se.copy(), se.copy()
    if fault == "bias in one band":  # a quarter of an se everywhere: no pixel shows it
        v[..., 1] += 0.25 * 0.01
    elif fault == "2 % of pixels broken":
        v.reshape(-1, 3)[::50, 0] += 0.1
    elif fault == "errors understated":
        se_v, se_c = se / 3, se / 3
    elif fault == "deterministic pixels off by 1e-4":
        v[:4], c[:4], se_v[:4], se_c[:4] = truth[:4] * (1 + 1e-4), truth[:4], 0.0, 0.0
    elif fault == "deterministic pixels off by 1e-6":
        v[:4], c[:4], se_v[:4], se_c[:4] = truth[:4] * (1 + 1e-6), truth[:4], 0.0, 0.0
    elif fault == "one pixel not finite":
        v[3, 5, 2] = np.nan
    return v, se_v, c, se_c


@pytest.mark.parametrize(
    "fault, passes, reason",
    [
        ("none", True, ""),
        ("deterministic pixels off by 1e-6", True, ""),
        ("bias in one band", False, "band 1 mean"),
        ("2 % of pixels broken", False, "beyond |z|"),
        ("errors understated", False, "beyond |z|"),
        ("deterministic pixels off by 1e-4", False, "without error differs"),
        ("one pixel not finite", False, "not finite"),
    ],
)
def test_image_rule(fault, passes, reason):
    verdict = agree_images(*image_pair(fault))
    assert bool(verdict) == passes, verdict
    assert reason in verdict.detail


def test_image_rule_refuses_small_images():
    small = np.ones((31, 33, 2))
    with pytest.raises(ValueError, match="at least 1024 pixels"):
        agree_images(small, 0.1, small, 0.1)


def photon_tally(expected_photons, weight, rng):
    """A tally of photons of weight w each: w times a Poisson count."""
    return weight * rng.poisson(expected_photons)


@pytest.mark.parametrize(
    "scale, shift_cells, passes, reason",
    [
        (1.0, 0, True, ""),
        (1.03, 0, False, "total"),  # a 3 % energy loss in every cell
        (1.0, 20, False, "beyond |z|"),  # 20 of 600 cells tallied into a neighbour
    ],
)
def test_tally_rule(scale, shift_cells, passes, reason):
    rng = np.random.default_rng(RNG_SEED)
    expected = rng.uniform(50, 400, 600)
    weight = 0.5
    v = photon_tally(expected, weight, rng) * scale
    c = photon_tally(expected, weight, rng)
    if shift_cells:
        v[:shift_cells] = v[1 : shift_cells + 1] * 3
    verdict = agree_tallies(v, c, weight)
    assert bool(verdict) == passes, verdict
    assert reason in verdict.detail


def test_tally_rule_needs_the_weight_the_terms_carry():
    rng = np.random.default_rng(RNG_SEED)
    expected = rng.uniform(50, 400, 600)
    v, c = photon_tally(expected, 1.0, rng), photon_tally(expected, 1.0, rng)
    assert agree_tallies(v, c, 1.0)
    # Stated 100 times too small, the same honest noise looks like a fault.
    assert not agree_tallies(v, c, 0.01)


def test_tally_rule_refuses_few_values_and_bad_weights():
    with pytest.raises(ValueError, match="at least 500 values"):
        agree_tallies(np.ones(499), np.ones(499), 1.0)
    with pytest.raises(ValueError, match="weights must be positive"):
        agree_tallies(np.ones(500), np.ones(500), 0.0)
