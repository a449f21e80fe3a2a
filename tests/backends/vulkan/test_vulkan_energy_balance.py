"""VulkanSceneManager.run_energy_balance_gpu and run_energy_balance_multiband_gpu:
the radiation received (single band) or absorbed (multiband) by the faces of
every primitive against closed forms, the chunking of many bands, the
argument refusals, and the agreement with the CPU transport."""

import math

import numpy as np
import pytest

from scenes import NO_NORMALS as NN
from scenes import SIGMA, add_mesh, box, new_scene, requirements

PI = 3.1415927
SUN_30 = dict(sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)  # 30 degrees from zenith


def triangle_scene(module, context=None, *, wavelengths=(550.0, 650.0), lambertian=None, fields=True):
    """T1: one isolated triangle with normal +z; a registered Lambertian of
    the given band reflectances, else a plain material."""
    scene = new_scene(module, context) if context is not None else new_scene(module)
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NN, np.array([[0, 1, 2]], np.int32), material_id=0), 0, 0, 0, 1)
    if lambertian is not None:
        scene.set_num_bands(len(lambertian))
        scene.upload_spectral_params(np.array(lambertian, np.float32))
        scene.add_material(14, 0, [], 0, "surface.lambertian")
    else:
        scene.add_material(0, 0)
    if wavelengths:
        scene.set_thermal_mode(False, list(wavelengths))
    scene.build()
    if fields:
        scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
    return scene


@pytest.fixture(scope="module")
def t1(trace_vk, context):
    return triangle_scene(trace_vk, context)


def single(scene, **kwargs):
    args = dict(band_type=0, n_samples=16, sun_irradiance=800.0, sky_diffuse_radiance=50.0, sky_lw_radiance=0.0,
                two_sided=True, **SUN_30)
    args.update(kwargs)
    return scene.run_energy_balance_gpu(**args)


# Every ray of T1 escapes, so the values are exact up to float sums; the
# bottom face sees no shortwave sky below the horizon.
@pytest.mark.parametrize("kwargs, top, bottom", [
    (dict(), [849.900], [0.0]),
    (dict(band_type=1, sky_lw_radiance=300.0), [942.478], [942.478]),
    # The albedos reflect light the faces receive; the faces keep all of it.
    (dict(sw_albedos=np.array([0.5], np.float32)), [849.900], [0.0]),
    (dict(two_sided=False), [849.900], []),
])
def test_isolated_triangle_single_band(t1, vulkan_device, kwargs, top, bottom):
    t, b = single(t1, **kwargs)
    assert t.dtype == np.float32 and b.dtype == np.float32
    np.testing.assert_allclose(t, top, rtol=1e-5)
    np.testing.assert_allclose(b, bottom, rtol=1e-5)


def cpu_single(trace_cpu, scene, band_type, n_samples=16, sun=800.0, sky=50.0, sun_dir=SUN_30):
    return trace_cpu.run_energy_balance_cpu(scene, n_samples=n_samples, band_type=band_type, sun_irradiance=[sun],
                                            sky_diffuse_radiance=[sky], two_sided=True, **sun_dir)


@pytest.mark.parametrize("band_type", [0, 2])
def test_isolated_triangle_shortwave_agrees_with_the_cpu(trace_cpu, t1, vulkan_device, band_type):
    # Band type 2 is shortwave without the direct sun at the sample point.
    expected = cpu_single(trace_cpu, triangle_scene(trace_cpu), band_type)
    faces = single(t1, band_type=band_type)
    for face, cpu in zip(faces, expected):
        np.testing.assert_allclose(face, cpu, rtol=1e-5)
    np.testing.assert_allclose(faces[0], [849.900 if band_type == 0 else 157.080], rtol=1e-5)
    np.testing.assert_array_equal(faces[1], [0.0])


# The sun from -x, 30 degrees above the horizon of the wall's face: the
# wall's shadow falls off the ground and the ground casts none on the wall.
SUN_ON_WALL = dict(sun_dir_x=-0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)


