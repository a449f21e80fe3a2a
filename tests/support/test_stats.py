"""The statistical comparisons on synthetic data whose truth is known."""

import numpy as np
import pytest

from stats import binomial_tolerance, compare_deterministic, compare_estimates, compare_fraction, sidak, z_critical

SHAPE = (64, 64)
ERROR = 0.01  # per-pixel standard error of each estimate: 1 % of the mean 1
ALPHA = 1e-3


def image_pair(rng, bias=0.0, one_pixel=0.0):
    """Two unbiased-noise estimates of an image of ones, the second scaled by
    1 + bias and one pixel of it further off by one_pixel."""
    a = 1.0 + ERROR * rng.standard_normal(SHAPE)
    truth_b = np.full(SHAPE, 1.0 + bias)
    truth_b[17, 41] += one_pixel
    b = truth_b + ERROR * rng.standard_normal(SHAPE)
    return a, np.full(SHAPE, ERROR), b, np.full(SHAPE, ERROR)


def test_sidak_level_keeps_the_family_level():
    assert 1 - (1 - sidak(0.05, 4096)) ** 4096 == pytest.approx(0.05, rel=1e-12)
    assert z_critical(0.05) == pytest.approx(1.959964, abs=1e-6)


@pytest.mark.parametrize("bias, one_pixel, consistent", [
    (0.0, 0.0, True),
    # 2 % common bias: 1.4 sigma per pixel, too small for any one pixel of
    # 4096 at the corrected level, 90 sigma over the mean.
    (0.02, 0.0, False),
    (-0.02, 0.0, False),
    # One pixel off by 15 %: 10.6 sigma, far past the corrected 5.3.
    (0.0, 0.15, False),
])
def test_image_comparison(bias, one_pixel, consistent):
    # Ten images each, so one lucky draw cannot pass a faulty case.
    rng = np.random.default_rng(1)
    verdicts = [compare_estimates(*image_pair(rng, bias, one_pixel), alpha=ALPHA) for _ in range(10)]
    assert all(bool(v) == consistent for v in verdicts), verdicts


@pytest.mark.slow
def test_false_rejections_stay_within_the_level():
    # 400 unbiased comparisons at 5 %: the rejected share is at most 5 %
    # plus the binomial spread of 400 trials (at level 1e-3).
    rng = np.random.default_rng(2)
    rejected = sum(not compare_estimates(*image_pair(rng), alpha=0.05) for _ in range(400))
    assert rejected / 400 <= 0.05 + binomial_tolerance(0.05, 400, alpha=1e-3)


@pytest.mark.parametrize("a, b, consistent", [
    # Zero errors: deterministic cells must agree exactly.
    ([1.0, 2.0], [1.0, 2.0], True),
    ([1.0, 2.0], [1.0, 2.0000001], False),
    ([1.0, np.nan], [1.0, 2.0], False),
])
def test_cells_without_error(a, b, consistent):
    assert bool(compare_estimates(a, 0.0, b, 0.0)) == consistent


@pytest.mark.parametrize("p, shift_sigmas, consistent", [
    (0.3, 0.0, True),
    (0.3, 6.0, False),
    (np.exp(-1), 0.0, True),
    (np.exp(-1), -6.0, False),
])
def test_binomial_fractions(p, shift_sigmas, consistent):
    # Sixteen cells of 20,000 Bernoulli trials of probability p + shift.
    n = 20000
    rng = np.random.default_rng(3)
    true_p = p + shift_sigmas * np.sqrt(p * (1 - p) / n)
    observed = rng.binomial(n, true_p, 16) / n
    assert bool(compare_fraction(observed, p, n, alpha=ALPHA)) == consistent


@pytest.mark.parametrize("actual, expected, rtol, atol, consistent", [
    ([1.0, 2.0], [1.0, 2.00001], 1e-5, 0.0, True),
    ([1.0, 2.0], [1.0, 2.0001], 1e-5, 0.0, False),
    ([0.0, 1e-7], [0.0, 0.0], 0.0, 1e-6, True),
    ([np.nan], [1.0], 1.0, 1.0, False),
])
def test_deterministic_outputs(actual, expected, rtol, atol, consistent):
    assert bool(compare_deterministic(actual, expected, rtol, atol)) == consistent
