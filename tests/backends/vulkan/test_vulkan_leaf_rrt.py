"""VulkanSceneManager.run_turbid_leaf_rrt_gpu: what the faces of leaf samples
absorb against closed forms (an isolated sample, Beer-Lambert in vegetation
boxes), the agreement with run_turbid_leaf_rrt_cpu, the empty call, the
execution record and the refusals, among them index values that would make
the program read outside its tables."""

import numpy as np
import pytest

from agreement import agree_tallies
from backend_modules import vulkan_program_digest
from leaf_transfer_requests import between_nested_boxes, crowns_arguments, crowns_scene, leaf_args
from scenes import NO_NORMALS as NN
from scenes import add_mesh, box, nested_boxes, new_scene, requirements

PI = 3.1415927
MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."
SUN_30 = dict(sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)
ISOLATED = dict(positions=[[0, 0, 5]], normals=[[0, 0, 1]], medium_ids=[-1], instance_ids=[-1], n_bands=2,
                sun=[500, 0], sky=[10, 20])
REFUSED = "Vulkan turbid leaf RRT {}"


def far_triangle_scene(module, context=None, wavelengths=2):
    """The only triangle lies 10 km from the samples at the origin; no media."""
    scene = new_scene(module, context)
    v = np.array([[1e4, 0, 0], [1e4 + 1, 0, 0], [1e4, 1, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NN, np.array([[0, 1, 2]], np.int32), material_id=0), 0, 0, 0, 1)
    scene.add_material(0, 0)
    scene.upload_spectral_params(np.zeros(wavelengths, np.float32))
    scene.set_thermal_mode(False, [500.0 + 10.0 * b for b in range(wavelengths)])
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
    return scene


@pytest.fixture(scope="module")
def far_triangle(trace_vk, context):
    return far_triangle_scene(trace_vk, context)


def vegetation_box_scene(module, context, lad, top=2.0):
    """A spherical-leaf box of density lad over [-5, 5]^2 x [0, top] whose
    leaves are diffuse transmitters (R 0.4, T 0.5)."""
    scene = new_scene(module, context)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.4, 0.4, 0.5], np.float32))
    scene.add_material(0, 0)
    scene.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
    instance = add_mesh(scene, box((-5, -5, 0), (5, 5, top)), material_id=1, at=(0, 0, 0, 1))
    scene.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_thermal_mode(False, [550.0])
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
    return scene, instance


def in_box(instance, depths, top=2.0, **extra):
    n = len(depths)
    return leaf_args([[0, 0, top - d] for d in depths], [[0, 0, 1]] * n, [0] * n, [instance] * n, 1, [1000.0],
                     [0.0], n_media=1, active=(list(range(n + 1)), [0] * n, [instance] * n), **extra)