def ground_and_wall(module, context=None):
    """A 10 x 10 ground (primitives 0 and 1, facing +z) and a 10 x 10 wall
    standing on its +x edge (2 and 3, facing -x), both sunlit."""
    from scenes import quad
    scene = new_scene(module, context) if context is not None else new_scene(module)
    add_mesh(scene, quad(0, 0, 10, 10))
    wall = np.array([[10, 0, 0], [10, 10, 0], [10, 0, 10], [10, 10, 10]], np.float32)
    add_mesh(scene, (wall, np.array([[0, 2, 1], [1, 2, 3]], np.int32)))
    scene.add_material(0, 0)
    scene.set_thermal_mode(False, [550.0])
    scene.build()
    return scene


def test_reflected_sun_without_the_direct_sun_agrees_with_the_cpu(trace_vk, trace_cpu, context, vulkan_device):
    """Band type 2 keeps the sun the ground and the wall reflect to each other
    and drops the direct sun, and the CPU transport gives the same faces."""
    from stats import z_critical
    n_samples, sun, albedo = 4096, 1000.0, 0.5
    albedos = np.full(4, albedo, np.float32)
    vk = ground_and_wall(trace_vk, context)
    cpu = ground_and_wall(trace_cpu)
    direct = np.array([sun * 0.8660254] * 2 + [sun * 0.5] * 2)

    def run(band_type, sun_irradiance=sun):
        args = dict(n_samples=n_samples, sun_irradiance=sun_irradiance, sky_diffuse_radiance=0.0, sw_albedos=albedos)
        return {trace_vk: np.float64(single(vk, band_type=band_type, **args, **SUN_ON_WALL)),
                trace_cpu: np.float64(trace_cpu.run_energy_balance_cpu(
                    cpu, n_samples=n_samples, band_type=band_type, sun_irradiance=[sun_irradiance],
                    sky_diffuse_radiance=[0.0], sw_albedos=albedos, two_sided=True, **SUN_ON_WALL))}

    band0, band2 = run(0), run(2)
    for module in (trace_vk, trace_cpu):
        # The same paths: band 0 adds the direct sun on the lit faces alone.
        np.testing.assert_allclose(band0[module][0] - band2[module][0], direct, rtol=1e-4)
        np.testing.assert_array_equal(band0[module][1], band2[module][1])
        # The sky is black: what the lit faces receive is reflected sun.
        assert (band2[module][0] > 0.0).all()
        np.testing.assert_array_equal(run(2, sun_irradiance=0.0)[module], np.zeros((2, 4)))
    # A sample brings 0 (the path escapes) up to albedo x sun x cos of the
    # surface hit; the two modules draw their samples apart.
    spread = albedo * sun * 0.8660254
    bound = spread / (2 * np.sqrt(n_samples)) * np.sqrt(2.0)
    z = (band2[trace_vk][0] - band2[trace_cpu][0]) / bound
    assert np.abs(z).max() <= z_critical(1e-3, 4)


def cube(module, context, temperatures=300.0, emissivities=None):
    scene = new_scene(module, context)
    add_mesh(scene, box((0, 0, 0), (1, 1, 1), inward=True), at=(0, 0, 0, 1))
    scene.add_material(0, 0)
    scene.build()
    scene.set_primitive_temperatures(np.full(12, temperatures, np.float32))
    if emissivities is not None:
        scene.set_primitive_emissivities(np.full(12, emissivities, np.float32))
    return scene


@pytest.mark.parametrize("emissivity, expected", [
    (1.0, SIGMA * 300.0 ** 4),      # 459.3003
    (None, SIGMA * 300.0 ** 4),     # the default emissivity 0.97: Kirchhoff, the same
])
def test_black_body_enclosure(trace_vk, context, vulkan_device, emissivity, expected):
    scene = cube(trace_vk, context, emissivities=emissivity)
    top, bottom = scene.run_energy_balance_gpu(1, 8, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, True)
    # Every inward ray hits another face at 300 K, which emits and reflects
    # what the faces it sees send it.
    np.testing.assert_allclose(top, np.full(12, expected), rtol=1e-5)
    np.testing.assert_array_equal(bottom, np.zeros(12))


