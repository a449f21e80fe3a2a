"""run_energy_balance_cpu: the one-bounce irradiance on both faces of every
primitive, against closed forms (isolated triangle, black-body enclosure,
Lambertian ground under a sun) and its argument checks."""

import math

import numpy as np
import pytest

from scenes import SIGMA, add_mesh, closed_cavity, quad

PI = 3.1415927
SUN_60 = dict(sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)  # 30 degrees from zenith


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


def add_triangle(scene, z=0.0, flip=False, material_id=0):
    v = np.array([[0, 0, z], [1, 0, z], [0, 1, z]], np.float32)
    i = np.array([[0, 2, 1]] if flip else [[0, 1, 2]], np.int32)
    add_mesh(scene, (v, i), material_id=material_id, at=(0, 0, 0, 1))


@pytest.fixture
def t1(scene):
    """One isolated triangle with normal +z: every sample ray escapes."""
    add_triangle(scene)
    scene.add_material(0, 0)
    scene.build()
    return scene


# Isolated triangle, 16 samples: the top face sees the shortwave sky (pi x L)
# and the sun at 30 degrees (800 x cos 30 = 692.820), the bottom face only the
# hemisphere below the horizon, where there is no shortwave sky; the longwave
# sky stands for the surroundings on both faces. Every ray escapes, so the
# values are exact up to float rounding (1e-5 rel).
@pytest.mark.parametrize("kwargs, top, bottom", [
    (dict(band_type=0, sun_irradiance=[800], sky_diffuse_radiance=[50], **SUN_60), 849.900, 0.0),
    (dict(band_type=1, sky_lw_radiance=300.0, **SUN_60), 942.478, 942.478),
    # band_type 2: shortwave without the direct sun at the sampled point.
    (dict(band_type=2, sun_irradiance=[800], sky_diffuse_radiance=[50], **SUN_60), 157.080, 0.0),
    # Only the first value of each source is read.
    (dict(band_type=0, sun_irradiance=[800, 1], sky_diffuse_radiance=[50, 1], **SUN_60), 849.900, 0.0),
])
def test_isolated_triangle(trace_cpu, t1, kwargs, top, bottom):
    kwargs.setdefault("n_samples", 16)
    t, b = trace_cpu.run_energy_balance_cpu(t1, two_sided=True, **kwargs)
    assert t.dtype == np.float32 and t.shape == (1,) and b.shape == (1,)
    assert t[0] == pytest.approx(top, rel=1e-5, abs=1e-6)
    assert b[0] == pytest.approx(bottom, rel=1e-5, abs=1e-6)


def test_one_sided_run_returns_an_empty_bottom(trace_cpu, t1):
    top, bottom = trace_cpu.run_energy_balance_cpu(t1, two_sided=False, sky_diffuse_radiance=[50])
    assert top.shape == (1,) and bottom.shape == (0,) and bottom.dtype == np.float32
    assert top[0] == pytest.approx(PI * 50, rel=1e-5)


def test_defaults_give_zero_without_sources(trace_cpu, t1):
    top, bottom = trace_cpu.run_energy_balance_cpu(t1)
    assert top.tolist() == [0.0] and bottom.tolist() == [0.0]


@pytest.mark.parametrize("emissivities, expected", [
    (np.ones(12), SIGMA * 300.0 ** 4),       # 459.3003
    (None, SIGMA * 300.0 ** 4),              # the default emissivity 0.97: Kirchhoff, the same
])
def test_black_body_enclosure(trace_cpu, emissivities, expected):
    scene = closed_cavity(trace_cpu, inward=True)
    assert scene.n_primitives() == 12
    scene.set_primitive_temperatures(np.full(12, 300.0))
    if emissivities is not None:
        scene.set_primitive_emissivities(emissivities)
    # Every ray of an inward face hits another face at 300 K, which emits and
    # reflects what the faces it sees send it, so each sample adds exactly
    # sigma T^4 / n_samples; 1e-5 relative covers the sums.
    top, bottom = trace_cpu.run_energy_balance_cpu(scene, n_samples=32, band_type=1, two_sided=False)
    assert top.shape == (12,) and bottom.shape == (0,)
    np.testing.assert_allclose(top, expected, rtol=1e-5)


def test_material_temperature_is_the_fallback(trace_cpu):
    """Without a temperature table, the hit's material params[2] is its temperature."""
    scene = closed_cavity(trace_cpu, inward=False, material_params=[0.0, 0.0, 250.0])
    top, bottom = trace_cpu.run_energy_balance_cpu(scene, n_samples=8, band_type=1, two_sided=True)
    # Outward tops see the empty sky (0); inward bottoms see the other faces,
    # a closed enclosure at 250 K.
    np.testing.assert_array_equal(top, 0.0)
    np.testing.assert_allclose(bottom, SIGMA * 250.0 ** 4, rtol=1e-5)


