"""run_energy_balance_multiband_cpu: absorbed shortwave per band, primitive
and face with its direct part and sunlit fraction, against closed forms; the
payload envelope, the field-program gate and the argument checks."""

import math

import numpy as np
import pytest

from scenes import NO_NORMALS as NN
from scenes import add_mesh, box, quad, requirements

PI = 3.1415927
MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."
SUN_30 = dict(sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)  # 30 degrees from zenith
COS_30 = 0.8660254


def require_fields(scene):
    """The compiler record a constant mesh scene of diffuse closures derives."""
    scene.set_field_program_requirements(**requirements(workflow="energy_balance"))


def add_quad(scene, z, half, flip=False):
    add_mesh(scene, quad(-half, -half, half, half, z, flip), at=(0, 0, 0, 1))


@pytest.fixture
def t1(trace_cpu):
    """One isolated triangle, normal +z, a registered Lambertian of reflectance (0.1, 0.4)."""
    scene = trace_cpu.EmbreeSceneManager()
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NN, np.array([[0, 1, 2]], np.int32), material_id=0), 0, 0, 0, 1)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.1, 0.4], np.float32))
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    scene.build()
    require_fields(scene)
    return scene


def run(trace_cpu, scene, **kwargs):
    args = dict(n_bands=2, n_samples=16, sun_irradiance=[800, 400], sky_diffuse_radiance=[50, 25], **SUN_30)
    args.update(kwargs)
    return trace_cpu.run_energy_balance_multiband_cpu(scene, **args)


def test_isolated_lambertian_triangle(trace_cpu, t1):
    result = run(trace_cpu, t1)
    assert list(result) == ["payload", "_execution"]
    p = result["payload"]
    assert len(p) == 10
    # Every ray escapes: the top absorbs (1 - rho) of pi L and of E cos 30;
    # the bottom sees only the hemisphere below the horizon, where there is
    # no sky. Exact up to float sums (1e-5 relative).
    np.testing.assert_allclose(p[0], [[764.910], [254.970]], rtol=1e-5)
    np.testing.assert_array_equal(p[1], [[0.0], [0.0]])
    np.testing.assert_allclose(p[2], [[623.538], [207.846]], rtol=1e-5)
    np.testing.assert_array_equal(p[3], [[0.0], [0.0]])
    np.testing.assert_allclose(p[4], [1.0], rtol=1e-6)
    for k in (5, 6, 7, 8):
        assert p[k].shape == (0, 0) and p[k].dtype == np.float32
    assert p[9].dtype == np.uint8 and p[9].tolist() == [0]
    e = result["_execution"]
    assert (e["backend"], e["workflow"], e["executor"], e["native"]) == (
        "embree", "radiation_field_process", "embree.cpu.radiation_field_process", True)
    assert e["field_program_profile"] == "constant"
    assert e["field_program_key"] == "embree:energy_balance:mesh:constant:2500:v1"
    assert e["pipeline_create_jit_seconds"] == 0.0 and e["dispatch_seconds"] >= 0.0


