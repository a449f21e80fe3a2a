"""run_turbid_leaf_rrt_cpu: absorbed irradiance and sunlit probability of
leaf samples, against closed forms (an isolated sample, Beer-Lambert in a
vegetation box, a translucent plate), its payload and its argument checks."""

import math

import numpy as np
import pytest

from scenes import NO_NORMALS as NN
from leaf_transfer_requests import leaf_args
from scenes import add_mesh, box, quad, requirements

PI = 3.1415927
MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."


def require_fields(scene, domains):
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=domains))


def add_quad(scene, z, half, material_id):
    return add_mesh(scene, quad(-half, -half, half, half, z), material_id=material_id, at=(0, 0, 0, 1))


def add_box(scene, lo, hi, material_id):
    """A closed box with outward faces; returns its instance."""
    return add_mesh(scene, box(lo, hi), material_id=material_id, at=(0, 0, 0, 1))


@pytest.fixture
def far_triangle(trace_cpu):
    """A scene whose only triangle lies 10 km away from the samples at the origin."""
    scene = trace_cpu.EmbreeSceneManager()
    v = np.array([[1e4, 0, 0], [1e4 + 1, 0, 0], [1e4, 1, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NN, np.array([[0, 1, 2]], np.int32), material_id=0), 0, 0, 0, 1)
    scene.add_material(0, 0)
    scene.upload_spectral_params(np.zeros(2, np.float32))
    scene.build()
    require_fields(scene, domains=1)
    return scene


ISOLATED = dict(positions=[[0, 0, 5]], normals=[[0, 0, 1]], medium_ids=[-1], instance_ids=[-1], n_bands=2,
                sun=[500, 0], sky=[10, 20])
SUN_30 = dict(sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)


def test_isolated_sample(trace_cpu, far_triangle):
    result = trace_cpu.run_turbid_leaf_rrt_cpu(far_triangle, **leaf_args(**ISOLATED, rays_per_sample=64, **SUN_30))
    top, bottom, direct_top, direct_bottom, sunlit = result["payload"]
    # A leaf outside media absorbs everything: pi L per band on the upper
    # face from the rays escaping to the sky, plus E cos 30; the lower face's
    # rays leave below the horizon, where no shortwave sky shines (exact up
    # to float sums).
    np.testing.assert_allclose(top, [[464.429], [62.832]], rtol=1e-5)
    np.testing.assert_array_equal(bottom, [[0.0], [0.0]])
    np.testing.assert_allclose(direct_top, [[433.013], [0.0]], rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(direct_bottom, [[0.0], [0.0]])
    np.testing.assert_array_equal(sunlit, [1.0])
    e = result["_execution"]
    assert (e["backend"], e["workflow"], e["executor"], e["native"]) == (
        "embree", "radiation_field_process", "embree.cpu.turbid_leaf_rrt", True)
    assert e["field_program_key"] == "embree:energy_balance:turbid:constant:2500:v1"
    assert "dispatch_seconds" not in e and "pipeline_create_jit_seconds" not in e


@pytest.mark.parametrize("extra, top, bottom", [
    # max_depth 0 traces no ray: only the sun remains.
    (dict(max_depth=0), [[433.013], [0.0]], [[0.0], [0.0]]),
    # A sun below the leaf lights its lower face.
    (dict(sun_dir_x=0.0, sun_dir_z=-1.0), [[31.416], [62.832]], [[500.0], [0.0]]),
    # A thermal sky stands for the surroundings in every direction: pi L on each face.
    (dict(thermal_mode=True, instance_lw_radiance=np.zeros(1, np.float32),
          instance_emissivity=np.ones(1, np.float32)), [[464.429], [62.832]], [[31.416], [62.832]]),
])
def test_isolated_variants(trace_cpu, far_triangle, extra, top, bottom):
    args = leaf_args(**ISOLATED, **{**SUN_30, **extra})
    p = trace_cpu.run_turbid_leaf_rrt_cpu(far_triangle, **args)["payload"]
    np.testing.assert_allclose(p[0], top, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(p[1], bottom, rtol=1e-5, atol=1e-6)


def test_no_samples(trace_cpu, far_triangle):
    p = trace_cpu.run_turbid_leaf_rrt_cpu(far_triangle, **leaf_args(NN, NN, [], [], 2, [1, 1], [1, 1]))["payload"]
    assert [a.shape for a in p] == [(2, 0)] * 4 + [(0,)]


@pytest.fixture
def vegetation_box(trace_cpu):
    """A spherical-leaf box of LAD 2 over [-5, 5]^2 x [0, 2]; its leaves are
    diffuse transmitters of reflectance 0.4 and transmittance 0.5 (absorptance 0.1)."""
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.4, 0.4, 0.5], np.float32))
    scene.add_material(0, 0)
    scene.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
    box = add_box(scene, (-5, -5, 0), (5, 5, 2), material_id=1)
    scene.set_optical_turbid_media(np.array([2.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.build()
    require_fields(scene, domains=3)
    return scene, box


def box_sample_args(box, **extra):
    return leaf_args([[0, 0, 1.5]], [[0, 0, 1]], [0], [box], 1, [1000.0], [0.0], n_media=1,
                     active=([0, 1], [0], [box]), **extra)


def test_beer_lambert_in_a_vegetation_box(trace_cpu, vegetation_box):
    scene, box = vegetation_box
    result = trace_cpu.run_turbid_leaf_rrt_cpu(scene, **box_sample_args(box, rays_per_sample=8))
    _, _, direct_top, _, sunlit = result["payload"]
    # 0.5 m of leaves of LAD 2 and G(0) of the spherical table (0.4998)
    # between the sample and a zenith sun: exp(-0.5 x 2 x 0.4998).
    assert sunlit[0] == pytest.approx(0.60665, abs=1e-4)
    # Nothing opaque blocks the sun: the direct part is E x absorptance 0.1.
    assert direct_top[0, 0] == pytest.approx(100.0, rel=1e-5)
    again = trace_cpu.run_turbid_leaf_rrt_cpu(scene, **box_sample_args(box, rays_per_sample=8))
    for a, b in zip(result["payload"], again["payload"]):
        np.testing.assert_array_equal(a, b)


def test_translucent_plate_blocks_the_direct_sun(trace_cpu):
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.0, 0.0, 0.5], np.float32))
    scene.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
    add_quad(scene, 10.0, 1000.0, material_id=0)
    scene.build()
    require_fields(scene, domains=1)
    args = leaf_args([[0, 0, 5]], [[0, 0, 1]], [-1], [-1], 1, [1000.0], [0.0])
    top, _, direct_top, _, sunlit = trace_cpu.run_turbid_leaf_rrt_cpu(scene, **args)["payload"]
    assert direct_top[0, 0] == 0.0 and sunlit[0] == 0.0
    # The sun through the plate (T = 0.5) reaches the leaf directly (500) and,
    # scattered by the plate, from every upward ray's first event (another
    # 0.5 E); rays that miss the 2 km plate are below 1e-3 of the total.
    assert top[0, 0] == pytest.approx(1000.0, rel=1e-3)


