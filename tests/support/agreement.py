"""Agreement rules between a Vulkan result and the CPU result of the same
mode, for images with standard errors and for tallies without them.

Images: per element z = (v - c) / sqrt(se_v^2 + se_c^2); they agree when at
least 99 % of the elements have |z| <= 3, every band's mean lies within 3
combined standard errors, and elements whose errors are both 0 agree within
1e-5 relative. Tallies (cells, primitives, bins, samples) come without
errors; each value T of a sum of independent non-negative terms, each at
most w, has a variance of at most w |T|, which stands in for se^2 (w is the
most one photon, or one sample over n for a mean of n, can add; each test
states its own). The same rule then holds, with the totals in place of the
band means. Too few elements leave the 99 % rule without power, so fewer
than 1,024 pixels or 500 tally values are refused.

The rules are fixed thresholds rather than the family-wise levels of
stats.compare_estimates, so that every mode's comparison states the same
bar; they report through the same Verdict.
"""

import numpy as np
from stats import Verdict, compare_deterministic

Z_LIMIT = 3.0
INSIDE_FRACTION = 0.99
EXACT_RTOL = 1e-5
MIN_PIXELS = 1024
MIN_TALLY_VALUES = 500


def _check(v, c, var, groups, what):
    """The common rule over arrays v, c and their variance var; groups is a
    list of (name, index) over which the sums must agree too."""
    if not (np.isfinite(v).all() and np.isfinite(c).all() and np.isfinite(var).all()):
        return Verdict(False, f"{what}: values or errors are not finite")
    if (var < 0).any():
        return Verdict(False, f"{what}: negative variance")
    diff = v - c
    exact = var == 0
    if exact.any():
        verdict = compare_deterministic(v[exact], c[exact], EXACT_RTOL)
        if not verdict:
            return Verdict(False, f"{what}: an element without error differs: {verdict.detail}")
    z = np.where(exact, 0.0, diff / np.sqrt(np.where(exact, 1.0, var)))
    random = int((~exact).sum())
    outside = int((np.abs(z) > Z_LIMIT).sum())
    if random and outside > (1.0 - INSIDE_FRACTION) * random:
        i = int(np.argmax(np.abs(z)))
        return Verdict(False, f"{what}: {outside} of {random} elements beyond |z| {Z_LIMIT:g} "
                                f"(worst z {z.flat[i]:.2f} at {i}: {v.flat[i]:.9g} vs {c.flat[i]:.9g})")
    for name, index in groups:
        dv, dc, dvar = v[index].sum(), c[index].sum(), var[index].sum()
        if dvar == 0:
            if not compare_deterministic(dv, dc, EXACT_RTOL):
                return Verdict(False, f"{what}: {name} differs without error: {dv:.9g} vs {dc:.9g}")
        elif abs(dv - dc) > Z_LIMIT * np.sqrt(dvar):
            return Verdict(False, f"{what}: {name} differs by {(dv - dc) / np.sqrt(dvar):.2f} combined "
                                    f"standard errors: {dv:.9g} vs {dc:.9g}")
    return Verdict(True, f"{what}: {outside} of {random} elements beyond |z| {Z_LIMIT:g}")


def agree_images(vulkan, se_vulkan, cpu, se_cpu):
    """Images of shape (..., bands): every axis but the last counts pixels."""
    v, c = np.asarray(vulkan, np.float64), np.asarray(cpu, np.float64)
    if v.shape != c.shape:
        raise ValueError(f"image shapes differ: {v.shape} vs {c.shape}")
    var = np.broadcast_to(np.square(np.asarray(se_vulkan, np.float64)) + np.square(np.asarray(se_cpu, np.float64)),
                          v.shape)
    pixels = v.size // v.shape[-1] if v.ndim else 1
    if v.ndim < 2 or pixels < MIN_PIXELS:
        raise ValueError(f"an image comparison needs at least {MIN_PIXELS} pixels and a band axis, got {v.shape}")
    bands = [(f"band {b} mean", (..., b)) for b in range(v.shape[-1])]
    return _check(v, c, var, bands, "image")


def agree_tallies(vulkan, cpu, weight_vulkan, weight_cpu=None):
    """Tallies of any shape; the weights bound what one term adds to each."""
    v, c = np.asarray(vulkan, np.float64), np.asarray(cpu, np.float64)
    if v.shape != c.shape:
        raise ValueError(f"tally shapes differ: {v.shape} vs {c.shape}")
    if v.size < MIN_TALLY_VALUES:
        raise ValueError(f"a tally comparison needs at least {MIN_TALLY_VALUES} values, got {v.size}")
    weight_cpu = weight_vulkan if weight_cpu is None else weight_cpu
    if not (weight_vulkan > 0 and weight_cpu > 0):
        raise ValueError("tally weights must be positive")
    var = weight_vulkan * np.abs(v) + weight_cpu * np.abs(c)
    return _check(v, c, var, [("total", ...)], "tally")
