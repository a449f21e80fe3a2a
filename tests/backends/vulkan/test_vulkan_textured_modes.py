"""Textured Surfaces in the Vulkan flux map, radiation field and LiDAR (direct
and waveform): each agrees with the CPU module on the same scene, and a
texture swapped for the constant of its mean value changes the result
beyond noise, so a program that ignores (or averages) the texture fails.

lavapipe compiles the textured programs slowly and traces slowly: the
scenes are a ground and a canopy of 200 leaves, the photon counts small."""

import numpy as np
import pytest
from scenes import SKY, SUN
from stats import compare_deterministic, compare_estimates, compare_fraction
from textured_scenes import textured_canopy, textured_ground

PHOTONS = 40000
PROB_SUN = 0.7
AREA = 100.0
# The most one photon adds to a tally: a sun or sky photon's power with
# room for roulette.
PHOTON_WEIGHT = 2.0 * max(max(SUN) / PROB_SUN, np.pi * max(SKY) / (1.0 - PROB_SUN)) * AREA / PHOTONS
HEIGHTS = np.array([-0.5, 1.5, 3.5], np.float32)

SCENES = {
    "quadrant_ground": lambda module, textured=True: textured_ground(module, textured=textured),
    "rgb2spec_ground": lambda module, textured=True: textured_ground(module, rgb=True),
    "textured_canopy": lambda module, textured=True: textured_canopy(module, textured=textured),
}


def run_flux(module, scene):
    if module.__name__ == "_trace_vk":
        return scene.simulate_flux(4, 4, PHOTONS, 2, prob_sun=PROB_SUN)
    return module.simulate_flux_cpu(scene, 4, 4, PHOTONS, 2, prob_sun=PROB_SUN)


def run_field(module, scene):
    if module.__name__ == "_trace_vk":
        return scene.simulate_forward_radiation(4, 4, HEIGHTS, PHOTONS, 2, per_leaf=True, prob_sun=PROB_SUN)
    return module.simulate_forward_cpu(scene, 4, 4, HEIGHTS, PHOTONS, 2, per_leaf=True, prob_sun=PROB_SUN)


# Pulses from 10 m straight down onto a 4 x 4 grid over the tile.
CENTRES = (np.stack(np.meshgrid(np.arange(4), np.arange(4)), axis=-1).reshape(-1, 2) * 2.5 + 1.25)
PULSES = len(CENTRES)


def run_lidar(module, scene, direct):
    o = np.column_stack([CENTRES, np.full(PULSES, 10.0)]).astype(np.float32).ravel()
    d = np.tile(np.float32([0, 0, -1]), PULSES)
    t = np.zeros(PULSES)
    kwargs = dict(num_wavelengths=2, beam_samples_per_dim=3, beam_half_angle_rad=0.02, max_range=20.0,
                  direct_mode=direct)
    if module.__name__ == "_trace_vk":
        return scene.simulate_lidar(o, d, t, PULSES, **kwargs)
    return module.simulate_lidar_cpu(scene, o, d, t, PULSES, **kwargs)


def tally_errors(values):
    """Standard errors from the bound on a tally's variance (PHOTON_WEIGHT x |T|)."""
    return np.sqrt(PHOTON_WEIGHT * np.abs(np.asarray(values, np.float64)))


def agree(a, b):
    return compare_estimates(a, tally_errors(a), b, tally_errors(b))


# What each mode returns for a comparison: (result keys compared as tallies).
def flux_outputs(r):
    return {key: r[key] for key in ("upwelling", "downwelling")}


def field_outputs(r):
    return {key: r[key] for key in ("grid", "leaf")}


MODES = {
    "flux": (run_flux, flux_outputs),
    "radiation_field": (run_field, field_outputs),
}


@pytest.mark.parametrize("scene_name", list(SCENES))
@pytest.mark.parametrize("mode", list(MODES))
def test_photon_modes_agree_with_the_cpu(trace_cpu, trace_vk, vulkan_device, scene_name, mode):
    run, outputs = MODES[mode]
    vk = outputs(run(trace_vk, SCENES[scene_name](trace_vk)))
    cpu = outputs(run(trace_cpu, SCENES[scene_name](trace_cpu)))
    for key in vk:
        verdict = agree(vk[key], cpu[key])
        assert verdict, (key, verdict)


@pytest.mark.parametrize("direct", [True, False], ids=["direct", "waveform"])
@pytest.mark.parametrize("scene_name", list(SCENES))
def test_lidar_agrees_with_the_cpu(trace_cpu, trace_vk, vulkan_device, scene_name, direct):
    vk = run_lidar(trace_vk, SCENES[scene_name](trace_vk), direct)
    cpu = run_lidar(trace_cpu, SCENES[scene_name](trace_cpu), direct)
    assert vk["num_returns"] == cpu["num_returns"] > 0
    # Nothing random: the returns agree to float rounding over 10 m.
    assert compare_deterministic(vk["points"], cpu["points"], 1e-4, 1e-6)
    if not direct:
        assert compare_deterministic(vk["waveform"], cpu["waveform"], 1e-4, 1e-12)


