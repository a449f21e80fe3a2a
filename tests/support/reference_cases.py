"""Tables of physics cases against exact answers, run on every module that
offers a case's mode (tests/physics/).

A case's run(backend) returns its measured values; its compare turns
(measured, expected) into a stats.Verdict. Monte Carlo cases return the
estimate stacked on its standard error (`with_error`) and are judged by a
z-score bound (`within_error`); deterministic ones by a stated tolerance.
The table of a test file is named CASES: the emulated _trace_nv finds a case
there by name (nv_emulation.EmulatedBackend).
"""

from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from backend_modules import backends_offering
from stats import compare_deterministic, compare_estimates

ALPHA = 1e-3  # family level of every Monte Carlo case

# lavapipe runs ray queries about a thousand times slower than Embree: its
# Monte Carlo cases take this share of the photons, with their wider bounds.
VULKAN_SHARE = 1 / 25


@dataclass(frozen=True)
class Case:
    name: str
    mode: str
    checks: str
    run: Callable  # (backend) -> measured values
    # The exact values, or a function of no arguments that computes them:
    # values that take a while are then computed by the tests that compare
    # with them, not by every process that loads the table.
    expected: object
    compare: Callable  # (measured, expected) -> Verdict
    slow: bool = False
    fault: str = ""  # a known fault the case fails on until it is mended (strict xfail)
    # (module, reason): a driver's fault that the module cannot replace and
    # that shows on some runs (non-strict xfail on that module).
    driver_fault: tuple = ()


def deterministic(rtol, atol=0.0):
    return lambda actual, expected: compare_deterministic(actual, expected, rtol, atol)


def bind(function, *args):
    """function(*args, backend) as a case's run; it keeps the function's
    module, where the emulated _trace_nv finds the table again."""
    def run(backend):
        return function(*args, backend)
    run.__module__ = function.__module__
    return run


def with_error(estimate, standard_error):
    """An estimate and its standard error, stacked as within_error reads them."""
    estimate = np.asarray(estimate, np.float64)
    return np.stack([estimate, np.broadcast_to(np.asarray(standard_error, np.float64), estimate.shape)])


def within_error(measured, expected):
    """Each estimate within the z-score bound of its standard error of the exact value."""
    measured = np.asarray(measured, np.float64)
    return compare_estimates(measured[0], measured[1], expected, 0.0, ALPHA)


def within_error_and(rtol):
    """within_error once each estimate is allowed a systematic error of rtol
    of the exact value (a discretisation the case accepts)."""
    def compare(measured, expected):
        measured = np.asarray(measured, np.float64)
        expected = np.broadcast_to(np.asarray(expected, np.float64), measured[0].shape)
        off = measured[0] - expected
        kept = np.sign(off) * np.maximum(np.abs(off) - rtol * np.abs(expected), 0.0)
        return compare_estimates(expected + kept, measured[1], expected, 0.0, ALPHA)
    return compare


def fraction_error(fraction, trials):
    """The binomial standard error of a share of `trials` independent trials."""
    fraction = np.asarray(fraction, np.float64)
    return np.sqrt(np.clip(fraction * (1 - fraction), 1e-12, None) / trials)


def photons(backend, count):
    """The photon (or sample) count of a case on this backend."""
    return max(1, int(count * VULKAN_SHARE)) if backend.name == "_trace_vk" else count


def marks(case, name):
    driver = [pytest.mark.xfail(strict=False, reason=case.driver_fault[1])] if case.driver_fault[:1] == (name,) else []
    return ([pytest.mark.slow] if case.slow else []) + (
        [pytest.mark.xfail(strict=True, reason=case.fault)] if case.fault else []) + driver


def incident_asked(backend):
    """The argument that makes a forward run return its incident power:
    _trace_nv's Simulator tallies it only when asked."""
    return {"track_incident": True} if backend.name == "_trace_nv" else {}


def parametrize(cases):
    """Every case on every module that offers its mode, `backend` indirect."""
    return pytest.mark.parametrize("case, backend", [
        pytest.param(case, name, id=f"{case.name}-{name}", marks=marks(case, name))
        for case in cases for name in backends_offering(case.mode)
    ], indirect=["backend"])


def check(case, backend, monkeypatch):
    monkeypatch.delenv("ORVIK_MAX_DEPTH", raising=False)
    measured = backend.measure(case)
    expected = case.expected() if callable(case.expected) else case.expected
    verdict = case.compare(measured, expected)
    assert verdict, f"{case.checks}: {verdict}; measured {np.round(measured, 6).tolist()}"
