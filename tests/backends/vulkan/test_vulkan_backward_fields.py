"""VulkanSceneManager.simulate_backward over texture and StateField inputs:
the program each kind of input selects and the digest it reports, the band
counts the inputs need, a textured ground whose quadrants show their texels,
and agreement with the CPU module's image for each variant.

lavapipe runs the texture programs slowly: the images stay at the 32 x 32
the image rule needs, with few samples."""


import numpy as np
import pytest
from agreement import agree_images
from backend_modules import vulkan_program_digest
from scenes import expected_ground_radiance, requirements
from stats import compare_deterministic
from textured_scenes import (EMISSIVITY, FRONT_REFLECTANCE, HALVES, QUADRANTS, ground_scene,
                             leaves_over_uv_ground, quadrant_texture, rgb_texture, texture_record, wrapped_mip_ground)

def thermal_texture(scene):
    """The ground at 300 K seen at 10 and 11 um, its emissivity a 2 x 2
    texture per band."""
    scene.upload_spectral_params(np.array([0.9, 0.9, 0.5, 0.5], np.float32))
    scene.set_thermal_mode(True, [10000.0, 11000.0])
    scene.set_sky(2)
    texture = scene.add_texture2d(2, 2, 2, np.float32([0.9, 0.95, 0.8, 0.85, 0.7, 0.75, 0.96, 0.99]),
                                  np.float32([10000, 11000]), 1, 0, 0, 0.0, world_to_texel=HALVES)
    scene.bind_material_texture(0, EMISSIVITY, texture)
    scene.set_field_program_requirements(**texture_record(workflow="thermal_surface", models=4,
                                                          quantities=1 << EMISSIVITY))
    return scene


def sided_fluorescence(scene, sif_bands=2):
    """SIF-only: fluorescence states on both faces of the ground's two
    triangles."""
    n = scene.n_primitives()
    ones = lambda k: np.ones(k, np.float32)
    scene.set_primitive_fluorescence_state_sided(2 * ones(sif_bands * n), ones(sif_bands * n), sif_bands,
                                                 ones(3 * n), 3, ones(3 * n), ones(n), 0)
    scene.set_sif_only_mode(True)
    scene.set_field_program_requirements(**requirements())
    return scene


# What each kind of input selects: (inputs, program file, Field profile).
SELECTIONS = [
    pytest.param(quadrant_texture, "backward_optical_sampled.spv", "sampled", id="spectral_texture"),
    pytest.param(rgb_texture, "backward_optical.spv", "reconstructed", id="rgb2spec_texture"),
    pytest.param(thermal_texture, "backward_optical_thermal_sampled.spv", "sampled", id="thermal_texture"),
    pytest.param(sided_fluorescence, "backward_optical_state.spv", "state", id="fluorescence_state"),
]


@pytest.mark.parametrize("inputs, program, profile", SELECTIONS)
def test_inputs_select_their_program(trace_vk, context, vulkan_device, inputs, program, profile):
    scene = ground_scene(trace_vk, context, size=2)
    scene.build()
    r = inputs(scene).simulate_backward(spp=1, max_depth=1)
    execution = r["_execution"]
    assert execution["field_program_source_sha256"] == vulkan_program_digest(program)
    assert execution["field_program_profile"] == profile
    assert execution["executor"] == "vulkan.ray_query.optical_backward"
    assert np.isfinite(r["payload"]).all() and (r["payload"] > 0).all()


REFUSALS = [
    pytest.param(lambda s: quadrant_texture(s).set_thermal_mode(False, [500.0]),
                 "Vulkan: texture Fields require one physical wavelength per simulation band", id="texture"),
    pytest.param(lambda s: thermal_texture(s).set_thermal_mode(True, [10000.0]),
                 "Vulkan: thermal mode requires one wavelength per band", id="thermal"),
    pytest.param(lambda s: sided_fluorescence(s, sif_bands=1),
                 "Vulkan: primitive SIF band count must match the simulation bands", id="sif_bands"),
]


@pytest.mark.parametrize("change, message", REFUSALS)
def test_inputs_need_one_value_per_band(trace_vk, context, vulkan_device, change, message):
    scene = ground_scene(trace_vk, context, size=2)
    scene.build()
    change(scene)
    with pytest.raises(ValueError, match=f"^{message}$"):
        scene.simulate_backward(spp=1, max_depth=1)


def test_quadrants_show_their_texels(trace_vk, context, vulkan_device):
    # Nearest texels over the four quadrants: each pixel sees rho_i (E cos
    # theta / pi + L) of its texel; a Lambertian ground under a uniform sky
    # has no variance, so the image is exact up to float rounding.
    scene = quadrant_texture(ground_scene(trace_vk, context))
    scene.build()
    r = scene.simulate_backward(spp=1, max_depth=2, outputs=("radiance", "standard_error"))
    expected = np.empty((32, 32, 2))
    for row, col in np.ndindex(2, 2):
        # Image rows and texel rows both run along +y.
        texel = QUADRANTS[2 * row + col]
        ys = slice(16 * row, 16 * row + 16)
        xs = slice(16 * col, 16 * col + 16)
        expected[ys, xs] = [texel[b] * expected_ground_radiance(1.0)[b] for b in range(2)]
    image, se = r["payload"], r["standard_error"]
    within = np.abs(image - expected) <= 3 * se + 1e-5 * expected
    assert within.all(), compare_deterministic(image, expected, 1e-5)


# --- agreement with the CPU module ---------------------------------------------------------

def agree_with_cpu(trace_cpu, cpu, vk, spp, max_depth=4):
    outputs = ("radiance", "standard_error")
    a = trace_cpu.simulate_cpu(cpu, spp=spp, max_depth=max_depth, outputs=outputs)
    b = vk.simulate_backward(spp=spp, max_depth=max_depth, outputs=outputs)
    # Running means in single precision on the device: errors get a floor of
    # a few float ulps.
    floor = lambda image, se: np.maximum(se, 1e-6 * np.abs(image))
    return agree_images(b["payload"], floor(b["payload"], b["standard_error"]), a["payload"],
                        floor(a["payload"], a["standard_error"]))


@pytest.mark.parametrize("inputs", [
    pytest.param(wrapped_mip_ground, id="wrapped_mip_perspective"),
    pytest.param(rgb_texture, id="rgb2spec"),
    pytest.param(thermal_texture, id="thermal"),
    pytest.param(sided_fluorescence, id="fluorescence_state"),
])
def test_variants_agree_with_the_cpu(trace_cpu, trace_vk, vulkan_device, inputs):
    scenes = [leaves_over_uv_ground(module, inputs) for module in (trace_cpu, trace_vk)]
    verdict = agree_with_cpu(trace_cpu, *scenes, spp=4)
    assert verdict, verdict
