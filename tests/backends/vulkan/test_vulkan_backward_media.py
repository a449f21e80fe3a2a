"""VulkanSceneManager.simulate_backward through optical turbid media:
closed-form slabs and canopies, leaf emission, failures reported by their
flags, the program each scene selects, inputs refused before upload, and
agreement with the CPU module's image."""

import math

import numpy as np
import pytest
from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

from agreement import agree_images
from backend_modules import vulkan_program_digest
from scenes import (LAMBERTIAN, SPHERICAL, absorbing_slab, add_mesh, down_camera, fog_over_ground, ground_quad,
                    hotspot_canopy, needs_normals, nested_media, overlapping_media, planck_nm, requirements,
                    row_of_crowns, thermal_canopy, vegetation_box)

B300 = planck_nm(10000.0, 300.0)


@pytest.fixture(autouse=True)
def no_depth_override(monkeypatch):
    monkeypatch.delenv("ORVIK_MAX_DEPTH", raising=False)


def test_absorbing_slab_is_closed_form(trace_vk, vulkan_device):
    r = absorbing_slab(trace_vk).simulate_backward(spp=4, outputs=("radiance", "standard_error", "event_aov"))
    # B(10 um, 300 K) (1 - e^-1), and no random number decides anything.
    np.testing.assert_allclose(r["payload"], B300 * (1 - math.exp(-1)), rtol=1e-4)
    np.testing.assert_allclose(r["payload"], 0.0062732, rtol=1e-4)
    assert not r["standard_error"].any()
    np.testing.assert_allclose(r["event_aov"]["emission"], r["payload"], rtol=1e-6)
    assert r["_execution"]["field_program_source_sha256"] == vulkan_program_digest("backward_optical_homogeneous.spv")


def test_thermal_emission_of_leaves_from_the_instance_state(trace_vk, vulkan_device):
    image = thermal_canopy(trace_vk, 300.0, 300.0).simulate_backward(spp=2)["payload"]
    # Every ray meets a leaf near the top (optical depth 50): B(10 um, 300 K).
    np.testing.assert_allclose(image, 0.0099240, rtol=1e-4)
    half = thermal_canopy(trace_vk, 300.0, 300.0, emissivity=0.5).simulate_backward(spp=2)["payload"]
    np.testing.assert_allclose(half, image / 2, rtol=1e-6)
    # Distinct temperatures under the sun: each leaf between the two.
    mixed = thermal_canopy(trace_vk, 300.0, 290.0, sun=1.0).simulate_backward(spp=4)["payload"]
    b290 = planck_nm(10000.0, 290.0)
    assert b290 * (1 + 1e-4) < mixed.mean() < B300 * (1 - 1e-4)
    assert (mixed >= b290 * (1 - 1e-5)).all() and (mixed <= B300 * (1 + 1e-5)).all()
    execution = thermal_canopy(trace_vk, 300.0, 300.0).simulate_backward(spp=1)["_execution"]
    assert execution["field_program_source_sha256"] == vulkan_program_digest("backward_optical_turbid.spv")


def test_sif_of_leaves_from_instance_spectra(trace_vk, vulkan_device):
    scene = vegetation_box(trace_vk, 50.0, bands=2, record=requirements(domains=3, workflow="sif"), build=False)
    scene.set_sif_only_mode(True)
    scene.set_instance_sif_spectra(np.float32([0.002, 0.004]), 2)  # band-major, one instance
    scene.build()
    image = scene.simulate_backward(spp=2)["payload"]
    np.testing.assert_allclose(image, np.broadcast_to(np.float32([0.002, 0.004]), (8, 8, 2)), rtol=1e-6)


@pytest.mark.parametrize("build, flags, clause", [
    pytest.param(overlapping_media, 8, "overlapping homogeneous and vegetation collisions are not validated",
                 id="homogeneous_over_vegetation"),
    pytest.param(nested_media, 2, "active region capacity (8 regions) exceeded", id="nine_nested_boxes"),
])
def test_transport_failures_raise_with_their_flags(trace_vk, vulkan_device, build, flags, clause):
    scene = build(trace_vk)
    with pytest.raises(BackendFeatureUnavailableError) as info:
        scene.simulate_backward(spp=2)
    assert info.value.native_error_flags == flags
    assert clause in str(info.value)
    assert info.value.execution["executor"] == "vulkan.ray_query.optical_backward"
    # The scene stays usable: a run that meets no medium goes through.
    scene.set_sensor(0, 2, 2, 1.0, 1.0, down_camera(30.0, 30.0))
    assert np.isfinite(scene.simulate_backward(spp=1)["payload"]).all()


