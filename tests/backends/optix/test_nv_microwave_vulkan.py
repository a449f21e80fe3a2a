"""The microwave images of the host-emulation build of _trace_nv against the
Vulkan wavefront (VulkanSceneManager.run_microwave_wavefront) on the same
soil, scattering crown and trunk: the Vulkan rays are the camera's, its
tables the reference models' rows at fine cosine nodes, so each pixel's
mean agrees within the two runs' Monte Carlo errors. The emulated build
runs in a child process (see support/nv_emulation.py)."""

import math
import pathlib

import numpy as np
import pytest

import stats
from nv_emulation import child_geometry
from scenes import microwave_scene
from vulkan_validation import (  # noqa: F401
    _missing_device_reason,
    pytest_runtest_call,
    validation_log,
    vulkan_device,
    vulkan_validation,
)

TESTS = str(pathlib.Path(__file__).parent)
FREQUENCY = 1.4e9
AIR, TAU = 260.0, 0.02
SOIL = [0.3, 0.2, 0.25, 0.1, 0.0, 0.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.1]
CROWN = [0.3, 0.4, 300.0, 0.0, 0.0, 0.0]  # extinction 1/m, albedo, K
TRUNK = [0.25, 3.0, 0.4, 290.0, 0.0, 0.0, 1.0]
WIDTH, HEIGHT, SPP, VK_RAYS = 8, 6, 64, 256
ORTHO = (9.0, 7.0)
NODES = 257


def crown_tables():
    """Scattering tables of 2 incident, 4 scattered and 3 azimuth bins."""
    rng = np.random.default_rng(5)
    mueller = rng.uniform(0.0, 0.05, (2, 4, 3, 4, 4)).astype(np.float32)
    cosine = np.cumsum(rng.uniform(0.1, 1.0, (2, 4)), axis=1).astype(np.float32)
    azimuth = np.cumsum(rng.uniform(0.1, 1.0, (2, 4, 3)), axis=2).astype(np.float32)
    return mueller, cosine.ravel(), azimuth.ravel()


def camera():
    """An orthographic camera 40 degrees down, looking along -x at the
    trunk's x = 7.5 face and the crown's x = 5 side, as (eye, axis x, axis
    y, direction) and the row-major camera-to-world."""
    s, c = math.sin(math.radians(40)), math.cos(math.radians(40))
    d = np.array([-s, 0.0, -c])
    eye = np.array([6.0, 5.0, 0.0]) - 8.0 * d
    ax, ay = np.array([0.0, 1.0, 0.0]), np.array([-c, 0.0, s])
    matrix = np.array([[ax[0], ay[0], -d[0], eye[0]], [ax[1], ay[1], -d[1], eye[1]],
                       [ax[2], ay[2], -d[2], eye[2]], [0, 0, 0, 1]], np.float64).ravel()
    return eye, ax, ay, d, matrix


def emulated_images(nv_emulation):
    *_, matrix = camera()
    tables = [t.tolist() for t in crown_tables()]
    result, _ = nv_emulation.run(child_geometry(TESTS) + f"""
        import os
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
        camera = np.array({matrix.tolist()!r}, np.float64)
        scene = scenes.microwave_scene(_trace_nv, ctx, (0, {WIDTH}, {HEIGHT}, *{ORTHO!r}, camera))
        tables = tuple(np.array(t, np.float32) for t in {tables!r})
        common = dict(frequency={FREQUENCY!r}, spp={SPP}, air_temperature={AIR!r}, atm_tau={TAU!r},
                      mw_soil_params=np.array([{SOIL!r}], np.float32), mw_veg_params=np.array([{CROWN!r}], np.float32),
                      mw_trunk_params=np.array([{TRUNK!r}], np.float32), mw_veg_mueller_luts=[tables],
                      material_map=np.array([0, 1, 2], np.int32))
        result = {{"passive": sim.simulate_microwave(scene, n_channels=2, max_depth=4, **common)["payload"].tolist(),
                   "active": sim.simulate_active_microwave(scene, n_channels=4, max_depth=2,
                                                           **common)["payload"].tolist()}}
    """)
    return np.asarray(result["passive"]), np.asarray(result["active"])