def test_temperatures_default_to_the_materials(trace_vk, context, vulkan_device):
    # Without per-primitive temperatures a face is at its material's params[2], 0 here.
    scene = new_scene(trace_vk, context)
    add_mesh(scene, box((0, 0, 0), (1, 1, 1), inward=True), at=(0, 0, 0, 1))
    scene.add_material(0, 0)
    scene.build()
    top, _ = scene.run_energy_balance_gpu(1, 4, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, True)
    np.testing.assert_array_equal(top, np.zeros(12))


def multiband(scene, **kwargs):
    args = dict(n_bands=2, n_samples=16, sun_irradiance=np.array([800, 400], np.float32),
                sky_diffuse_radiance=np.array([50, 25], np.float32), two_sided=True, **SUN_30)
    args.update(kwargs)
    return scene.run_energy_balance_multiband_gpu(**args)


@pytest.fixture(scope="module")
def lambertian_t1(trace_vk, context):
    return triangle_scene(trace_vk, context, lambertian=(0.1, 0.4))


def test_multiband_isolated_lambertian(trace_vk, trace_cpu, lambertian_t1, vulkan_device):
    result = multiband(lambertian_t1)
    assert list(result) == ["payload", "_execution"]
    p = result["payload"]
    assert len(p) == 10 and all(a.dtype == np.float32 for a in p)
    np.testing.assert_allclose(p[0], [[764.910], [254.970]], rtol=1e-5)
    # The bottom face looks below the horizon, where there is no sky.
    np.testing.assert_array_equal(p[1], [[0.0], [0.0]])
    np.testing.assert_allclose(p[2], [[623.538], [207.846]], rtol=1e-5)
    np.testing.assert_array_equal(p[3], [[0.0], [0.0]])
    np.testing.assert_allclose(p[4], [1.0], rtol=1e-6)
    for k in (5, 6, 7, 8):
        assert p[k].shape == (0, 0)
    assert p[9].tolist() == [0.0]
    e = result["_execution"]
    assert (e["backend"], e["workflow"], e["executor"], e["native"]) == (
        "vulkan", "radiation_field_process", "vulkan.ray_query.radiation_field_process", True)
    assert e["field_program_profile"] == "constant"
    assert e["field_program_key"].startswith("vulkan:energy_balance:mesh:constant:128:")
    assert e["pipeline_create_jit_seconds"] >= 0.0 and e["dispatch_seconds"] > 0.0
    # The CPU process gives the same numbers for the same call.
    cpu = triangle_scene(trace_cpu, lambertian=(0.1, 0.4))
    expected = trace_cpu.run_energy_balance_multiband_cpu(
        cpu, 2, n_samples=16, sun_irradiance=[800, 400], sky_diffuse_radiance=[50, 25], **SUN_30)["payload"]
    for k in range(5):
        np.testing.assert_allclose(p[k], expected[k], rtol=1e-5)


def counted(scene, call):
    """The call's result on the counting programs and the ray queries it made."""
    scene._count_ray_queries(True)
    try:
        return call(), scene._counted_ray_queries()
    finally:
        scene._count_ray_queries(False)


def test_the_counting_program_counts_every_query_and_changes_no_result(lambertian_t1, vulkan_device):
    # Both paths of a sample escape at their first query; the sun's ray
    # leaves the top face only.
    plain = multiband(lambertian_t1)["payload"]
    result, queries = counted(lambertian_t1, lambda: multiband(lambertian_t1))
    assert queries == 16 * 3
    for a, b in zip(plain, result["payload"]):
        np.testing.assert_array_equal(a, b)
    # Off again: the usual program, the counter left at 0.
    for a, b in zip(plain, multiband(lambertian_t1)["payload"]):
        np.testing.assert_array_equal(a, b)
    assert lambertian_t1._counted_ray_queries() == 0


