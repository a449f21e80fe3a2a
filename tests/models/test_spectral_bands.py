import re
import threading
import time

import numpy as np
import pytest

GRID = np.array([400.0, 500.0, 600.0, 700.0])


def integrate(module, values, grid=GRID, wavelengths=([450.0, 650.0],), responses=([1.0, 1.0],)):
    return module._integrate_srf(
        values, grid, [np.asarray(w) for w in wavelengths], [np.asarray(r) for r in responses]
    )


def test_reference_band(module):
    # The SRF resamples to [0, 1, 1, 0]; trapezoid weights [0, .5, .5, 0].
    out = integrate(module, np.array([1, 2, 3, 4], np.float32))
    assert out.dtype == np.float32 and out.shape == (1,)
    assert out.tolist() == [2.5]


def test_constant_spectrum_integrates_to_itself(module):
    values = np.full((2, 3, 4), 7.0)
    out = integrate(module, values, wavelengths=(GRID, [450.0, 650.0]), responses=(np.ones(4), [0.0, 1.0]))
    assert out.dtype == np.float32 and out.shape == (2, 3, 2)
    # Weights sum to 1 up to a few ulps, so 7 comes back within 1 ulp of float32.
    np.testing.assert_array_max_ulp(out, np.full_like(out, 7.0), maxulp=1)


