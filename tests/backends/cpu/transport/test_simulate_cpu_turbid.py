"""simulate_cpu through optical turbid media: purely absorbing homogeneous
slabs, gap fractions of vegetation, mixed media, and the thermal and SIF
emission of leaves."""

import math

import numpy as np
import pytest

from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

from scenes import (LAMBERTIAN, SPHERICAL, absorbing_slab, add_mesh, box, down_camera, ground_quad, planck_nm,
                    overlapping_media, requirements, thermal_canopy, up_camera, vegetation_box)

# Constant records with the surface and medium domains (3) of a scene with media.
REQUIREMENTS = requirements(domains=3)
SIF_REQUIREMENTS = {**REQUIREMENTS, "workflow": "sif"}


@pytest.fixture(autouse=True)
def no_depth_override(monkeypatch):
    monkeypatch.delenv("ORVIK_MAX_DEPTH", raising=False)


def test_absorbing_slab_is_closed_form(trace_cpu):
    result = trace_cpu.simulate_cpu(absorbing_slab(trace_cpu), spp=4, outputs=["standard_error", "event_aov"])
    # B(10 um, 300 K) (1 - e^-1); float32 Planck and exp agree to 1e-5.
    np.testing.assert_allclose(result["payload"], 0.0062732, rtol=1e-4)
    assert planck_nm(10000.0, 300.0) * (1 - math.exp(-1)) == pytest.approx(0.0062732, rel=1e-4)
    # No random number decides anything: every pass is the same.
    assert not result["standard_error"].any()
    np.testing.assert_array_equal(result["event_aov"]["emission"], result["payload"])
    assert ":turbid:" in result["_execution"]["field_program_key"]


def test_gap_probability_of_black_leaves(trace_cpu):
    scene = vegetation_box(trace_cpu, 1.0, build=False)
    scene.set_sensor(0, 64, 64, 8.0, 8.0, up_camera(z=-1.0))
    scene.build()
    result = trace_cpu.simulate_cpu(scene, spp=16)
    # Spherical leaves (G = 1/2), density 1, height 2: optical depth 1, so the
    # sky L = 1 shows through with probability e^-1. 65536 Bernoulli samples
    # have a standard deviation of 0.0019; 0.006 is about three of them.
    assert result["payload"].mean() == pytest.approx(math.exp(-1), abs=0.006)
    assert ":turbid:" in result["_execution"]["field_program_key"]


def test_overlapping_homogeneous_and_vegetation_regions_abort(trace_cpu):
    scene = overlapping_media(trace_cpu)
    with pytest.raises(BackendFeatureUnavailableError) as info:
        trace_cpu.simulate_cpu(scene, spp=2)
    assert info.value.native_error_flags == 8
    assert "overlapping homogeneous and vegetation collisions are not validated" in str(info.value)
    assert info.value.execution["executor"] == "embree.cpu.optical_backward"


def test_thermal_emission_of_leaves_from_the_instance_state(trace_cpu):
    b300, b290 = planck_nm(10000.0, 300.0), planck_nm(10000.0, 290.0)
    image = trace_cpu.simulate_cpu(thermal_canopy(trace_cpu, 300.0, 300.0), spp=2)["payload"]
    # Every ray meets a leaf near the top (optical depth 50): B(10 um, 300 K).
    np.testing.assert_allclose(image, 0.0099240, rtol=1e-4)
    assert b300 == pytest.approx(0.0099240, rel=1e-4)
    half = trace_cpu.simulate_cpu(thermal_canopy(trace_cpu, 300.0, 300.0, emissivity=0.5), spp=2)["payload"]
    np.testing.assert_allclose(half, image / 2, rtol=1e-6)
    # Distinct temperatures: weighted by the sun's visibility at each leaf.
    mixed = trace_cpu.simulate_cpu(thermal_canopy(trace_cpu, 300.0, 290.0, sun=1.0), spp=4)["payload"]
    assert mixed.mean() > b290 * (1 + 1e-4) and mixed.mean() < b300 * (1 - 1e-4)
    assert (mixed >= b290 * (1 - 1e-5)).all() and (mixed <= b300 * (1 + 1e-5)).all()
    # The instance's sunlit fraction plays no part then: all sunlit or all
    # shaded, the image is the same mix.
    for fraction in (0.0, 1.0):
        other = trace_cpu.simulate_cpu(thermal_canopy(trace_cpu, 300.0, 290.0, sun=1.0, sunlit_fraction=fraction),
                                       spp=4)["payload"]
        np.testing.assert_array_equal(other, mixed)
    # Instance SIF spectra add to the thermal emission outside the SIF-only mode.
    with_sif = trace_cpu.simulate_cpu(thermal_canopy(trace_cpu, 300.0, 300.0, sif=0.001), spp=2)["payload"]
    np.testing.assert_allclose(with_sif, image + np.float32(0.001), rtol=1e-5)


