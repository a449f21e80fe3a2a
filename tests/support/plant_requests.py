"""The plant-process test requests every backend runs: the light-limited
Farquhar leaf (and the energy balance around it) for the physiology solver,
the absorbed-PAR example of two PAR bands and one beyond 700 nm, and static
photosynthesis over materials of either formulation, and the closure
processes' energy balance and dynamic photosynthesis; and the agreement of a
GPU closure payload with the CPU one."""

import numpy as np
import pytest

# The light-limited Farquhar leaf: wide-open stomata at 25 degC.
LEAF = dict(temperature=298.15, co2=400.0, relative_humidity=0.5, vpd=1000.0, pressure=101325.0, wind=1.5,
            vcmax25=1000.0, jmax25=100.0, rd25=1.0, ball_berry_slope=0.0, ball_berry_intercept=1e5,
            quantum_yield=0.03)
# A broad sunlit leaf in a light wind.
EXCHANGE = dict(absorbed_shortwave=500.0, absorbed_longwave=650.0, air_temperature=298.15, vapor_pressure=1500.0,
                emissivity=0.97, sidedness=2.0, leaf_width=0.05, stomata_sides=1.0)
# Radiates through a huge resistance only: its balance lies far above 350 K.
HOT_STILL = dict(EXCHANGE, absorbed_shortwave=2000.0, absorbed_longwave=0.0, emissivity=0.1, sidedness=1.0,
                 leaf_width=1e9, wind=0.0)


def physiology_request(rows, apar=(600.0, 400.0), **scalars):
    """One element per row of per-element overrides of LEAF (and EXCHANGE)."""
    request = {"apar": np.array([apar] * len(rows), np.float32)}
    for key, default in {**LEAF, **(EXCHANGE if scalars.get("dynamic_energy_balance") else {})}.items():
        request[key] = np.array([row.get(key, default) for row in rows], np.float32)
    request.update(max_iterations=50, tolerance=1e-4, **scalars)
    return request


def absorption_request(**changes):
    """The absorbed-PAR example: two PAR bands and one beyond 700 nm."""
    request = {"absorbed_top": [[1.0, 2.0, 4.0]], "absorbed_bottom": [[1.0, 0.0, 0.0]],
               "absorbed_direct": [[0.5, 1.0, 0.0]], "wavelengths": [450.0, 650.0, 750.0], "sunlit_fraction": [0.4],
               "material_ids": [0], "material_active": [1], "absorption_driver_fraction": [[0.5, 1.0, 1.0]]}
    request.update(changes)
    return request


SCOPE = dict(vcmax25=60.0, jmax25=0.0, rd25=1.0, ball_berry_slope=8.0, ball_berry_intercept=0.01, quantum_yield=0.01)
FARQUHAR = {k: LEAF[k] for k in SCOPE}


def static_request(elements=(0,), materials=(FARQUHAR,), codes=(1,), **changes):
    """One band at 600 nm; every element as the light-limited leaf's sunlit
    and shaded halves."""
    n, m = len(elements), len(materials)
    request = {"absorbed_top": np.full((n, 1), 200.0, np.float32), "absorbed_bottom": np.zeros((n, 1), np.float32),
               "absorbed_direct": np.full((n, 1), 150.0, np.float32), "wavelengths": [600.0],
               "sunlit_fraction": np.full(n, 0.5, np.float32), "material_ids": list(elements),
               "material_active": np.ones(m, np.uint8), "material_fluorescent": np.ones(m, np.uint8),
               "formulation": np.array(codes, np.uint8),
               "absorption_driver_fraction": np.ones((m, 1), np.float32),
               "temperature_sunlit": np.full(n, 303.15, np.float32),
               "temperature_shaded": np.full(n, 298.15, np.float32),
               "co2": 400.0, "relative_humidity": 0.5, "pressure": 101325.0, "oxygen": 209.0,
               "vapor_pressure": 1500.0, "max_iterations": 50, "tolerance": 1e-4}
    for key in SCOPE:
        request[key] = np.array([mat[key] for mat in materials], np.float32)
    request.update(changes)
    return request