@pytest.mark.parametrize("kwargs, top, bottom", [
    # The caller's albedos stand in for a plain material's reflectance.
    (dict(sw_albedos=np.array([0.1, 0.4], np.float32)), [[764.910], [254.970]], [[0.0], [0.0]]),
    # Split optics: the back face reflects its own value, T is absorbed by
    # neither face; the bottom face sees no sky below the horizon.
    (dict(sw_reflectance=np.array([0.1, 0.4], np.float32), sw_back_reflectance=np.array([0.5, 0.5], np.float32),
          sw_transmittance=np.array([0.2, 0.1], np.float32)),
     [[849.900 * 0.7], [424.950 * 0.5]], [[0.0], [0.0]]),
])
def test_multiband_caller_optics(t1, vulkan_device, kwargs, top, bottom):
    p = multiband(t1, **kwargs)["payload"]
    np.testing.assert_allclose(p[0], top, rtol=1e-5)
    np.testing.assert_allclose(p[1], bottom, rtol=1e-5, atol=1e-6)


def test_one_sided_multiband_leaves_the_bottom_arrays_empty(t1, vulkan_device):
    p = multiband(t1, two_sided=False)["payload"]
    assert p[0].shape == (2, 1) and p[2].shape == (2, 1)
    assert p[1].shape == (0, 0) and p[3].shape == (0, 0)


def test_directional_sky_table(t1, vulkan_device):
    # A uniform table of 50 and 25 is the isotropic sky.
    table = np.empty((2, 16, 32), np.float32)
    table[0], table[1] = 50.0, 25.0
    p = multiband(t1, sky_diffuse_radiance=np.zeros(2, np.float32), sky_directional_table=table,
                  sun_irradiance=np.zeros(2, np.float32))["payload"]
    # The bottom face looks down: the table is 0 below the horizon.
    np.testing.assert_allclose(p[0], [[PI * 50], [PI * 25]], rtol=1e-5)
    np.testing.assert_array_equal(p[1], [[0.0], [0.0]])


def test_many_bands_run_in_chunks_of_32(trace_vk, context, vulkan_device):
    bands = 33
    scene = triangle_scene(trace_vk, context, wavelengths=[500.0 + b for b in range(bands)])
    sun = np.linspace(100, 900, bands).astype(np.float32)
    sky = np.linspace(10, 50, bands).astype(np.float32)
    albedos = np.linspace(0.0, 0.5, bands).astype(np.float32)
    p = multiband(scene, n_bands=bands, sun_irradiance=sun, sky_diffuse_radiance=sky, sw_albedos=albedos)["payload"]
    assert p[0].shape == (bands, 1)
    expected_top = (sun * 0.8660254 + PI * sky) * (1 - albedos)
    np.testing.assert_allclose(p[0][:, 0], expected_top, rtol=1e-5)
    np.testing.assert_allclose(p[2][:, 0], sun * 0.8660254 * (1 - albedos), rtol=1e-5)
    np.testing.assert_allclose(p[4], [1.0], rtol=1e-6)
    # Band 32 alone, as the second chunk runs it.
    last = multiband(scene, n_bands=1, sun_irradiance=sun[32:], sky_diffuse_radiance=sky[32:],
                     sw_albedos=albedos[32:])["payload"]
    np.testing.assert_array_equal(p[0][32:], last[0])
    np.testing.assert_array_equal(p[1][32:], last[1])