def test_repeated_runs_are_bit_identical(trace_cpu, scene_with_ground):
    first = run(trace_cpu, scene_with_ground, n_bands=1, sun_irradiance=[1000], sky_diffuse_radiance=[30])
    second = run(trace_cpu, scene_with_ground, n_bands=1, sun_irradiance=[1000], sky_diffuse_radiance=[30])
    for a, b in zip(first["payload"], second["payload"]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kwargs, top, bottom, direct_top, sunlit", [
    # One-sided: the bottom arrays are (0, 0).
    (dict(two_sided=False), [[764.910], [254.970]], None, [[623.538], [207.846]], 1.0),
    # No sun: no direct part, no sunlit fraction.
    (dict(sun_irradiance=None), [[141.372], [47.124]], [[0.0], [0.0]], [[0.0], [0.0]], 0.0),
    # A sun below the triangle lights only the bottom face: direct part there.
    (dict(sun_dir_x=0.0, sun_dir_z=-1.0), [[141.372], [47.124]], [[720.0], [240.0]], [[0.0], [0.0]], 1.0),
])
def test_isolated_variants(trace_cpu, t1, kwargs, top, bottom, direct_top, sunlit):
    p = run(trace_cpu, t1, **kwargs)["payload"]
    np.testing.assert_allclose(p[0], top, rtol=1e-5, atol=1e-6)
    if bottom is None:
        assert p[1].shape == (0, 0) and p[3].shape == (0, 0)
    else:
        np.testing.assert_allclose(p[1], bottom, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(p[2], direct_top, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(p[4], [sunlit], rtol=1e-6)


def test_directional_table_replaces_the_isotropic_sky(trace_cpu, t1):
    # A table of 50 (band 0) and 25 (band 1) everywhere above the horizon is
    # the isotropic sky for the top face, and the given isotropic values are
    # ignored; below the horizon the table is dark, so the bottom gets nothing.
    table = np.stack([np.full((16, 32), 50.0), np.full((16, 32), 25.0)]).astype(np.float32)
    p = run(trace_cpu, t1, sky_diffuse_radiance=[999, 999], sky_directional_table=table)["payload"]
    np.testing.assert_allclose(p[0], [[764.910], [254.970]], rtol=1e-5)
    np.testing.assert_array_equal(p[1], [[0.0], [0.0]])


@pytest.fixture
def scene_with_ground(trace_cpu):
    """A 2 cm receiver quad at z = 1 over a 2000 m ground quad at z = 0, one
    band, built-in materials whose optics come from the caller's arrays
    (primitives 0, 1 the receiver, 2, 3 the ground)."""
    scene = trace_cpu.EmbreeSceneManager()
    add_quad(scene, 1.0, 0.01)
    add_quad(scene, 0.0, 1000.0)
    scene.add_material(0, 0)
    scene.build()
    require_fields(scene)
    return scene


# max_depth 0 is direct light only: the paths stop at the ground, whose
# reflection takes one surface interaction.
@pytest.mark.parametrize("max_depth, reflected", [(8, 500.0), (1, 500.0), (0, 0.0)])
def test_sun_reflected_by_the_ground(trace_cpu, scene_with_ground, max_depth, reflected):
    # A black receiver over a ground of reflectance 0.5, sun at zenith, no
    # sky: the receiver's bottom sees ground of radiance 0.5 E / pi in every
    # direction but its own 2 cm shadow, so it absorbs 0.5 E; its top absorbs
    # E. The shadow subtends about 4e-4 sr at 1 m (1e-3 relative covers it).
    albedos = np.array([0.0, 0.0, 0.5, 0.5], np.float32)
    p = run(trace_cpu, scene_with_ground, n_bands=1, n_samples=64, max_depth=max_depth, sun_irradiance=[1000.0],
            sky_diffuse_radiance=[0.0], sun_dir_x=0.0, sun_dir_z=1.0, sw_albedos=albedos)["payload"]
    np.testing.assert_allclose(p[0][0, :2], 1000.0, rtol=1e-5)
    np.testing.assert_allclose(p[1][0, :2], reflected, rtol=1e-3)
    np.testing.assert_allclose(p[4][:2], 1.0)


def test_split_optics(trace_cpu, scene_with_ground):
    # Receiver: front reflectance 0.2, back 0.3, transmittance 0.5, so it
    # absorbs 0.3 on the top and 0.2 on the bottom. Sky 10, no sun; the
    # black ground sends nothing back, so the bottom sees the sky only past
    # the ground's horizon (never within 1e-3).
    refl = np.array([0.2, 0.2, 0.0, 0.0], np.float32)
    back = np.array([0.3, 0.3, 0.0, 0.0], np.float32)
    trans = np.array([0.5, 0.5, 0.0, 0.0], np.float32)
    p = run(trace_cpu, scene_with_ground, n_bands=1, sun_irradiance=None, sky_diffuse_radiance=[10.0],
            sw_reflectance=refl, sw_back_reflectance=back, sw_transmittance=trans)["payload"]
    np.testing.assert_allclose(p[0][0, :2], PI * 10 * 0.3, rtol=1e-5)
    np.testing.assert_allclose(p[1][0, :2], 0.0, atol=1e-3)


def test_gate_comes_first(trace_cpu):
    scene = trace_cpu.EmbreeSceneManager()
    add_quad(scene, 0.0, 1.0)
    scene.add_material(0, 0)
    # Not built and no requirements: the gate's error, before any work.
    with pytest.raises(RuntimeError) as info:
        trace_cpu.run_energy_balance_multiband_cpu(scene, 1)
    assert str(info.value) == MISMATCH.format("native scene has no compiler Field requirements")
    require_fields(scene)
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        trace_cpu.run_energy_balance_multiband_cpu(scene, 1)


def test_zero_bands_and_empty_scene(trace_cpu, t1):
    p = trace_cpu.run_energy_balance_multiband_cpu(t1, 0)["payload"]
    assert p[0].shape == (0, 1) and p[4].tolist() == [0.0] and p[9].tolist() == [0]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(n_bands=-1), ValueError, "n_bands must not be negative"),
    (dict(max_depth=-1), ValueError, "max_depth must not be negative"),
    (dict(sun_irradiance=[800]), RuntimeError, "sun_irradiance must be 1D with length n_bands"),
    (dict(sky_diffuse_radiance=[[50, 25]]), RuntimeError, "sky_diffuse_radiance must be 1D with length n_bands"),
    (dict(sky_directional_table=np.zeros((2, 32, 16))), RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    (dict(sw_albedos=np.zeros((2, 1))), RuntimeError, "sw_albedos must be 1D (flattened [n_bands * n_prims])"),
    (dict(sw_albedos=np.zeros(1)), ValueError, "sw_albedos must hold n_bands * n_primitives values"),
    (dict(sw_reflectance=np.zeros(2)), RuntimeError,
     "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"),
    (dict(sw_reflectance=np.zeros(2), sw_back_reflectance=np.zeros(2), sw_transmittance=np.zeros(1)),
     RuntimeError, "split Mesh optics must be flattened arrays with n_bands * n_primitives values"),
])
def test_argument_checks(trace_cpu, t1, kwargs, error, message):
    with pytest.raises(error) as info:
        run(trace_cpu, t1, **kwargs)
    assert str(info.value) == message