def eb_request(elements=1, **changes):
    """Material 0 of the precomputed example: 600 W m-2 on the top face of a
    one-sided leaf at 290 K air, closed from 280 K."""
    request = {"primitive_material_ids": np.zeros(elements, np.int32), "material_active": [1],
               "material_initial_temperature": [280.0], "material_emissivity": [0.9], "material_sidedness": [1.0],
               "material_sensible_derivative": [15.0], "material_latent_coefficient": [0.002],
               "material_ground_heat": [20.0], "material_sw_albedo": [0.0],
               "absorbed_shortwave_top": np.full(elements, 600.0, np.float32),
               "absorbed_shortwave_bottom": np.zeros(elements, np.float32), "precomputed_shortwave": True,
               "air_temperature": 290.0, "vapor_pressure": 1000.0, "sky_lw_radiance": 0.0, "sw_direct": 0.0,
               "sw_diffuse_radiance": 0.0, "sun_dir_x": 0.0, "sun_dir_y": 0.0, "sun_dir_z": 1.0, "n_samples": 8,
               "max_iterations": 100, "convergence_tolerance": 0.01, "damping": 0.5, "newton_max_iterations": 50,
               "newton_tolerance": 1e-3}
    request.update(changes)
    return request


def dynamic_request(active=(1, 0), conditional=False, **changes):
    """Farquhar leaves in sun and a light wind; the sunlit half gets most of
    the light."""
    n = len(active)
    per_element = dict(apar=500.0, absorbed_shortwave=300.0, initial_temperature=295.0, emissivity=0.97,
                       sidedness=2.0, leaf_width=0.05, stomata_sides=1.0, vcmax25=60.0, jmax25=120.0, rd25=1.0,
                       ball_berry_slope=8.0, ball_berry_intercept=0.01, quantum_yield=0.3, sunlit_fraction=0.6,
                       apar_sunlit=700.0, apar_shaded=200.0, shortwave_sunlit=420.0, shortwave_shaded=120.0)
    request = {"active": np.array(active, np.uint8), "fluorescent": np.ones(n, np.uint8)}
    request.update({key: np.full(n, value, np.float32) for key, value in per_element.items()})
    request.update(conditional=conditional, co2=400.0, relative_humidity=0.5, air_temperature=298.15,
                   vapor_pressure=1500.0, pressure=101325.0, wind=1.5, sky_lw_radiance=100.0, n_samples=8,
                   max_iterations=50, convergence_tolerance=0.01, damping=0.5, physiology_max_iterations=50,
                   physiology_tolerance=1e-3)
    request.update({key: np.asarray(value, np.float32) if key in per_element else value
                    for key, value in changes.items()})
    return request


CLOSURE_TEMPERATURES = {"temperature", "temperature_sunlit", "temperature_shaded"}


def assert_closure_payloads_agree(payload, cpu, temperature_atol=0.05):
    """A closure payload against the CPU executor's: the same keys, flags and
    counts, temperatures within temperature_atol K, the history's changes
    and the final change within 0.05 K, the fluxes within 1e-4 relative
    (1e-3 absolute)."""
    assert list(payload) == list(cpu)
    for key, want in cpu.items():
        got = payload[key]
        if key == "history":
            assert [h["iteration"] for h in got] == [h["iteration"] for h in want]
            np.testing.assert_allclose([h["max_dT"] for h in got], [h["max_dT"] for h in want], atol=0.05)
        elif key == "final_max_temperature_change":
            assert got == pytest.approx(want, abs=0.05)
        elif not isinstance(want, np.ndarray):
            assert got == want, key
        elif want.dtype != np.float32:
            np.testing.assert_array_equal(got, want, err_msg=key)
        elif key in CLOSURE_TEMPERATURES:
            np.testing.assert_allclose(got, want, rtol=0, atol=temperature_atol, err_msg=key)
        else:
            got = np.asarray(got, np.float32)
            assert got.shape == want.shape, key
            np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-3, err_msg=key)