def test_isolated_sample(trace_vk, far_triangle, vulkan_device):
    result = far_triangle.run_turbid_leaf_rrt_gpu(**leaf_args(**ISOLATED, rays_per_sample=64, **SUN_30))
    assert list(result) == ["payload", "_execution"]
    top, bottom, direct_top, direct_bottom, sunlit = result["payload"]
    assert all(a.dtype == np.float32 for a in result["payload"])
    # Outside media the leaf absorbs everything: pi L per band on the upper
    # face from the rays escaping to the sky, plus E cos 30; no shortwave sky
    # shines below the horizon, where the lower face's rays leave.
    np.testing.assert_allclose(top, [[464.429], [62.832]], rtol=1e-5)
    np.testing.assert_array_equal(bottom, [[0.0], [0.0]])
    np.testing.assert_allclose(direct_top, [[433.013], [0.0]], rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(direct_bottom, [[0.0], [0.0]])
    np.testing.assert_allclose(sunlit, [1.0], atol=1e-4)
    e = result["_execution"]
    assert (e["backend"], e["workflow"], e["executor"], e["native"]) == (
        "vulkan", "radiation_field_process", "vulkan.ray_query.turbid_leaf_rrt", True)
    assert e["field_program_source_sha256"] == vulkan_program_digest("turbid_leaf_rrt.spv")
    assert e["field_program_key"].startswith("vulkan:energy_balance:turbid:constant:128:")
    # Both times are -1: the record carries neither.
    assert "pipeline_create_jit_seconds" not in e and "dispatch_seconds" not in e


def test_the_counting_program_counts_every_query_and_changes_no_result(far_triangle, vulkan_device):
    args = leaf_args(**ISOLATED, rays_per_sample=64, **SUN_30)
    plain = far_triangle.run_turbid_leaf_rrt_gpu(**args)["payload"]
    far_triangle._count_ray_queries(True)
    try:
        result = far_triangle.run_turbid_leaf_rrt_gpu(**args)["payload"]
        queries = far_triangle._counted_ray_queries()
    finally:
        far_triangle._count_ray_queries(False)
    # An upper and a lower ray per band and ray, each escaping at its first
    # query, and one sun query (ray 0 of the one sunlit band).
    assert queries == 2 * 64 * 2 + 1
    for a, b in zip(plain, result):
        np.testing.assert_array_equal(a, b)
    far_triangle.run_turbid_leaf_rrt_gpu(**args)
    assert far_triangle._counted_ray_queries() == 0


@pytest.mark.parametrize("extra, top, bottom", [
    # max_depth 1 with a far-away scene: every ray escapes at once.
    (dict(max_depth=1), [[464.429], [62.832]], [[0.0], [0.0]]),
    # A sun below the leaf lights its lower face.
    (dict(sun_dir_x=0.0, sun_dir_z=-1.0), [[31.416], [62.832]], [[500.0], [0.0]]),
    # The sun direction's length does not matter.
    (dict(sun_dir_x=0.0, sun_dir_z=-7.0), [[31.416], [62.832]], [[500.0], [0.0]]),
    # A thermal sky stands for the surroundings in every direction: pi L on each face.
    (dict(thermal_mode=True, instance_lw_radiance=np.zeros(1, np.float32),
          instance_emissivity=np.ones(1, np.float32)), [[464.429], [62.832]], [[31.416], [62.832]]),
])
def test_isolated_variants(far_triangle, vulkan_device, extra, top, bottom):
    p = far_triangle.run_turbid_leaf_rrt_gpu(**leaf_args(**ISOLATED, rays_per_sample=8, **{**SUN_30, **extra}))
    np.testing.assert_allclose(p["payload"][0], top, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(p["payload"][1], bottom, rtol=1e-5, atol=1e-6)


def test_beer_lambert_in_vegetation_boxes(trace_vk, context, vulkan_device):
    scene, box_instance = vegetation_box_scene(trace_vk, context, 2.0)
    _, _, direct_top, _, sunlit = scene.run_turbid_leaf_rrt_gpu(**in_box(box_instance, [0.5], rays_per_sample=8))[
        "payload"]
    # 0.5 m of leaves of LAD 2 and G(0) of the spherical table (0.4998).
    assert sunlit[0] == pytest.approx(0.6066, abs=1e-3)
    # Nothing opaque blocks the sun: the direct part is E x absorptance 0.1.
    assert direct_top[0, 0] == pytest.approx(100.0, rel=1e-5)
    scene, box_instance = vegetation_box_scene(trace_vk, context, 1.0)
    depths = [0.5, 1.0, 1.5]
    sunlit = scene.run_turbid_leaf_rrt_gpu(**in_box(box_instance, depths, rays_per_sample=4))["payload"][4]
    np.testing.assert_allclose(sunlit, np.exp(-0.4998 * np.array(depths)), rtol=1e-3)


def check_crowns_agreement(trace_vk, trace_cpu, context, n, rays, thermal):
    scene, crowns, instances = crowns_scene(trace_vk, context)
    cpu_scene, _, _ = crowns_scene(trace_cpu)
    args, sun_max, sky_max, emission_max = crowns_arguments(crowns, instances, n, rays, thermal)
    vulkan = scene.run_turbid_leaf_rrt_gpu(**args)["payload"]
    cpu = trace_cpu.run_turbid_leaf_rrt_cpu(cpu_scene, **args)["payload"]
    # One ray adds at most pi / rays x (the sky, or at each of max_depth
    # events an emission and the sun reflected); the sun of ray 0 adds at
    # most the largest irradiance.
    ray_weight = PI / rays * (sky_max + 6 * (emission_max + sun_max / PI))
    for name, v, c, w in zip(("top", "bottom", "direct_top", "direct_bottom", "sunlit_probability"), vulkan, cpu,
                             (ray_weight + sun_max, ray_weight + sun_max, sun_max, sun_max, 1.0)):
        assert v.shape == c.shape
        verdict = agree_tallies(v, c, w)
        assert verdict, f"{name}: {verdict.detail}"
    assert np.count_nonzero(vulkan[4]) > n // 4  # the comparison sees sunlit samples


# Thermal mode (instance radiances and emissivities) and shortwave (leaf and
# ground closures at every event).
@pytest.mark.parametrize("thermal", [True, False])
def test_crowns_agree_with_the_cpu(trace_vk, trace_cpu, context, vulkan_device, thermal):
    check_crowns_agreement(trace_vk, trace_cpu, context, 500, 4, thermal)


@pytest.mark.slow
@pytest.mark.parametrize("thermal", [True, False])
def test_crowns_agree_with_the_cpu_many_rays(trace_vk, trace_cpu, context, vulkan_device, thermal):
    # The largest irradiance dominates each tally's weight: 16 rays a sample
    # bound its totals almost as tightly as 32.
    check_crowns_agreement(trace_vk, trace_cpu, context, 2000, 16, thermal)


def test_no_samples(trace_vk, context, far_triangle, vulkan_device):
    args = leaf_args(NN, NN, [], [], 2, [1, 1], [1, 1])
    p = far_triangle.run_turbid_leaf_rrt_gpu(**args)["payload"]
    assert [a.shape for a in p] == [(2, 0)] * 4 + [(0,)]
    # The Field program is still checked after the (empty) run.
    scene = new_scene(trace_vk, context)
    scene.add_instance(scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32), NN,
                                      np.array([[0, 1, 2]], np.int32), material_id=0), 0, 0, 0, 1)
    scene.add_material(0, 0)
    scene.build()
    with pytest.raises(RuntimeError) as info:
        scene.run_turbid_leaf_rrt_gpu(**args)
    assert str(info.value) == MISMATCH.format("native scene has no compiler Field requirements")