def test_gate_runs_after_the_transport(trace_cpu):
    scene = trace_cpu.EmbreeSceneManager()
    add_quad(scene, 0.0, 1.0, material_id=0)
    scene.add_material(0, 0)
    scene.upload_spectral_params(np.zeros(2, np.float32))
    args = leaf_args(**ISOLATED)
    # Unbuilt and without requirements: the transport refuses first.
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        trace_cpu.run_turbid_leaf_rrt_cpu(scene, **args)
    scene.build()
    with pytest.raises(RuntimeError) as info:
        trace_cpu.run_turbid_leaf_rrt_cpu(scene, **args)
    assert str(info.value) == MISMATCH.format("native scene has no compiler Field requirements")


@pytest.mark.parametrize("changes, message", [
    (dict(positions=np.zeros(3, np.float32)), "positions must have shape [n_leaf_samples, 3]"),
    (dict(normals=np.zeros((2, 3), np.float32)), "normals must have the same [n_leaf_samples, 3] shape"),
    (dict(active_medium_offsets=np.zeros(1, np.int32)), "active_medium_offsets must have shape [n_leaf_samples + 1]"),
    (dict(active_instance_ids=np.zeros(1, np.int32)), "active medium and instance arrays must be matching 1D arrays"),
    (dict(n_bands=0), "n_bands must be positive"),
    (dict(sun_irradiance=np.zeros(0, np.float32)), "sun_irradiance must have shape [n_bands]"),
    (dict(sky_directional_table=np.zeros((2, 32, 16), np.float32)),
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    (dict(medium_reflectance=np.zeros(2, np.float32)), "medium_reflectance must have shape [n_media, n_bands]"),
    (dict(medium_transmittance=np.zeros((1, 2), np.float32)), "medium_transmittance must match medium_reflectance"),
    (dict(medium_reflectance=np.zeros((1, 2), np.float32), medium_back_reflectance=np.zeros((1, 2), np.float32),
          medium_transmittance=np.zeros((1, 2), np.float32)), "medium optics row count must match scene media"),
    (dict(thermal_mode=True), "thermal instance arrays must match num_instances"),
    (dict(medium_ids=np.array([0], np.int32)), "medium_ids must be -1 or an optical turbid medium of the scene"),
    (dict(active_medium_offsets=np.array([0, 1], np.int32)),
     "active_medium_offsets must not decrease and must lie within [0, n_active]"),
])
def test_argument_checks(trace_cpu, far_triangle, changes, message):
    args = leaf_args(**ISOLATED)
    args.update(changes)
    with pytest.raises(RuntimeError) as info:
        trace_cpu.run_turbid_leaf_rrt_cpu(far_triangle, **args)
    assert str(info.value) == message


@pytest.mark.parametrize("changes, message", [
    (dict(rays_per_sample=0), "rays_per_sample must be positive"),
    (dict(max_depth=-1), "max_depth must not be negative"),
    # A leaf without a normal has no upper face: its irradiance came back NaN.
    (dict(normals=np.zeros((1, 3), np.float32)), "normals contains a zero direction"),
])
def test_counts_and_normals_without_meaning_are_refused(trace_cpu, far_triangle, changes, message):
    args = leaf_args(**ISOLATED)
    args.update(changes)
    with pytest.raises(ValueError, match=f"^{message}$"):
        trace_cpu.run_turbid_leaf_rrt_cpu(far_triangle, **args)


def test_thermal_arrays_are_ignored_outside_thermal_mode(trace_cpu, far_triangle):
    args = leaf_args(**ISOLATED, instance_lw_radiance=np.zeros((3, 3), np.float32))
    p = trace_cpu.run_turbid_leaf_rrt_cpu(far_triangle, **args)["payload"]
    assert math.isfinite(float(p[0][0, 0]))


def test_thermal_mode_inside_a_black_enclosure(trace_cpu):
    """A leaf outside media inside a closed box whose instance emits 100 with
    emissivity 1: every ray meets the box, takes its radiance and is
    absorbed there, so each face receives pi x 100."""
    scene = trace_cpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    add_box(scene, (-1, -1, -1), (1, 1, 1), material_id=0)
    scene.build()
    require_fields(scene, domains=1)
    args = leaf_args([[0, 0, 0]], [[0, 0, 1]], [-1], [-1], 1, [0.0], [0.0], thermal_mode=True,
                     instance_lw_radiance=np.array([100.0], np.float32),
                     instance_emissivity=np.array([1.0], np.float32))
    top, bottom, direct_top, _, sunlit = trace_cpu.run_turbid_leaf_rrt_cpu(scene, **args)["payload"]
    np.testing.assert_allclose(top, [[PI * 100.0]], rtol=1e-5)
    np.testing.assert_allclose(bottom, [[PI * 100.0]], rtol=1e-5)
    assert direct_top[0, 0] == 0.0 and sunlit[0] == 0.0


@pytest.mark.parametrize("emissivity", [1.0, 0.5])
def test_a_grey_enclosure_radiates_as_a_black_body(trace_cpu, emissivity):
    """A closed box whose instance has no radiance emits by its primitives,
    at 300 K with emissivity e, and reflects the 1 - e it does not emit, so
    that it looks black inside: B (1 - (1 - e)^max_depth) after max_depth
    surfaces. The instance's emissivity (1) is not the surface's; reflecting
    by it would give e B."""
    scene = trace_cpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    add_box(scene, (-1, -1, -1), (1, 1, 1), material_id=0)
    scene.build()
    require_fields(scene, domains=1)
    scene.set_primitive_temperatures(np.full(12, 300.0, np.float32))
    scene.set_primitive_emissivities(np.full(12, emissivity, np.float32))
    args = leaf_args([[0, 0, 0]], [[0, 0, 1]], [-1], [-1], 1, [0.0], [0.0], thermal_mode=True,
                     instance_lw_radiance=np.zeros(1, np.float32), instance_emissivity=np.ones(1, np.float32),
                     rays_per_sample=1024, max_depth=8)
    top, bottom = trace_cpu.run_turbid_leaf_rrt_cpu(scene, **args)["payload"][:2]
    black = 5.6703744e-8 * 300.0**4
    np.testing.assert_allclose([top[0, 0], bottom[0, 0]], black * (1 - (1 - emissivity) ** 8), rtol=0.05)


def test_a_ray_past_the_region_capacity_raises(trace_cpu):
    """A sample inside eight nested homogeneous boxes whose rays enter a
    ninth: the transfer raises instead of returning what the rays that
    ended there gathered."""
    from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError
    from leaf_transfer_requests import between_nested_boxes
    from scenes import nested_boxes

    def run(count):
        return trace_cpu.run_turbid_leaf_rrt_cpu(nested_boxes(trace_cpu, count, workflow="energy_balance"),
                                                 **between_nested_boxes(count))

    with pytest.raises(BackendFeatureUnavailableError) as info:
        run(9)
    assert info.value.native_error_flags == 2
    assert str(info.value) == "native transport aborted; active region capacity (8 regions) exceeded"
    assert run(8)["payload"][0].any()