def ground_and_receiver(scene):
    """A receiver triangle at z = 1 above a 2000 m ground quad at z = 0.

    Primitive 0 is the receiver, 1 and 2 the ground; the ground's centroids
    lie hundreds of metres from the receiver's shadow."""
    add_triangle(scene, z=1.0)
    add_mesh(scene, quad(-1000, -1000, 1000, 1000), at=(0, 0, 0, 1))
    scene.add_material(0, 0)
    scene.build()


@pytest.mark.parametrize("albedos", [
    np.array([0.0, 0.5, 0.5], np.float32),
    # A strided view: read through its values, not its memory.
    np.array([[0.0, 9.0], [0.5, 9.0], [0.5, 9.0]], np.float32)[:, 0],
    [0.0, 0.5, 0.5],
])
def test_sun_reflected_by_a_lambertian_ground(trace_cpu, scene, albedos):
    ground_and_receiver(scene)
    n = 4096
    top, bottom = trace_cpu.run_energy_balance_cpu(scene, n_samples=n, sun_irradiance=[1000.0],
                                                   sky_diffuse_radiance=[0.0], sw_albedos=albedos)
    # Top: the sun at zenith, unblocked. Bottom: every ray meets the ground,
    # radiance 0.5 x 1000 / pi where it is sunlit and 0 in the receiver's own
    # shadow straight below, which it sees over `shadow` of its view (a ray
    # escapes only beyond 89.94 degrees from the nadir, p < 4e-6 per ray).
    shadow = facing_triangles_view_factor()
    assert top[0] == pytest.approx(1000.0, rel=1e-5)
    assert abs(bottom[0] - 500.0 * (1 - shadow)) < 4 * 500.0 * math.sqrt(shadow * (1 - shadow) / n)


def facing_triangles_view_factor(height=1.0, cells=40):
    """View factor between the unit right triangle and its copy `height`
    below: the mean over its points of h^2 / (pi r^4) integrated over the
    copy (midpoint rule on both)."""
    c = (np.arange(cells) + 0.5) / cells
    x, y = np.meshgrid(c, c)
    inside = x + y < 1
    points = np.stack([x[inside], y[inside]], 1)
    area = 0.5 / len(points)
    d2 = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1) + height ** 2
    return float(np.mean((height ** 2 / (math.pi * d2 ** 2)).sum(1) * area))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(sw_albedos=np.zeros((3, 1), np.float32)), RuntimeError, "sw_albedos must be 1D"),
    (dict(sw_albedos=np.zeros(2, np.float32)), ValueError, "sw_albedos must hold one value per scene primitive"),
    (dict(sw_albedos=np.zeros(4, np.float32)), ValueError, "sw_albedos must hold one value per scene primitive"),
])
def test_albedo_checks(trace_cpu, scene, kwargs, error, message):
    ground_and_receiver(scene)
    with pytest.raises(error) as info:
        trace_cpu.run_energy_balance_cpu(scene, sun_irradiance=[1000.0], **kwargs)
    assert str(info.value) == message


def test_split_optics_reach_the_single_band(trace_cpu, scene):
    # The ground's front reflectance is what the receiver's underside sees
    # reflected: the same sums as albedos of that value.
    ground_and_receiver(scene)
    args = dict(n_samples=64, sun_irradiance=[1000.0], sky_diffuse_radiance=[0.0])
    _, albedo = trace_cpu.run_energy_balance_cpu(scene, sw_albedos=[0.0, 0.5, 0.5], **args)
    _, split = trace_cpu.run_energy_balance_cpu(scene, sw_reflectance=[0.0, 0.5, 0.5],
                                                sw_back_reflectance=[0.0, 0.1, 0.1],
                                                sw_transmittance=[0.0, 0.0, 0.0], **args)
    assert split[0] == albedo[0] and split[0] > 400.0
    with pytest.raises(RuntimeError) as info:
        trace_cpu.run_energy_balance_cpu(scene, sw_reflectance=[0.0, 0.5, 0.5], **args)
    assert str(info.value) == "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"
    with pytest.raises(ValueError) as info:
        trace_cpu.run_energy_balance_cpu(scene, sw_reflectance=[0.0, 0.5, 0.5], sw_back_reflectance=[0.0, 0.1, 0.1],
                                         sw_transmittance=[0.0, 2.0, 0.0], **args)
    assert str(info.value) == "sw_transmittance must hold values within [0, 1]"


def test_empty_albedos_reflect_nothing(trace_cpu, scene):
    ground_and_receiver(scene)
    _, bottom = trace_cpu.run_energy_balance_cpu(scene, n_samples=4, sun_irradiance=[1000.0],
                                                 sw_albedos=np.zeros(0, np.float32))
    assert bottom[0] == 0.0


