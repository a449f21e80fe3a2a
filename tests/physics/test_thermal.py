"""Thermal radiance against Kirchhoff's law. In an isothermal enclosure
every surface, whatever its emissivity, sends out B(T): a canopy whose
leaves, ground and sky all sit at T looks like B(T) from every view, and
every face receives sigma T^4. A grey body of emissivity e under a sky L
sends e B(T) + (1 - e) L; the camera samples the sky by the cosine, so
these cases are deterministic up to the emission left beyond the path
depth ((1 - e)^depth)."""

import math
import numpy as np

from reference_cases import Case, check, deterministic, parametrize
from scenes import (LAMBERTIAN, SIGMA, black_body_ground, down_camera, leaf_canopy, planck_nm, requirements)

T = 300.0
WAVELENGTH = 10000.0  # nm


def perspective_view():
    """A camera 12 m up over the tile's corner, looking 40 degrees off nadir towards its centre."""
    tilt = math.radians(40.0)
    c, s = math.cos(tilt), math.sin(tilt)
    # Camera axes: x along world x, z (backwards) tilted towards -y.
    return np.array([1, 0, 0, 5.0, 0, c, -s, -5.0, 0, s, c, 12.0, 0, 0, 0, 1], np.float64)


# (sensor type, extent or field of view, camera-to-world)
VIEWS = [(0, 8.0, down_camera(5.0, 5.0, 20.0)), (1, 30.0, perspective_view())]


def isothermal_canopy(module, view, tiles):
    """leaf_canopy's geometry in thermal mode: soil of emissivity 0.9, leaves
    of 0.95, both at T, under a sky of B(T) and no sun."""
    scene = leaf_canopy(module, 200, leaf_size=0.3, tiles=tiles, size=8, build=False)
    scene.clear_for_reuse()
    scene.set_repetitive(tiles, 10.0, 10.0)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.9, 0.95, 0.0, planck_nm(WAVELENGTH, T)], np.float32))
    scene.add_material(LAMBERTIAN, 0, [0, 0, T], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 1, [0, 0, T], 0, "surface.lambertian")
    scene.set_thermal_mode(True, [WAVELENGTH])
    scene.set_emitter(0, np.array([0.0, 0.0, 1.0]), 2)
    scene.set_sky(3)
    kind, extent, camera = view
    if kind == 0:
        scene.set_sensor(0, 8, 8, extent, extent, camera)
    else:
        scene.set_sensor(1, 8, 8, 0.0, 0.0, camera, fov=extent)
    scene.set_field_program_requirements(**requirements(workflow="thermal_surface", models=4))
    scene.build()
    return scene


def isothermal_views(backend):
    return np.array([backend.run("camera", isothermal_canopy(backend.module, view, tiles), spp=4,
                                 max_depth=8)["payload"] for view in VIEWS for tiles in (4, 1000)])


def isothermal_irradiance(backend):
    """Top and bottom longwave irradiance of every face (emissivity 1, at T)
    under a sky of sigma T^4 / pi."""
    rows = []
    for tiles in (4, 1000):
        scene = leaf_canopy(backend.module, 200, leaf_size=0.3, tiles=tiles, size=8, build=False)
        if hasattr(scene, "set_populate_primitive_soa"):
            scene.set_populate_primitive_soa(True)
        scene.build()
        n = scene.n_primitives()
        scene.set_primitive_temperatures(np.full(n, T))
        scene.set_primitive_emissivities(np.ones(n))
        top, bottom = backend.run("energy_balance", scene, n_samples=16, band_type=1, sun_irradiance=0.0,
                                  sky_diffuse_radiance=0.0, sky_lw_radiance=SIGMA * T ** 4 / math.pi, sun_dir_x=0.0,
                                  sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True)
        rows.append(np.concatenate([top, bottom]))
    return np.array(rows)


EMISSIVITIES = (0.95, 0.6)
SKY = 0.3 * planck_nm(WAVELENGTH, T)  # a cold clear sky


def grey_ground(backend):
    rows = []
    for e in EMISSIVITIES:
        for tiles in (0, 4):
            scene = black_body_ground(backend.module, T, WAVELENGTH, emissivity=e, sky=SKY, tiles=tiles)
            rows.append(backend.run("camera", scene, spp=2, max_depth=3)["payload"])
    return np.array(rows)


def grey_expected():
    b = planck_nm(WAVELENGTH, T)
    return np.array([np.full((4, 4, 1), e * b + (1 - e) * SKY) for e in EMISSIVITIES for _ in range(2)])


CASES = [
    # Roulette from the fifth bounce plays with at most 0.1^5 of a sample.
    Case("isothermal_views", "camera", "an isothermal canopy under a sky at its temperature is B(T) in every view",
         isothermal_views, np.full((len(VIEWS) * 2, 8, 8, 1), planck_nm(WAVELENGTH, T)), deterministic(rtol=1e-4)),
    Case("isothermal_irradiance", "energy_balance", "every face of an isothermal canopy receives sigma T^4",
         isothermal_irradiance, SIGMA * T ** 4, deterministic(rtol=1e-5)),
    Case("grey_body", "camera", "a grey ground is e B(T) + (1 - e) L_sky", grey_ground, grey_expected(),
         deterministic(rtol=1e-5)),
]


@parametrize(CASES)
def test_thermal(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