@pytest.mark.parametrize("backend", ["cpu", "vk"])
def test_a_camera_ray_through_ten_crowns_sees_the_sky(trace_cpu, trace_vk, backend, request):
    """Ten separate crowns in a row, each of optical depth 0.1 along the
    view: past the eighth, the camera segment forgets a crown it has left
    instead of dropping the path."""
    if backend == "vk":
        request.getfixturevalue("vulkan_device")
        image = row_of_crowns(trace_vk).simulate_backward(spp=8)["payload"]
    else:
        image = trace_cpu.simulate_cpu(row_of_crowns(trace_cpu), spp=8)["payload"]
    # 8192 Bernoulli samples of e^-1: standard deviation 0.0053.
    assert image.mean() == pytest.approx(math.exp(-1.0), abs=0.021)
    assert (image > 0).mean() > 0.2


def test_homogeneous_order_planes_sum_to_the_radiance(trace_vk, vulkan_device):
    """The device keeps one order plane past those read back for the
    homogeneous medium; the planes read back still decompose the image."""
    scene = fog_over_ground(trace_vk, size=8)
    r = scene.simulate_backward(spp=4, outputs=("radiance", "scattering_order"), max_output_order=1)
    orders = r["scattering_order"]
    assert orders.shape == (3, 8, 8, 1)
    np.testing.assert_allclose(orders.sum(axis=0), r["payload"], rtol=1e-4, atol=1e-7)


def test_material_medium_entries_past_the_media_are_refused(trace_vk, vulkan_device):
    # The programs index the medium table through the map unchecked: no
    # entry past the media reaches them.
    scene = vegetation_box(trace_vk, 1.0, build=False)
    with pytest.raises(ValueError, match="^material_medium_ids contains an invalid medium index.$"):
        scene.set_optical_turbid_media([1.0], [SPHERICAL], [1], [0.1], [1])


# vegetation_box holds three spectral values (leaf, sun, sky): blocks from
# offset 0 need four, from 2 six.
@pytest.mark.parametrize("offset", [0, 2, 3])
def test_homogeneous_spectra_outside_the_table_are_refused(trace_vk, vulkan_device, offset):
    scene = vegetation_box(trace_vk, 1.0, record=requirements(domains=3, models=8), build=False)
    scene.set_homogeneous_medium(0, offset, 300.0, 0.5, 0.0)
    scene.build()
    with pytest.raises(IndexError,
                       match="^Vulkan: homogeneous medium spectrum is outside the spectral parameter buffer$"):
        scene.simulate_backward(spp=1)


def test_a_textured_turbid_scene_runs_the_reflected_sampled_program(trace_vk, vulkan_device):
    scene = vegetation_box(trace_vk, 1.0, reflectance=0.3, sun=1.0, record=False, build=False)
    scene.set_thermal_mode(False, [500.0])
    # A 2 x 2 one-band texture over world x, y bound to the leaves' front reflectance (1).
    texture = scene.add_texture2d(2, 2, 1, np.float32([0.1, 0.2, 0.3, 0.4]), np.float32([500]), 1, 0, 0, 0.0,
                                  world_to_texel=[0.2, 0.0, -0.5, 0.0, 0.2, -0.5])
    scene.bind_material_texture(0, 1, texture)
    scene.set_field_program_requirements(**requirements(domains=3, profile="sampled", value_types=2,
                                                        representations=1, mappings=2, filters=1, wraps=1,
                                                        quantities=1 << 1))
    scene.build()
    r = scene.simulate_backward(spp=1, max_depth=2)
    assert r["_execution"]["field_program_source_sha256"] == vulkan_program_digest(
        "backward_optical_turbid_reflected_sampled.spv")
    assert np.isfinite(r["payload"]).all() and r["payload"].any()


# --- agreement with the CPU module ---------------------------------------------------------

CANOPIES = [
    pytest.param(hotspot_canopy, 8, 4, id="turbid_hotspot"),
    pytest.param(fog_over_ground, 8, 4, id="homogeneous_fog"),
    pytest.param(lambda m: thermal_canopy(m, 300.0, 290.0, sun=1.0, size=32), 4, 2, id="thermal_canopy"),
]


@pytest.mark.parametrize("build, spp, max_depth", CANOPIES)
def test_media_images_agree_with_the_cpu(trace_cpu, trace_vk, vulkan_device, build, spp, max_depth):
    outputs = ("radiance", "standard_error")
    a = trace_cpu.simulate_cpu(build(trace_cpu), spp=spp, max_depth=max_depth, outputs=outputs)
    b = build(trace_vk).simulate_backward(spp=spp, max_depth=max_depth, outputs=outputs)
    # Single-precision running means on the device: a floor of 1e-6 relative.
    floor = lambda r: np.maximum(r["standard_error"], 1e-6 * np.abs(r["payload"]))
    verdict = agree_images(b["payload"], floor(b), a["payload"], floor(a))
    assert verdict, verdict