@pytest.mark.parametrize("scene_name", ["quadrant_ground", "textured_canopy"])
@pytest.mark.parametrize("mode", list(MODES) + ["lidar_direct", "lidar_waveform"])
def test_the_texture_shows_beyond_its_mean(trace_vk, vulkan_device, scene_name, mode):
    # The textured scene against the same scene with each texture swapped
    # for its mean: the quadrants (and the halves of the canopy) differ.
    textured = SCENES[scene_name](trace_vk)
    mean = SCENES[scene_name](trace_vk, textured=False)
    if mode.startswith("lidar"):
        direct = mode == "lidar_direct"
        key = "points" if direct else "waveform"
        a, b = run_lidar(trace_vk, textured, direct)[key], run_lidar(trace_vk, mean, direct)[key]
        assert a.shape == b.shape
        assert not compare_deterministic(a, b, 1e-3, 1e-12)
        return
    run, outputs = MODES[mode]
    # The first output: the map's upwelling, the field's absorption.
    found = outputs(run(trace_vk, textured))
    key = next(iter(found))
    a, b = found[key], outputs(run(trace_vk, mean))[key]
    assert not agree(a, b)


# --- energy balance --------------------------------------------------------------------------

EB_ARGS = dict(n_samples=64, two_sided=True, max_depth=4, sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)
EB_SUN = np.float32(SUN)
EB_SKY = np.float32(SKY)
EB_NAMES = ["top", "bottom", "direct_top", "direct_bottom", "sunlit_fraction"]


def run_multiband(module, scene, **changes):
    args = dict(EB_ARGS, **changes)
    if module.__name__ == "_trace_vk":
        return scene.run_energy_balance_multiband_gpu(2, sun_irradiance=EB_SUN, sky_diffuse_radiance=EB_SKY,
                                                      **args)["payload"]
    return module.run_energy_balance_multiband_cpu(scene, 2, sun_irradiance=list(EB_SUN),
                                                   sky_diffuse_radiance=list(EB_SKY), **args)["payload"]


def faces_agree(gpu, cpu):
    # Both draw every sample from the same (primitive, sample) stream: a face
    # differs only where a ray query and the CPU tracer part near an edge.
    for k, name in enumerate(EB_NAMES):
        a, b = np.asarray(gpu[k], np.float64), np.asarray(cpu[k], np.float64)
        assert a.shape == b.shape, name
        same = np.abs(a - b) <= 1e-4 * np.abs(b) + 1e-3
        assert same.mean() >= 0.99, f"{name}: {np.count_nonzero(~same)} of {same.size} faces differ"


@pytest.mark.parametrize("scene_name", list(SCENES))
def test_multiband_energy_balance_agrees_with_the_cpu(trace_cpu, trace_vk, vulkan_device, scene_name):
    faces_agree(run_multiband(trace_vk, SCENES[scene_name](trace_vk)),
                run_multiband(trace_cpu, SCENES[scene_name](trace_cpu)))


def edge_ground(module):
    """The ground of ground_scene (two triangles, (0, 0)-(10, 0)-(0, 10) and
    its mirror) whose reflectance is 0.1 for x < 5 and 0.9 beyond, nearest
    texels over world x, y: the edge crosses both triangles."""
    from textured_scenes import FRONT_REFLECTANCE, ground_scene, texture_record
    scene = ground_scene(module, size=8)
    texture = scene.add_texture2d(2, 1, 2, np.float32([0.1, 0.1, 0.9, 0.9]), np.float32([500, 600]), 1, 0, 0, 0.0,
                                  world_to_texel=[0.2, 0.0, -0.5, 0.0, 0.0, 0.0])
    scene.bind_material_texture(0, FRONT_REFLECTANCE, texture)
    scene.set_field_program_requirements(**texture_record())
    scene.build()
    return scene


EDGE_SAMPLES = 1024


def test_the_energy_balance_reads_a_texture_at_each_sample_point(trace_cpu, trace_vk, vulkan_device):
    gpu = run_multiband(trace_vk, edge_ground(trace_vk), n_samples=EDGE_SAMPLES)
    cpu = run_multiband(trace_cpu, edge_ground(trace_cpu), n_samples=EDGE_SAMPLES)
    faces_agree(gpu, cpu)
    # Nothing but the sky over the ground: each sample of the top face keeps
    # (1 - rho) of E cos(30) + pi L, rho 0.1 or 0.9 where it falls. The
    # first triangle's centroid (10/3, 10/3) lies on the dark side (every
    # sample would keep 0.9), while a quarter of the triangle is bright.
    received = np.float64(SUN) * 0.8660254 + np.pi * np.float64(SKY)
    kept = np.asarray(gpu[0], np.float64)[:, 0] / received
    bright = (0.9 - kept) / 0.8
    assert compare_fraction(bright, 0.25, EDGE_SAMPLES)
