"""Statistical comparisons of Monte Carlo results for the tests.

Every check returns a Verdict, true when the data are consistent with the
hypothesis at the stated family-wise level alpha; `assert verdict` prints
its detail when it fails.
"""

import math
from dataclasses import dataclass
from statistics import NormalDist

import numpy as np

_NORMAL = NormalDist()


@dataclass(frozen=True)
class Verdict:
    passed: bool
    detail: str

    def __bool__(self):
        return self.passed

    def __repr__(self):
        return self.detail


def sidak(alpha, tests):
    """The per-test level that keeps the chance of any false rejection among
    `tests` independent tests at alpha."""
    return -math.expm1(math.log1p(-alpha) / tests)


def z_critical(alpha, tests=1):
    """Two-sided critical |z| of one of `tests` tests at family level alpha."""
    return _NORMAL.inv_cdf(1.0 - sidak(alpha, tests) / 2.0)


def _largest(x):
    """Index of the largest value of x (the first NaN if any)."""
    return tuple(int(i) for i in np.unravel_index(int(np.argmax(x)), x.shape))


def compare_estimates(a, se_a, b, se_b, alpha=1e-3):
    """Two Monte Carlo estimates of the same means with their standard errors,
    cell by cell (pixels, bands, grid cells).

    Two tests share alpha: each cell's z = (a - b) / sqrt(se_a^2 + se_b^2) at
    the Sidak level over all cells, which finds a fault in a few cells, and
    the mean z over all cells, which finds a bias too small to show in any
    one cell but common to all of them. Cells where both errors are zero are
    deterministic and must agree exactly."""
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    sd = np.hypot(np.asarray(se_a, np.float64), np.asarray(se_b, np.float64))
    a, b, sd = np.broadcast_arrays(a, b, sd)
    finite = np.isfinite(a) & np.isfinite(b) & np.isfinite(sd)
    if not finite.all():
        cell = _largest(~finite)
        return Verdict(False, f"cell {cell} is not finite: {a[cell]:.9g} vs {b[cell]:.9g} (sd {sd[cell]:.3g})")
    diff = a - b
    exact = sd == 0
    if (diff[exact] != 0).any():
        cell = _largest(np.where(exact, np.abs(diff), 0.0))
        return Verdict(False, f"cell {cell} has no error but {a[cell]:.9g} != {b[cell]:.9g}")
    z = np.where(exact, 0.0, diff / np.where(exact, 1.0, sd))
    cells = int((~exact).sum())
    if cells == 0:
        return Verdict(True, "every cell is deterministic and equal")
    per_cell = z_critical(alpha / 2, cells)
    cell = _largest(np.abs(z))
    worst = float(z[cell])
    if abs(worst) > per_cell:
        return Verdict(False, f"cell {cell}: z = {worst:.2f} beyond {per_cell:.2f} (Sidak over {cells} cells, "
                              f"alpha {alpha / 2:g}): {a[cell]:.9g} vs {b[cell]:.9g}")
    mean_z = float(z.sum()) / math.sqrt(cells)
    overall = z_critical(alpha / 2)
    if abs(mean_z) > overall:
        return Verdict(False, f"common bias: mean z over {cells} cells is {mean_z:.2f} beyond {overall:.2f}")
    return Verdict(True, f"consistent: worst cell z {worst:.2f} (limit {per_cell:.2f}), "
                         f"mean z {mean_z:.2f} (limit {overall:.2f})")


def binomial_tolerance(p, n, alpha=1e-3, cells=1):
    """Half-width of the interval that holds the observed fraction of n
    independent trials of probability p, in each of `cells` cells at family
    level alpha (normal approximation: n p (1 - p) must be large)."""
    return z_critical(alpha, cells) * math.sqrt(p * (1.0 - p) / n)


def compare_fraction(observed, p, n, alpha=1e-3):
    """Fractions of n trials each (one per cell: an escaped share of photons,
    a gap fraction of samples) against their probability p, for tallies that
    come without standard errors."""
    observed = np.atleast_1d(np.asarray(observed, np.float64))
    p = np.broadcast_to(np.asarray(p, np.float64), observed.shape)
    tolerance = np.array([binomial_tolerance(q, n, alpha, observed.size) for q in p.ravel()]).reshape(p.shape)
    excess = np.abs(observed - p) - tolerance
    cell = _largest(excess)
    detail = (f"cell {cell}: {observed[cell]:.6g} vs p = {p[cell]:.6g} +- {tolerance[cell]:.3g} "
              f"({n} trials, alpha {alpha:g} over {observed.size} cells)")
    return Verdict(bool((excess <= 0).all()), detail)


def compare_deterministic(actual, expected, rtol, atol=0.0):
    """Outputs no random number decides, against their expected values within
    |actual - expected| <= atol + rtol |expected|; the tolerance is the
    caller's statement of the rounding it allows."""
    actual, expected = np.broadcast_arrays(np.asarray(actual, np.float64), np.asarray(expected, np.float64))
    excess = np.abs(actual - expected) - (atol + rtol * np.abs(expected))
    excess = np.where(np.isnan(excess), np.inf, excess)
    cell = _largest(excess)
    detail = f"cell {cell}: {actual[cell]:.9g} vs {expected[cell]:.9g} (rtol {rtol:g}, atol {atol:g})"
    return Verdict(bool((excess <= 0).all()), detail)