def test_repeated_runs_are_identical(trace_vk, context, vulkan_device):
    scene = cube(trace_vk, context)
    scene.set_thermal_mode(False, [550.0])
    scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
    args = dict(n_bands=1, n_samples=32, sun_irradiance=np.array([500], np.float32),
                sky_diffuse_radiance=np.array([20], np.float32), sw_albedos=np.full(12, 0.5, np.float32))
    first, second = multiband(scene, **args)["payload"], multiband(scene, **args)["payload"]
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("call, error, message", [
    (lambda s: single(s, band_type=-1), ValueError, "Vulkan energy balance band_type must be 0, 1 or 2"),
    (lambda s: single(s, band_type=3), ValueError, "Vulkan energy balance band_type must be 0, 1 or 2"),
    (lambda s: single(s, n_samples=0), ValueError, "Vulkan energy balance n_samples must be positive"),
    (lambda s: single(s, sun_dir_x=0.0, sun_dir_z=0.0), ValueError,
     "Vulkan energy balance sun direction must be non-zero"),
    (lambda s: single(s, sw_albedos=np.ones(2, np.float32)), ValueError,
     "Vulkan energy balance albedos must have bands * n_primitives values"),
    (lambda s: multiband(s, n_bands=0), ValueError, "Vulkan energy balance n_bands must be positive"),
    (lambda s: multiband(s, max_depth=-1), ValueError, "Vulkan energy balance max_depth must not be negative"),
    (lambda s: multiband(s, sun_irradiance=np.ones(3, np.float32)), ValueError,
     "Vulkan energy balance sun and sky arrays must match n_bands"),
    (lambda s: multiband(s, sw_reflectance=np.ones(2, np.float32)), ValueError,
     "Vulkan split optics must have bands * n_primitives values"),
    (lambda s: multiband(s, sky_directional_table=np.zeros((3, 16, 31), np.float32)), RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    (lambda s: multiband(s, sky_directional_table=np.zeros(2 * 512, np.float32)), RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    # Values no sky or surface has: NaN or negative results before.
    (lambda s: single(s, sun_irradiance=float("nan")), ValueError,
     "sun_irradiance must hold finite non-negative values"),
    (lambda s: single(s, sun_irradiance=float("inf")), ValueError,
     "sun_irradiance must hold finite non-negative values"),
    (lambda s: single(s, band_type=1, sky_lw_radiance=-100.0), ValueError,
     "sky_lw_radiance must hold finite non-negative values"),
    (lambda s: single(s, sw_albedos=np.array([7.0], np.float32)), ValueError,
     "sw_albedos must hold values within [0, 1]"),
    (lambda s: single(s, sun_dir_x=float("nan")), ValueError, "sun direction must be finite"),
    (lambda s: multiband(s, sun_irradiance=np.array([np.nan, 1.0], np.float32)), ValueError,
     "sun_irradiance must hold finite non-negative values"),
    (lambda s: multiband(s, sw_albedos=np.full(2, 1.5, np.float32)), ValueError,
     "sw_albedos must hold values within [0, 1]"),
])
def test_refusals(t1, vulkan_device, call, error, message):
    with pytest.raises(error, match="^" + message.replace("[", r"\[").replace("*", r"\*") + "$"):
        call(t1)


@pytest.mark.parametrize("run, wavelengths, counts", [
    (single, (), "0 band wavelengths for 1 bands"),
    (multiband, (), "0 band wavelengths for 2 bands"),
    (multiband, (550.0,), "1 band wavelengths for 2 bands"),
])
def test_shortwave_needs_band_wavelengths(trace_vk, context, vulkan_device, run, wavelengths, counts):
    scene = triangle_scene(trace_vk, context, wavelengths=wavelengths)
    # The message names the call that sets them, and that call, on the
    # built scene, mends the run.
    with pytest.raises(RuntimeError, match=rf"^Vulkan energy balance wavelengths do not cover the process bands: "
                       rf"the scene has {counts}; set one per band with "
                       rf"scene\.set_thermal_mode\(False, wavelengths\)$"):
        run(scene)
    scene.set_thermal_mode(False, [550.0, 650.0])
    result = run(scene)
    top = result["payload"][0] if isinstance(result, dict) else result[0]
    assert np.all(np.asarray(top) > 0)


def test_longwave_needs_no_band_wavelengths(trace_vk, context, vulkan_device):
    scene = triangle_scene(trace_vk, context, wavelengths=())
    top, _ = single(scene, band_type=1, sky_lw_radiance=100.0)
    np.testing.assert_allclose(top, [PI * 100.0], rtol=1e-5)


def test_unbuilt_scene_is_refused(trace_vk, context, vulkan_device):
    scene = new_scene(trace_vk, context)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before energy-balance transport$"):
        single(scene)


def test_multiband_without_compiler_requirements_is_refused(trace_vk, context, vulkan_device):
    scene = triangle_scene(trace_vk, context, fields=False)
    with pytest.raises(RuntimeError, match="compiler Field requirements"):
        multiband(scene)
    # The transport of the process drivers runs without them.
    top, _ = single(scene)
    np.testing.assert_allclose(top, [849.900], rtol=1e-5)


def vegetation_over_ground(module, context, tiles=0):
    """A 10 x 10 ground (primitives 0 and 1) under a closed box of spherical
    leaves of density 1 from z = 1 to 3 (its boundary receives nothing)."""
    from scenes import SPHERICAL, quad
    scene = new_scene(module, context)
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0)
    add_mesh(scene, box((0, 0, 1), (10, 10, 3)), material_id=1)
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media(np.array([1.0], np.float32), np.array([SPHERICAL], np.int32),
                                   np.array([1], np.int32), np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_repetitive(tiles, 10.0, 10.0)
    scene.set_thermal_mode(False, [550.0])
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
    return scene


# G = 1/2 for spherical leaves: optical depth 1 straight through the 2 m
# box, 2 along the 4 m slant at 60 degrees, which the tiles keep inside it.
@pytest.mark.parametrize("tiles, sun, expected", [
    (0, dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0), np.exp(-1.0)),
    (100, dict(sun_dir_x=0.8660254, sun_dir_y=0.0, sun_dir_z=0.5), np.exp(-2.0)),
])
def test_sun_through_vegetation(trace_vk, context, vulkan_device, tiles, sun, expected):
    scene = vegetation_over_ground(trace_vk, context, tiles)
    result = multiband(scene, n_bands=1, n_samples=8, sun_irradiance=np.array([1000], np.float32),
                       sky_diffuse_radiance=np.zeros(1, np.float32), **sun)
    p = result["payload"]
    assert result["_execution"]["field_program_key"].startswith("vulkan:energy_balance:turbid:reconstructed:128:")
    np.testing.assert_allclose(p[4][:2], [expected, expected], rtol=1e-3)
    # Absorbed direct sun on the black ground: E cos(zenith) tau.
    np.testing.assert_allclose(p[0][0, :2], 1000 * sun["sun_dir_z"] * expected, rtol=1e-3)
    # The box's faces bound the medium and receive nothing.
    np.testing.assert_array_equal(p[0][0, 2:], np.zeros(12))
    np.testing.assert_array_equal(p[4][2:], np.zeros(12))


def test_absorption_partition(trace_vk, trace_cpu, context, vulkan_device):
    """A partition texture of 0.25 bound to the material (quantity 6) selects
    the partition program: every term again, weighted by 0.25, and the mask
    marks the primitive; the CPU process gives the same numbers."""
    record = requirements(workflow="energy_balance", profile="sampled", value_types=2, representations=1,
                          mappings=2, filters=2, wraps=1, quantities=1 << 6)
    payloads = []
    for module in (trace_vk, trace_cpu):
        scene = new_scene(module, context) if module is trace_vk else new_scene(module)
        v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
        scene.add_instance(scene.add_mesh(v, NN, np.array([[0, 1, 2]], np.int32), material_id=0), 0, 0, 0, 1)
        scene.set_num_bands(2)
        scene.upload_spectral_params(np.array([0.1, 0.4], np.float32))
        scene.add_material(14, 0, [], 0, "surface.lambertian")
        scene.add_texture2d(width=2, height=2, channels=1, values=np.full(4, 0.25, np.float32),
                            wavelengths=np.zeros(0, np.float32), mapping=1, filter=1, wrap=0,
                            outside_spectral_value=0.0)
        scene.bind_material_texture(0, 6, 0)
        scene.set_thermal_mode(False, [550.0, 650.0])
        scene.build()
        scene.set_field_program_requirements(**record)
        if module is trace_vk:
            result = multiband(scene)
            assert result["_execution"]["field_program_profile"] == "reconstructed"
            payloads.append(result["payload"])
        else:
            payloads.append(module.run_energy_balance_multiband_cpu(
                scene, 2, n_samples=16, sun_irradiance=[800, 400], sky_diffuse_radiance=[50, 25],
                **SUN_30)["payload"])
    p, cpu = payloads
    for plain, weighted in ((0, 5), (1, 6), (2, 7), (3, 8)):
        assert p[weighted].shape == (2, 1)
        np.testing.assert_allclose(p[weighted], 0.25 * p[plain], rtol=1e-6)
        np.testing.assert_allclose(p[weighted], cpu[weighted], rtol=1e-5)
    assert p[9].tolist() == [1.0]


@pytest.fixture(scope="module")
def canopies(trace_vk, trace_cpu, context):
    """The same canopy of 1000 leaves over a ground, tiled, on both modules:
    the leaf area of 3000 of the usual size, whose rays lavapipe traces ten
    times as slowly."""
    from scenes import leaf_canopy
    scenes = {}
    for module in (trace_vk, trace_cpu):
        scene = leaf_canopy(module, 1000, leaf_size=0.04 * math.sqrt(3.0), build=False)
        scene.set_thermal_mode(False, [550.0, 650.0])
        scene.build()
        scenes[module] = scene
    return scenes


SUN_OBLIQUE = dict(sun_dir_x=0.4, sun_dir_y=0.2, sun_dir_z=0.894)


@pytest.mark.slow
def test_canopy_shortwave_agrees_with_the_cpu(trace_vk, trace_cpu, canopies, vulkan_device):
    # Both draw every sample from the same (primitive, sample) stream in the
    # same order, so a face differs only where a ray query and the CPU
    # tracer disagree about a hit near an edge and the path goes elsewhere.
    # Eight samples a face still tell paths cut after three events from
    # whole ones.
    args = dict(n_samples=8, two_sided=True, max_depth=8, **SUN_OBLIQUE)
    gpu = canopies[trace_vk].run_energy_balance_multiband_gpu(
        2, sun_irradiance=np.array([800, 400], np.float32), sky_diffuse_radiance=np.array([50, 25], np.float32),
        **args)["payload"]
    cpu = trace_cpu.run_energy_balance_multiband_cpu(canopies[trace_cpu], 2, sun_irradiance=[800, 400],
                                                     sky_diffuse_radiance=[50, 25], **args)["payload"]
    for k, name in enumerate(["top", "bottom", "direct_top", "direct_bottom", "sunlit_fraction"]):
        a, b = np.asarray(gpu[k], np.float64), np.asarray(cpu[k], np.float64)
        assert a.shape == b.shape, name
        same = np.abs(a - b) <= 1e-4 * np.abs(b) + 1e-3
        assert same.mean() >= 0.995, f"{name}: {np.count_nonzero(~same)} of {same.size} faces differ"
        assert a.sum() == pytest.approx(b.sum(), rel=1e-3), name


@pytest.mark.slow
def test_canopy_longwave_agrees_with_the_cpu(trace_vk, trace_cpu, canopies, vulkan_device):
    # Each sample of a face sees either the sky (300) or a leaf or the ground
    # at 300 K (0.97 sigma T^4 / pi): the face's mean over n samples has a
    # standard error of at most pi (max - min) / (2 sqrt(n)), whatever the
    # streams, which bounds the difference of the two modules face by face.
    from stats import z_critical
    n_samples, sky = 64, 300.0
    leaf = 0.97 * SIGMA * 300.0 ** 4 / PI
    faces = {}
    # The CPU transport does not follow rays through the tile walls.
    for module in (trace_vk, trace_cpu):
        scene = canopies[module]
        scene.set_primitive_temperatures(np.full(scene.n_primitives(), 300.0, np.float32))
        scene.set_repetitive(0, 10.0, 10.0)
    try:
        faces[trace_vk] = canopies[trace_vk].run_energy_balance_gpu(1, n_samples, 0.0, 0.0, sky, 0.0, 0.0, 1.0, True)
        faces[trace_cpu] = trace_cpu.run_energy_balance_cpu(canopies[trace_cpu], n_samples=n_samples, band_type=1,
                                                            sky_lw_radiance=sky, two_sided=True)
    finally:
        for module in (trace_vk, trace_cpu):
            canopies[module].set_repetitive(4, 10.0, 10.0)
    bound = PI * (sky - leaf) / (2 * np.sqrt(n_samples))
    for face in range(2):
        a = np.asarray(faces[trace_vk][face], np.float64)
        b = np.asarray(faces[trace_cpu][face], np.float64)
        z = (a - b) / (np.sqrt(2.0) * bound)
        assert np.abs(z).max() <= z_critical(1e-3, a.size), face
        # Every sample sees one of the two sources.
        assert (a >= PI * leaf * (1 - 1e-5)).all() and (a <= PI * sky * (1 + 1e-5)).all()