def wavefront_arguments(trace_vk):
    """The Vulkan wavefront's tables for the same materials, and VK_RAYS
    jittered camera rays per pixel (pixel-major)."""
    cosines = np.linspace(0.0, 1.0, NODES, dtype=np.float32)
    soil, trunk = np.array(SOIL, np.float32), np.array(TRUNK, np.float32)
    # The double bounce per node of the ground cosine, for any azimuth (the
    # trunk is vertical); the ground table carries no factor of its own.
    mu = np.linspace(0.0, 1.0, 257)
    sine = np.sqrt(1.0 - mu * mu)
    to_trunk = np.stack([-sine, 0 * mu, -mu], axis=1).astype(np.float32)
    to_ground = np.stack([sine, 0 * mu, -mu], axis=1).astype(np.float32)
    up = np.tile(np.array([0, 0, 1], np.float32), (257, 1))
    bounce = np.nan_to_num(trace_vk._evaluate_microwave_trunk_ground(FREQUENCY, soil, trunk, to_trunk, to_ground, up))
    dihedral = np.repeat(bounce[:, None, :], 256, axis=1)
    mueller, cosine, azimuth = crown_tables()
    eye, ax, ay, d, _ = camera()
    rng = np.random.default_rng(17)
    x = np.repeat(np.arange(WIDTH * HEIGHT) % WIDTH, VK_RAYS) + rng.random(WIDTH * HEIGHT * VK_RAYS)
    y = np.repeat(np.arange(WIDTH * HEIGHT) // WIDTH, VK_RAYS) + rng.random(WIDTH * HEIGHT * VK_RAYS)
    sx, sy = (x / WIDTH - 0.5) * ORTHO[0], (y / HEIGHT - 0.5) * ORTHO[1]
    origins = eye + sx[:, None] * ax + sy[:, None] * ay
    n = len(origins)
    return dict(air_temperature=AIR, atmosphere_tau=TAU, soil_count=1, vegetation_count=1, trunk_count=1,
                response_table_size=NODES,
                origins=np.hstack([origins, np.zeros((n, 1))]).astype(np.float32),
                directions=np.tile(np.append(d, 0.0), (n, 1)).astype(np.float32),
                material_map=np.array([0, 1, 2], np.int32),
                passive_soil_table=trace_vk._evaluate_microwave_soil(FREQUENCY, soil, cosines).ravel(),
                active_soil_table=trace_vk._evaluate_microwave_soil(FREQUENCY, soil, cosines, True).ravel(),
                smooth_soil_table=trace_vk._evaluate_microwave_soil_reflectivity(FREQUENCY, soil, cosines).ravel(),
                vegetation_parameters=np.array(CROWN + [0, 0], np.float32),
                trunk_parameters=np.array(TRUNK + [0], np.float32),
                trunk_response_table=trace_vk._evaluate_microwave_trunk(FREQUENCY, trunk, cosines).ravel(),
                trunk_dihedral_scattering=dihedral.astype(np.float32).ravel(),
                dihedral_ground_table=np.ones(2 * NODES, np.float32),
                lut_info=np.array([0, 0, 0, 2, 4, 3, 0, 0] + [0] * 8, np.uint32),
                mueller_lut=mueller.ravel(), cosine_cdf=cosine.ravel(), azimuth_cdf=azimuth.ravel())


def test_crown_and_trunk_images_agree_with_the_vulkan_wavefront(trace_vk, nv_emulation, vulkan_device):
    passive_nv, active_nv = emulated_images(nv_emulation)
    scene = microwave_scene(trace_vk)
    arguments = wavefront_arguments(trace_vk)
    for mode, depth, image, floor in (("passive", 4, passive_nv, 0.05), ("active", 2, active_nv, 0.0)):
        rays = scene.run_microwave_wavefront(active_mode=mode == "active", max_depth=depth, **arguments)
        rays = rays.reshape(HEIGHT, WIDTH, VK_RAYS, 4)[..., :image.shape[2]].astype(np.float64)
        mean, sd = rays.mean(axis=2), rays.std(axis=2, ddof=1)
        # Deterministic pixels differ only by the tables' interpolation:
        # a few hundredths of a kelvin, a relative 1e-3 of a backscatter.
        tolerance = np.maximum(floor, 1e-3 * np.abs(mean))
        verdict = stats.compare_estimates(image, np.maximum(sd / math.sqrt(SPP), tolerance), mean,
                                          sd / math.sqrt(VK_RAYS))
        assert verdict, f"{mode}: {verdict}"
        assert np.isfinite(image).all() and (image >= 0).all()
    # The image holds what the comparison is about: crown, trunk and soil
    # pixels apart.
    assert passive_nv[..., 0].std() > 5.0 and active_nv[..., 0].std() > 0.1 * active_nv[..., 0].mean()