def test_strided_arrays_are_read_by_value(trace_cpu, t1):
    sun = np.array([[800, -1], [400, -1]], np.float32)[:, 0]
    p = run(trace_cpu, t1, sun_irradiance=sun)["payload"]
    np.testing.assert_allclose(p[2], [[623.538], [207.846]], rtol=1e-5)


def add_box(scene, lo, hi, material_id):
    add_mesh(scene, box(lo, hi), material_id=material_id, at=(0, 0, 0, 1))


def ground_under_vegetation(trace_cpu, ground_lo, ground_hi, box_lo, box_hi):
    """A ground quad (material 0) under a spherical-leaf box of LAD 1 (material 1, medium 0)."""
    scene = trace_cpu.EmbreeSceneManager()
    add_mesh(scene, quad(ground_lo, ground_lo, ground_hi, ground_hi), at=(0, 0, 0, 1))
    add_box(scene, box_lo, box_hi, material_id=1)
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media(np.array([1.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    return scene


def require_turbid_fields(scene):
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))


@pytest.mark.parametrize("repetitive", [False, True])
def test_beer_lambert_through_vegetation(trace_cpu, repetitive):
    if repetitive:
        # The 2 m tile repeated: a sun 60 degrees from the zenith crosses the
        # 2 m layer along 4 m, through the tile walls.
        scene = ground_under_vegetation(trace_cpu, 0.0, 2.0, (0, 0, 1), (2, 2, 3))
        scene.set_repetitive(10, 2.0, 2.0)
        sun, zenith_deg, path = dict(sun_dir_x=0.8660254, sun_dir_z=0.5), 60, 4.0
    else:
        scene = ground_under_vegetation(trace_cpu, -1.0, 1.0, (-2, -2, 1), (2, 2, 3))
        sun, zenith_deg, path = dict(sun_dir_x=0.0, sun_dir_z=1.0), 0, 2.0
    scene.build()
    require_turbid_fields(scene)
    g = scene.optical_turbid_medium(0)["projection_g"][zenith_deg]  # spherical leaves: 1/2
    result = trace_cpu.run_energy_balance_multiband_cpu(scene, 1, n_samples=8, sun_irradiance=[1000.0],
                                                        sky_diffuse_radiance=[0.0], sun_dir_y=0.0, **sun)
    p = result["payload"]
    # Ground triangles 0, 1: every sample point sees the sun through the
    # layer alone; the box's own 12 triangles are medium boundaries and keep 0.
    # The sun ray steps 2e-4 past the entry boundary and each tile wall, which
    # shortens the 2 or 4 m path by under 1e-3 m: 1e-3 relative covers it.
    np.testing.assert_allclose(p[4][:2], math.exp(-1.0 * g * path), rtol=1e-3)
    np.testing.assert_array_equal(p[4][2:], 0.0)
    np.testing.assert_array_equal(p[0][0, 2:], 0.0)
    assert result["_execution"]["field_program_key"] == "embree:energy_balance:turbid:constant:2500:v1"


def test_region_capacity_failure_is_a_native_error(trace_cpu):
    """A receiver inside nine nested homogeneous boxes: the region query of
    its first path finds a ninth enclosing region (capacity 8)."""
    from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

    scene = trace_cpu.EmbreeSceneManager()
    add_quad(scene, 0.0, 0.1)
    scene.add_material(0, 0)
    for k in range(9):
        add_box(scene, (-1 - k, -1 - k, -1 - k), (1 + k, 1 + k, 1 + k), material_id=k + 1)
        scene.add_material(0, 0)
    scene.upload_spectral_params(np.zeros(2, np.float32))
    scene.set_optical_turbid_media(np.zeros(9, np.float32), np.zeros(9, np.int32), np.ones(9, np.int32),
                                   np.zeros(9, np.float32), np.arange(-1, 9, dtype=np.int32))
    for m in range(9):
        scene.set_homogeneous_medium(m, 0, 0.0, 0.01, 0.0)
    scene.build()
    require_turbid_fields(scene)
    with pytest.raises(BackendFeatureUnavailableError) as info:
        trace_cpu.run_energy_balance_multiband_cpu(scene, 1, n_samples=2, sky_diffuse_radiance=[1.0])
    assert info.value.native_error_flags == 2
    assert info.value.execution["executor"] == "embree.cpu.radiation_field_process"


def test_absorption_partition(trace_cpu):
    """A partition texture of 0.25 bound to the material (quantity 6) makes
    the compiled program ask for the partition: every term is produced again
    weighted by 0.25, and the mask marks the primitive."""
    scene = trace_cpu.EmbreeSceneManager()
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NN, np.array([[0, 1, 2]], np.int32), material_id=0), 0, 0, 0, 1)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.1, 0.4], np.float32))
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    # One channel without wavelengths: the same value in every band; world
    # x, y mapping, bilinear, clamped.
    scene.add_texture2d(width=2, height=2, channels=1, values=np.full(4, 0.25, np.float32),
                        wavelengths=np.zeros(0, np.float32), mapping=1, filter=1, wrap=0, outside_spectral_value=0.0)
    scene.bind_material_texture(0, 6, 0)
    scene.build()
    scene.set_field_program_requirements(**requirements(
        workflow="energy_balance", profile="sampled", value_types=2, representations=1, mappings=2, filters=2,
        wraps=1, quantities=1 << 6))
    p = run(trace_cpu, scene)["payload"]
    for plain, weighted in ((0, 5), (1, 6), (2, 7), (3, 8)):
        np.testing.assert_allclose(p[weighted], 0.25 * p[plain], rtol=1e-6)
    np.testing.assert_allclose(p[5], [[191.2275], [63.7425]], rtol=1e-5)
    assert p[9].tolist() == [1]