def test_band_limits(trace_vk, context, vulkan_device):
    scene = far_triangle_scene(trace_vk, context, wavelengths=128)
    one = dict(positions=[[0, 0, 5]], normals=[[0, 0, 1]], medium_ids=[-1], instance_ids=[-1])
    p = scene.run_turbid_leaf_rrt_gpu(**leaf_args(**one, n_bands=128, sun=[0.0] * 128, sky=[1.0] * 128,
                                                  rays_per_sample=1))["payload"]
    np.testing.assert_allclose(p[0][:, 0], PI, rtol=1e-5)
    with pytest.raises(ValueError, match="^Vulkan turbid leaf RRT supports 1 to 128 bands$"):
        scene.run_turbid_leaf_rrt_gpu(**leaf_args(**one, n_bands=129, sun=[0.0] * 129, sky=[1.0] * 129))


def test_unbuilt_scene(trace_vk, context, vulkan_device):
    scene = new_scene(trace_vk, context)
    scene.add_material(0, 0)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before turbid leaf reverse transport$"):
        scene.run_turbid_leaf_rrt_gpu(**leaf_args(**ISOLATED))


@pytest.mark.parametrize("changes, error, message", [
    (dict(sun_dir_z=0.0), ValueError, REFUSED.format("sun direction must be non-zero")),
    (dict(sun_dir_z=float("nan")), ValueError, REFUSED.format("sun direction must be non-zero")),
    (dict(instance_lw_radiance=np.zeros(2, np.float32)), ValueError,
     REFUSED.format("instance_lw_radiance must have [num_instances]")),
    (dict(instance_emissivity=np.zeros(3, np.float32)), ValueError,
     REFUSED.format("instance_emissivity must have [num_instances]")),
    (dict(rays_per_sample=0), ValueError, REFUSED.format("rays_per_sample must be positive")),
    (dict(max_depth=-1), ValueError, REFUSED.format("max_depth must not be negative")),
    # The program numbers its rays with 31 bits.
    (dict(rays_per_sample=2**31 - 1), ValueError, REFUSED.format("ray count exceeds native device indexing")),
    (dict(sun_irradiance=np.zeros(1, np.float32)), ValueError, REFUSED.format("sun/sky arrays must match n_bands")),
    (dict(active_instance_ids=np.zeros(1, np.int32)), ValueError,
     REFUSED.format("active medium/instance id arrays must match")),
    (dict(medium_reflectance=np.zeros(3, np.float32)), ValueError,
     REFUSED.format("medium optics must be [n_media * n_bands]")),
    (dict(positions=np.zeros(3, np.float32)), RuntimeError, "positions must have shape [n_leaf_samples, 3]"),
    (dict(normals=np.zeros((2, 3), np.float32)), RuntimeError,
     "normals must have the same [n_leaf_samples, 3] shape"),
    (dict(medium_ids=np.zeros(2, np.int32)), RuntimeError, "medium_ids must have shape [n_leaf_samples]"),
    (dict(instance_ids=np.zeros(2, np.int32)), RuntimeError, "instance_ids must have shape [n_leaf_samples]"),
    (dict(active_medium_offsets=np.zeros(1, np.int32)), RuntimeError,
     "active_medium_offsets must have shape [n_leaf_samples + 1]"),
    (dict(n_bands=0), RuntimeError, "n_bands must be positive"),
    (dict(sky_directional_table=np.zeros((2, 32, 16), np.float32)), RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
])
def test_refusals(far_triangle, vulkan_device, changes, error, message):
    args = leaf_args(**ISOLATED)
    args.update(changes)
    with pytest.raises(error) as info:
        far_triangle.run_turbid_leaf_rrt_gpu(**args)
    assert str(info.value) == message


def test_wavelengths_are_checked_after_the_arrays(trace_vk, context, vulkan_device):
    scene = far_triangle_scene(trace_vk, context, wavelengths=1)
    args = leaf_args(**ISOLATED)
    with pytest.raises(ValueError, match=r"instance_lw_radiance must have \[num_instances\]$"):
        scene.run_turbid_leaf_rrt_gpu(**{**args, "instance_lw_radiance": np.zeros(2, np.float32)})
    with pytest.raises(ValueError, match="^Vulkan turbid leaf RRT requires one wavelength per band$"):
        scene.run_turbid_leaf_rrt_gpu(**args)


def test_sun_irradiance_has_no_default(far_triangle, vulkan_device):
    args = leaf_args(**ISOLATED)
    positional = [args.pop(k) for k in ("positions", "normals", "medium_ids", "instance_ids", "active_medium_offsets",
                                        "active_medium_ids", "active_instance_ids", "n_bands")]
    args.pop("sun_irradiance")
    with pytest.raises(TypeError):
        far_triangle.run_turbid_leaf_rrt_gpu(*positional, **args)


# Index values the program would follow outside its arrays and tables are
# refused before anything is uploaded. Samples 0 and 1 sit in the LAD-1 box
# (instance 0, medium 0); the scene has one medium and one instance.
@pytest.mark.parametrize("changes, message", [
    (dict(active_medium_offsets=[0, 2, 1]), "active_medium_offsets must not decrease and must lie within [0, n_active]"),
    (dict(active_medium_offsets=[0, 1, 3]), "active_medium_offsets must not decrease and must lie within [0, n_active]"),
    (dict(active_medium_offsets=[-1, 1, 2]), "active_medium_offsets must not decrease and must lie within [0, n_active]"),
    (dict(medium_ids=[0, 1]), "medium_ids must be -1 or an optical turbid medium of the scene"),
    (dict(medium_ids=[-2, 0]), "medium_ids must be -1 or an optical turbid medium of the scene"),
    (dict(instance_ids=[0, 1]), "instance_ids must be -1 or an instance of the scene"),
    (dict(active_medium_ids=[0, 5]), "active_medium_ids must name optical turbid media of the scene"),
    (dict(active_medium_ids=[-1, 0]), "active_medium_ids must name optical turbid media of the scene"),
    (dict(active_instance_ids=[0, 9]), "active_instance_ids must name instances of the scene"),
    # Optics rows other than the scene's media would size the program's
    # media table wrongly.
    (dict(medium_rows=2), "medium optics must be [n_media * n_bands]"),
])
def test_index_values_are_checked(trace_vk, context, vulkan_device, changes, message):
    scene, box_instance = vegetation_box_scene(trace_vk, context, 1.0)
    args = in_box(box_instance, [0.5, 1.0], rays_per_sample=1)
    rows = changes.pop("medium_rows", 1)
    for key in ("medium_reflectance", "medium_back_reflectance", "medium_transmittance"):
        args[key] = np.zeros((rows, 1), np.float32)
    for key, value in changes.items():
        args[key] = np.array(value, np.int32)
    with pytest.raises(ValueError) as info:
        scene.run_turbid_leaf_rrt_gpu(**args)
    assert str(info.value) == REFUSED.format(message)


def closed_box(trace_vk, context):
    """A built box of 12 triangles, one instance, around the origin."""
    scene = new_scene(trace_vk, context)
    scene.add_material(0, 0)
    add_mesh(scene, box((-1, -1, -1), (1, 1, 1)), material_id=0, at=(0, 0, 0, 1))
    scene.set_thermal_mode(False, [10000.0])
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
    return scene


def test_thermal_mode_inside_a_black_enclosure(trace_vk, context, vulkan_device):
    """Every ray meets the box, takes its instance's radiance and is absorbed
    there (emissivity 1); an empty emissivity array is legal and means 0.98."""
    scene = closed_box(trace_vk, context)
    args = leaf_args([[0, 0, 0]], [[0, 0, 1]], [-1], [-1], 1, [0.0], [0.0], thermal_mode=True,
                     instance_lw_radiance=np.array([100.0], np.float32), instance_emissivity=np.array([1.0], np.float32),
                     rays_per_sample=16)
    top, bottom, direct_top, _, sunlit = scene.run_turbid_leaf_rrt_gpu(**args)["payload"]
    np.testing.assert_allclose(top, [[PI * 100.0]], rtol=1e-5)
    np.testing.assert_allclose(bottom, [[PI * 100.0]], rtol=1e-5)
    assert direct_top[0, 0] == 0.0 and sunlit[0] == 0.0
    # Without an emissivity array the box takes 0.98: 2 % of the rays are
    # reflected and meet the box (100) once more before max_depth 2 ends
    # them, L = 102. Reading instance 0's emissivity as 0 would give 200.
    args.update(instance_emissivity=np.zeros(0, np.float32), max_depth=2, rays_per_sample=256)
    top = scene.run_turbid_leaf_rrt_gpu(**args)["payload"][0]
    assert abs(top[0, 0] / PI - 102.0) < 4.0


@pytest.mark.parametrize("emissivity", [1.0, 0.5])
def test_a_grey_enclosure_radiates_as_a_black_body(trace_vk, context, vulkan_device, emissivity):
    """A closed box whose instance has no radiance emits by its primitives,
    at 300 K with emissivity e, and reflects the 1 - e it does not emit, so
    that it looks black inside: B (1 - (1 - e)^max_depth) after max_depth
    surfaces. The instance's emissivity (1) is not the surface's; reflecting
    by it would give e B."""
    scene = closed_box(trace_vk, context)
    scene.set_primitive_temperatures(np.full(12, 300.0, np.float32))
    scene.set_primitive_emissivities(np.full(12, emissivity, np.float32))
    args = leaf_args([[0, 0, 0]], [[0, 0, 1]], [-1], [-1], 1, [0.0], [0.0], thermal_mode=True,
                     instance_lw_radiance=np.zeros(1, np.float32), instance_emissivity=np.ones(1, np.float32),
                     rays_per_sample=1024, max_depth=8)
    top, bottom = scene.run_turbid_leaf_rrt_gpu(**args)["payload"][:2]
    black = 5.6703744e-8 * 300.0**4
    np.testing.assert_allclose([top[0, 0], bottom[0, 0]], black * (1 - (1 - emissivity) ** 8), rtol=0.05)


@pytest.mark.parametrize("suffix", ["cpu", "vk"])
def test_a_scene_without_spectral_parameters_is_refused_on_both_modules(trace_vk, trace_cpu, context, vulkan_device,
                                                                       suffix):
    """Its surfaces would read their optics past an empty table: NaN."""
    module = trace_cpu if suffix == "cpu" else trace_vk
    scene = far_triangle_scene(module, context if suffix == "vk" else None)
    scene.upload_spectral_params(np.zeros(0, np.float32))
    scene.build()
    args = leaf_args(**ISOLATED, rays_per_sample=4, **SUN_30)
    prefix = "turbid leaf RRT " if suffix == "cpu" else REFUSED.format("")
    with pytest.raises(ValueError, match=f"^{prefix}needs the scene's spectral parameters: "):
        module.run_turbid_leaf_rrt_cpu(scene, **args) if suffix == "cpu" else scene.run_turbid_leaf_rrt_gpu(**args)



def below_nested_boxes(count):
    """A sample facing up below all the boxes whose rays end at their first
    boundary (max_depth 1): only its sun walk enters them all."""
    return leaf_args([[5.0, 5.0, 0.25]], [[0, 0, 1]], [-1], [-1], 1, [1000.0], [20.0], n_media=1, rays_per_sample=4,
                     max_depth=1)


# (request, homogeneous boxes): the rays of a sample inside count - 1 boxes
# enter the innermost; the sun walk's region query fails in homogeneous
# boxes, its region stack overflows in vegetation.
PAST_THE_CAPACITY = {
    "rays": (between_nested_boxes, True),
    "sun walk, homogeneous": (below_nested_boxes, True),
    "sun walk, vegetation": (below_nested_boxes, False),
}


@pytest.mark.parametrize("walk", PAST_THE_CAPACITY)
def test_a_walk_past_the_region_capacity_raises_the_cpu_error(trace_vk, trace_cpu, context, vulkan_device, walk):
    """A walk into a ninth nested box: both modules raise the same error
    instead of returning what the other rays gathered; with eight boxes the
    walks run and agree."""
    from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

    def run(module, count):
        request, homogeneous = PAST_THE_CAPACITY[walk]
        args = request(count)
        scene = nested_boxes(module, count, context if module is trace_vk else None, workflow="energy_balance",
                             homogeneous=homogeneous)
        if module is trace_cpu:
            return trace_cpu.run_turbid_leaf_rrt_cpu(scene, **args)
        scene.set_thermal_mode(False, [550.0])  # the program reads one wavelength per band
        return scene.run_turbid_leaf_rrt_gpu(**args)

    failures = []
    for module in (trace_cpu, trace_vk):
        with pytest.raises(BackendFeatureUnavailableError) as info:
            run(module, 9)
        failures.append((info.value.native_error_flags, str(info.value)))
    assert failures[1] == failures[0] == (2, "native transport aborted; active region capacity (8 regions) exceeded")
    assert info.value.execution["executor"] == "vulkan.ray_query.turbid_leaf_rrt"
    for mine, theirs in zip(run(trace_vk, 8)["payload"], run(trace_cpu, 8)["payload"]):
        np.testing.assert_allclose(mine, theirs, rtol=1e-3)