def test_sif_of_leaves_from_instance_spectra(trace_cpu):
    scene = vegetation_box(trace_cpu, 50.0, bands=2, record=SIF_REQUIREMENTS, build=False)
    scene.set_sif_only_mode(True)
    scene.set_instance_sif_spectra(np.float32([0.002, 0.004]), 2)  # band-major, one instance
    scene.build()
    image = trace_cpu.simulate_cpu(scene, spp=2)["payload"]
    # Black leaves emit their instance spectrum and reflect nothing; no sky in SIF-only mode.
    np.testing.assert_allclose(image, np.broadcast_to(np.float32([0.002, 0.004]), (8, 8, 2)), rtol=1e-6)


def test_repeated_runs_are_identical_and_leaves_catch_sunlight(trace_cpu):
    scene = vegetation_box(trace_cpu, 0.8, reflectance=0.4, sun=1.0, ground=True,
                           record={**REQUIREMENTS, "models": 1})
    outputs = ["standard_error", "event_aov", "scattering_order"]
    first = trace_cpu.simulate_cpu(scene, spp=3, outputs=outputs, max_output_order=2)
    again = trace_cpu.simulate_cpu(scene, spp=3, outputs=outputs, max_output_order=2)
    np.testing.assert_array_equal(first["payload"], again["payload"])
    assert first["event_aov"]["medium"].any(), "sunlight on leaves is the medium component"


def test_hotspot_lights_leaves_seen_from_the_sun(trace_cpu):
    """Single scattering (max_depth 1) off a dense canopy of Lambertian
    leaves (reflectance 0.5, density 2) under a sun of 1: seen along the sun
    direction, the leaves a camera ray meets are lit through the gap its own
    path made (hotspot), so nearly all of them are sunlit; seen from above,
    far fewer."""
    s = np.array([0.6, 0.0, 0.8])
    x = np.array([0.0, 1.0, 0.0])
    y = np.cross(s, x)
    pos = np.array([5.0, 5.0, 1.0]) + 6 * s
    along_sun = np.array([[*x, 0], [*y, 0], [*s, 0], [*pos, 1]]).T.ravel()
    images = {}
    for view in ("along_sun", "from_above"):
        scene = vegetation_box(trace_cpu, 2.0, reflectance=0.5, sky=0.0, sun=1.0, build=False)
        if view == "along_sun":
            scene.set_sensor(0, 16, 16, 2.0, 2.0, along_sun)
        scene.build()
        images[view] = trace_cpu.simulate_cpu(scene, spp=16, max_depth=1)["payload"].mean()
    # Every visible leaf sunlit: rho / pi x E x 2/3, the mean |cos| of
    # spherical leaves weighted by their projected area along the sun.
    fully_lit = 0.5 / math.pi * 2 / 3
    # 4096 samples put the mean within 0.001; the conditional hotspot model
    # leaves about 8 % of these leaves shaded, 15 % is the margin.
    assert images["along_sun"] > 0.85 * fully_lit
    assert images["from_above"] < 0.5 * images["along_sun"]


def test_an_error_inside_a_worker_reaches_the_caller(trace_cpu, every_cpu):
    """A homogeneous medium whose spectral block lies past the parameter
    table: the first sun ray through it raises inside a worker thread. The
    error must come back to Python (IndexError) after the workers have
    stopped, not end the process."""
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.3, 1.0, 0.0], np.float32))  # ground, sun, sky
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, ground_quad(0.0), material_id=0)
    add_mesh(scene, box((0, 0, -1), (10, 10, 2)), material_id=1)
    scene.set_optical_turbid_media([0.0], [SPHERICAL], [1], [0.0], [-1, 0])
    scene.set_homogeneous_medium(0, 100, 300.0, 0.5, 0.2)
    scene.set_emitter(0, np.array([0.6, 0.0, 0.8]), 1)
    scene.set_sky(2)
    scene.set_sensor(0, 8, 8, 8.0, 8.0, down_camera())
    scene.set_field_program_requirements(**REQUIREMENTS)
    scene.build()
    with pytest.raises(IndexError, match="invalid vector subscript"):
        trace_cpu.simulate_cpu(scene, spp=2)
    # The module keeps working after the error.
    assert trace_cpu.simulate_four_component_cpu(scene, num_samples=1)["labels"].shape == (8, 8)