def test_linearity_on_random_spectra(module):
    rng = np.random.default_rng(20261212)
    x = rng.uniform(0, 1, (50, 4)).astype(np.float32)
    y = rng.uniform(0, 1, (50, 4)).astype(np.float32)
    bands = dict(wavelengths=(GRID, [420.0, 550.0, 690.0]), responses=([1, 2, 3, 4], [0.1, 1.0, 0.3]))
    a, b = np.float32(2.5), np.float32(-0.75)
    combined = integrate(module, a * x + b * y, **bands)
    separate = a * integrate(module, x, **bands) + b * integrate(module, y, **bands)
    # Double accumulation; what is left is float32 rounding of inputs and outputs.
    np.testing.assert_allclose(combined, separate, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("shape, expected", [((4,), (1,)), ((0, 4), (0, 1)), ((2, 0, 4), (2, 0, 1)), ((3, 2, 4), (3, 2, 1))])
def test_output_shape(module, shape, expected):
    out = integrate(module, np.ones(shape))
    assert out.shape == expected and out.dtype == np.float32


def test_any_array_like_and_keywords(module):
    out = module._integrate_srf(
        values=[[1, 2, 3, 4]],
        simulation_wavelengths=[400, 500, 600, 700],
        band_srf_wavelengths=([450, 650],),
        band_srf_responses=[[1, 1]],
    )
    assert out.tolist() == [[2.5]]
    # A non-contiguous float64 view is converted, not misread.
    wide = np.arange(16, dtype=np.float64).reshape(2, 8)[:, ::2]
    np.testing.assert_array_equal(integrate(module, wide)[:, 0], [(2 + 4) / 2, (10 + 12) / 2])


def test_coverage_tolerance(module):
    # tol = max(|w0|, |wn|, 1) * 2**-20, about 4.8e-4 for an SRF ending at 500.
    assert integrate(module, np.ones(4), wavelengths=([399.9999, 500.0],), responses=([1.0, 1.0],)).shape == (1,)
    with pytest.raises(ValueError, match="^simulation wavelengths must cover every SRF domain$"):
        integrate(module, np.ones(4), wavelengths=([399.99, 500.0],), responses=([1.0, 1.0],))
    with pytest.raises(ValueError, match="^simulation wavelengths must cover every SRF domain$"):
        integrate(module, np.ones(4), wavelengths=([600.0, 700.01],), responses=([1.0, 1.0],))


@pytest.mark.parametrize(
    "values, grid, wavelengths, responses, message",
    [
        (np.float32(1.0), GRID, [[450.0, 650.0]], [[1.0, 1.0]], "SRF input must have at least one dimension"),
        (np.ones(4), GRID.reshape(2, 2), [[450.0, 650.0]], [[1.0, 1.0]], "simulation wavelengths must be one-dimensional"),
        (np.ones(3), GRID, [[450.0, 650.0]], [[1.0, 1.0]], "SRF input's last dimension must match simulation wavelengths"),
        (np.ones((2, 0)), [], [[450.0, 650.0]], [[1.0, 1.0]], "simulation wavelengths cannot be empty"),
        (np.ones(4), GRID[::-1], [[450.0, 650.0]], [[1.0, 1.0]], "simulation wavelengths must be strictly increasing"),
        (np.ones(4), [400, 500, np.nan, 700], [[450.0, 650.0]], [[1.0, 1.0]], "simulation wavelengths must be finite and positive"),
        (np.ones(4), GRID, [[[450.0, 650.0]]], [[1.0, 1.0]], "SRF wavelength entries must be one-dimensional"),
        (np.ones(4), GRID, [[450.0, 650.0]], [[[1.0, 1.0]]], "SRF response entries must be one-dimensional"),
        (np.ones(4), GRID, [[450.0, 650.0]], [], "SRF wavelength and response band lists must be non-empty and have equal lengths"),
        (np.ones(4), GRID, [], [], "SRF wavelength and response band lists must be non-empty and have equal lengths"),
        (np.ones(4), GRID, [[]], [[]], "SRF wavelengths cannot be empty"),
        (np.ones(4), GRID, [[450.0, 650.0]], [[1.0]], "each SRF response must match its wavelength count"),
        (np.ones(4), GRID, [[450.0]], [[1.0]], "each SRF requires at least two wavelength samples"),
        (np.ones(4), GRID, [[450.0, 650.0]], [[1.0, np.nan]], "SRF responses must be finite and non-negative"),
        (np.ones(4), GRID, [[450.0, 650.0]], [[0.0, 0.0]], "each SRF response must contain a positive value"),
        (np.ones(3), [400.0, 500.0, 600.0], [[410.0, 420.0]], [[1.0, 1.0]], "SRF has zero overlap with simulation wavelengths"),
    ],
)
def test_errors(module, values, grid, wavelengths, responses, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        module._integrate_srf(values, grid, wavelengths, responses)


def test_python_errors_of_the_band_lists_pass_through(module):
    class BrokenSequence:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyError("broken item")

    with pytest.raises(KeyError, match="broken item"):
        module._integrate_srf(np.ones(4), GRID, BrokenSequence(), [[1.0, 1.0]])
    with pytest.raises(TypeError):
        module._integrate_srf(np.ones(4), GRID, 5, [[1.0, 1.0]])
    with pytest.raises(TypeError, match="^SRF wavelength entries must be a real numeric array$"):
        module._integrate_srf(np.ones(4), GRID, [["a", "b"]], [[1.0, 1.0]])


def test_irradiance_receiver_contract(module):
    value = module._irradiance_receiver_contract()
    assert value == 1 and type(value) is int


def test_interpreter_lock_is_released_during_integration(module):
    # 250,000 spectra of 64 wavelengths in 64 bands (64 MB in and out, 1e9
    # multiply-adds): long enough for another thread to take several 1 ms
    # steps while the rows are integrated.
    rows, n = 250_000, 64
    grid = np.linspace(400.0, 1000.0, n)
    values = np.ones((rows, n), np.float32)
    ticks = []
    done = threading.Event()

    def counter():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    worker = threading.Thread(target=counter)
    worker.start()
    try:
        start = time.perf_counter()
        out = module._integrate_srf(values, grid, [grid] * 64, [np.ones(n)] * 64)
        end = time.perf_counter()
    finally:
        done.set()
        worker.join()
    np.testing.assert_array_max_ulp(out, np.ones_like(out), maxulp=2)
    # The other thread kept stepping while the native call was in progress. A
    # call that held the lock would let it step at most at the call's two ends
    # (a thread switch just before or after it); a loaded machine may pause
    # the stepping thread for a good part of the call, so gaps between steps
    # prove nothing.
    inside = [t for t in ticks if start < t < end]
    assert len(inside) >= 5, (len(inside), end - start)