# Values no sky or surface has, and arrays that would not convert without
# loss: refused naming the argument, where they came back as NaN or negative
# results (or lost their imaginary part) before.
@pytest.mark.parametrize("kwargs, error, message", [
    (dict(sun_irradiance=["not a number"]), TypeError, "sun_irradiance must be a real numeric array"),
    (dict(sun_irradiance=np.array([800 + 1j])), TypeError, "sun_irradiance must be a real numeric array"),
    (dict(sun_irradiance=np.array(["2020-01-01"], "datetime64[D]")), TypeError,
     "sun_irradiance must be a real numeric array"),
    (dict(sun_irradiance=[math.nan]), ValueError, "sun_irradiance must hold finite non-negative values"),
    (dict(sun_irradiance=[math.inf]), ValueError, "sun_irradiance must hold finite non-negative values"),
    (dict(sky_diffuse_radiance=[-50.0]), ValueError, "sky_diffuse_radiance must hold finite non-negative values"),
    (dict(band_type=1, sky_lw_radiance=-100.0), ValueError, "sky_lw_radiance must hold finite non-negative values"),
    (dict(sw_albedos=[7.0]), ValueError, "sw_albedos must hold values within [0, 1]"),
    (dict(sun_dir_x=math.nan), ValueError, "sun direction must be finite"),
    # Its cosines are not finite: the run left out the sun and reported success.
    (dict(sun_irradiance=[800], sun_dir_z=0.0), ValueError, "sun direction must be non-zero"),
    (dict(n_samples=-1), ValueError, "n_samples must be positive"),
    # No sample point gave every primitive zero, reported as success.
    (dict(n_samples=0), ValueError, "n_samples must be positive"),
    (dict(band_type=9), ValueError, "band_type must be 0, 1 or 2"),
])
def test_nonsense_inputs_are_refused_naming_the_argument(trace_cpu, t1, kwargs, error, message):
    with pytest.raises(error) as info:
        trace_cpu.run_energy_balance_cpu(t1, n_samples=kwargs.pop("n_samples", 4), **kwargs)
    assert str(info.value) == message
    # The same call with sound values runs.
    top, _ = trace_cpu.run_energy_balance_cpu(t1, n_samples=4, sun_irradiance=[800.0], sw_albedos=[0.5])
    assert math.isfinite(top[0])


@pytest.mark.parametrize("kwargs, message", [
    (dict(sun_irradiance=np.array([math.nan, 1.0], np.float32)), "sun_irradiance must hold finite non-negative values"),
    (dict(sw_albedos=np.full(2, 1.5, np.float32)), "sw_albedos must hold values within [0, 1]"),
    (dict(n_samples=-1), "n_samples must be positive"),
    (dict(n_samples=0), "n_samples must be positive"),
    (dict(max_depth=-1), "max_depth must not be negative"),
])
def test_multiband_nonsense_inputs_are_refused(trace_cpu, t1, kwargs, message):
    args = dict(n_bands=2, n_samples=4, sun_irradiance=np.array([800, 400], np.float32), **SUN_60)
    with pytest.raises(ValueError) as info:
        trace_cpu.run_energy_balance_multiband_cpu(t1, **(args | kwargs))
    assert str(info.value) == message


def test_unbuilt_and_empty_scenes(trace_cpu, scene):
    top, bottom = trace_cpu.run_energy_balance_cpu(scene)
    assert top.shape == (0,) and bottom.shape == (0,)
    add_triangle(scene)
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        trace_cpu.run_energy_balance_cpu(scene)


def test_positional_signature(trace_cpu, t1):
    # scene, n_samples, max_depth, band_type, sun, sky, sky_lw, sun x, y, z, two_sided
    top, bottom = trace_cpu.run_energy_balance_cpu(t1, 4, 8, 1, None, None, 10.0, 0.0, 0.0, 1.0, False)
    assert top[0] == pytest.approx(PI * 10.0, rel=1e-5) and bottom.shape == (0,)
    assert math.isfinite(top[0])


# The arrays a run returns are the caller's own: writable, never shared with
# another call's, and still whole once the scene and the run are gone.
@pytest.mark.parametrize("multiband", [False, True])
def test_result_arrays_belong_to_the_caller(trace_cpu, multiband):
    from scenes import requirements

    def run():
        s = trace_cpu.EmbreeSceneManager()
        add_triangle(s)
        s.add_material(0, 0)
        s.build()
        albedo = np.full(1, 0.2, np.float32)
        if not multiband:
            return list(trace_cpu.run_energy_balance_cpu(s, n_samples=4, two_sided=True, sky_diffuse_radiance=[50],
                                                         sw_albedos=albedo))
        s.set_field_program_requirements(**requirements(workflow="energy_balance", identity_sha256="0" * 64))
        payload = trace_cpu.run_energy_balance_multiband_cpu(s, 1, n_samples=4, sky_diffuse_radiance=[50.0],
                                                             sw_albedos=albedo)["payload"]
        return [a for a in payload if a.dtype == np.float32 and a.size]

    first = run()
    kept = [a.copy() for a in first]
    second = run()
    assert first and len(first) == len(second)
    for a, b, k in zip(first, second, kept):
        assert a.flags.writeable and a.flags.c_contiguous and not np.shares_memory(a, b)
        a[...] = -1.0
        assert np.array_equal(b, k)
