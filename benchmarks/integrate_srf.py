"""Throughput of _integrate_srf: spectra integrated per second for a few image
sizes, band counts and spectral resolutions, in each backend module."""

import importlib
import time

import numpy as np

CASES = [
    # (rows, simulation wavelengths, bands)
    (512 * 512, 64, 8),
    (1024 * 1024, 128, 13),
    (128 * 128, 2101, 200),
]
REPEATS = 3


def main():
    rng = np.random.default_rng(7)
    for name in ["_trace_cpu", "_trace_vk", "_trace_nv"]:
        try:
            module = importlib.import_module(name)
        except ImportError:
            print(f"{name}: not built")
            continue
        for rows, n, bands in CASES:
            grid = np.linspace(400.0, 2500.0, n)
            values = rng.uniform(0.0, 1.0, (rows, n)).astype(np.float32)
            centres = np.linspace(450.0, 2450.0, bands)
            srf_w = [np.array([c - 20.0, c, c + 20.0]) for c in centres]
            srf_r = [np.array([0.0, 1.0, 0.0])] * bands
            best = float("inf")
            for _ in range(REPEATS):
                start = time.perf_counter()
                module._integrate_srf(values, grid, srf_w, srf_r)
                best = min(best, time.perf_counter() - start)
            print(f"{name}: {rows} spectra x {n} wavelengths -> {bands} bands: {best * 1e3:8.1f} ms "
                  f"({rows / best / 1e6:6.2f} M spectra/s, {rows * n * bands / best / 1e9:6.2f} G mul-add/s)")


if __name__ == "__main__":
    main()
