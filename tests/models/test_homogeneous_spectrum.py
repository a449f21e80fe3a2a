import math
import re

import numpy as np
import pytest

from scenes import planck_nm


def test_interpolated_block_and_majorants(module):
    v, ext, sca = module._compile_homogeneous_spectrum([400.0, 500.0], [0.0, 1.0], [0.5], [0.0], [450.0, 500.0], 0.0)
    assert isinstance(v, np.ndarray) and v.dtype == np.float32 and v.ndim == 1
    assert v.tolist() == [0.5, 1.0, 0.5, 0.5, 0.0, 0.0, 0.0, 0.0]
    assert (ext, sca) == (1.5, 0.5)
    assert type(ext) is float and type(sca) is float


@pytest.mark.parametrize("wavelength_nm, temperature_k", [(10000.0, 300.0), (3900.0, 280.0), (600.0, 5800.0)])
def test_thermal_source_follows_planck(module, wavelength_nm, temperature_k):
    # Empty grid, constant coefficients: any positive wavelength is covered.
    v, ext, sca = module._compile_homogeneous_spectrum([], [1.0], [0.0], [0.0], [wavelength_nm], temperature_k)
    # Single-precision evaluation: 1e-4 relative covers rounding of the constants.
    assert v[3] == pytest.approx(planck_nm(wavelength_nm, temperature_k), rel=1e-4)
    assert (ext, sca) == (1.0, 0.0)


def test_known_blackbody_value_and_dark_cases(module):
    v, _, _ = module._compile_homogeneous_spectrum([], [1.0], [0.0], [0.0], [10000.0], 300.0)
    assert v[3] == pytest.approx(9.9240e-3, rel=1e-4)
    # No absorption or 0 K: no emission at all.
    assert module._compile_homogeneous_spectrum([], [0.0], [0.0], [0.0], [10000.0], 300.0)[0][3] == 0.0
    assert module._compile_homogeneous_spectrum([], [1.0], [0.0], [0.0], [10000.0], 0.0)[0][3] == 0.0


def test_grid_points_and_single_point_grid(module):
    v, _, _ = module._compile_homogeneous_spectrum(
        [400.0, 500.0, 600.0], [0.1, 0.7, 0.3], [0.0], [0.999], [400.0, 500.0, 600.0], 0.0
    )
    assert v[:3].tolist() == np.float32([0.1, 0.7, 0.3]).tolist()
    assert v[6:9].tolist() == [np.float32(0.999)] * 3
    v, _, _ = module._compile_homogeneous_spectrum([500.0], [0.2], [0.3], [0.0], [500.0], 0.0)
    assert v.tolist() == np.float32([0.2, 0.3, 0.0, 0.0]).tolist()


OUTSIDE = "requested wavelength outside medium coverage; no extrapolation performed"


@pytest.mark.parametrize(
    "args, message",
    [
        (([400.0, 500.0], [1.0], [0.0], [0.0], [450.0], -1.0), "invalid homogeneous temperature in native precision"),
        (([400.0, 500.0], [1.0], [0.0], [0.0], [450.0], math.nan), "invalid homogeneous temperature in native precision"),
        # Finite in double, infinite in single precision.
        (([400.0, 500.0], [1.0], [0.0], [0.0], [450.0], 1e39), "invalid homogeneous temperature in native precision"),
        (([400.0, 500.0], [1.0], [0.0], [0.0], [], 300.0), "empty requested wavelengths"),
        (([500.0, 400.0], [1.0], [0.0], [0.0], [450.0], 0.0), "wavelength grid must increase strictly in nm"),
        (([-1.0, 400.0], [1.0], [0.0], [0.0], [450.0], 0.0), "wavelength grid must increase strictly in nm"),
        (([400, 500, 600], [1.0, 2.0], [0.0], [0.0], [450.0], 0.0), "spectral coefficients require explicit matching wavelengths"),
        (([400.0, 500.0], [1.0], [], [0.0], [450.0], 0.0), "spectral coefficients require explicit matching wavelengths"),
        (([400.0, 500.0], [1.0], [0.0], [1.0], [450.0], 0.0), "invalid homogeneous spectral coefficient"),
        (([400.0, 500.0], [1.0], [0.0], [-1.0], [450.0], 0.0), "invalid homogeneous spectral coefficient"),
        (([400.0, 500.0], [1.0], [-0.5], [0.0], [450.0], 0.0), "invalid homogeneous spectral coefficient"),
        (([400.0, 500.0], [1e39], [0.0], [0.0], [450.0], 0.0), "invalid homogeneous spectral coefficient"),
        # No tolerance at either end (0.01 nm is well above float32 resolution at 500 nm).
        (([400.0, 500.0], [1.0], [0.0], [0.0], [500.01], 0.0), OUTSIDE),
        (([400.0, 500.0], [1.0], [0.0], [0.0], [399.99], 0.0), OUTSIDE),
        (([500.0], [1.0], [0.0], [0.0], [500.0, 500.1], 0.0), OUTSIDE),
        (([], [1.0], [0.0], [0.0], [0.0], 0.0), OUTSIDE),
        (([], [1.0], [0.0], [0.0], [math.inf], 0.0), OUTSIDE),
        (([], [1.0], [0.0], [0.0], [1e20], 1e30), "homogeneous source overflows native precision"),
        (([], [3e38], [3e38], [0.0], [500.0], 0.0), "extinction overflows native precision"),
    ],
)
def test_errors(module, args, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        module._compile_homogeneous_spectrum(*args)


@pytest.mark.parametrize(
    "args",
    [
        (["a"], [1.0], [0.0], [0.0], [450.0], 0.0),
        ([400.0], [1.0], [0.0], [0.0], [400.0], "hot"),
        (None, [1.0], [0.0], [0.0], [400.0], 0.0),
    ],
)
def test_unconvertible_arguments_raise_type_error(module, args):
    with pytest.raises(TypeError):
        module._compile_homogeneous_spectrum(*args)
