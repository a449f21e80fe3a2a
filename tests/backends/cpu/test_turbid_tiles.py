"""Laterally infinite turbid canopies: a vegetation box filling a repetitive
tile, traced by the CPU kernels."""

import math

import numpy as np
import pytest

IDENT = "0123456789abcdef" * 4
# A constant optical-surface record of a scene with media (medium event domain too).
REQUIREMENTS = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
                    filters=0, wraps=0, quantities=0, models=1, domains=3, requires_footprint=False,
                    semantic_version=1, identity_sha256=IDENT)
SUN = (1000.0, 500.0)  # sun irradiance per band
SKY = (20.0, 10.0)  # uniform sky radiance per band


def canopy(trace_cpu, *, tile=10.0, sun_zenith=30.0, repetitions=100, leaf_rho=0.0, lai=3.0, sky=False):
    """A black ground under a tile-filling box of spherical leaves 1 m deep
    (leaf area index lai, leaf size 0, Lambertian leaves of reflectance
    leaf_rho), sun at sun_zenith degrees in the x-z plane and, when sky, a
    uniform sky; a camera looking straight down on the whole tile."""
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    # Parameter table: ground at 0, leaves at 2, sun at 4, sky at 6.
    scene.upload_spectral_params(np.array([0, 0, leaf_rho, leaf_rho, *SUN, *SKY], np.float32))
    w = tile
    v = np.array([[0, 0, 0], [w, 0, 0], [0, w, 0], [w, w, 0]], np.float32)
    scene.add_mesh(v, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [1, 3, 2]], np.int32), material_id=0)
    # Box corners: vertex 4 z + 2 y + x of z in (0.01, 1.01); outward faces.
    box = np.array([[x, y, z] for z in (0.01, 1.01) for y in (0, w) for x in (0, w)], np.float32)
    faces = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                      [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
    scene.add_mesh(box, np.zeros((0, 3), np.float32), faces, material_id=1)
    scene.add_instance(0)
    scene.add_instance(1)
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    scene.add_material(14, 2, [], 0, "surface.lambertian")
    scene.set_optical_turbid_media(np.array([lai], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    theta = math.radians(sun_zenith)
    scene.set_emitter(0, np.array([math.sin(theta), 0.0, math.cos(theta)]), 4)
    if sky:
        scene.set_sky(6)
    scene.set_repetitive(repetitions, w, w)
    scene.set_measurement_plane(1.5)
    cam = np.array([1, 0, 0, w / 2, 0, 1, 0, w / 2, 0, 0, 1, 5, 0, 0, 0, 1], np.float64)
    scene.set_sensor(0, 8, 8, w, w, cam)
    scene.set_field_program_requirements(**REQUIREMENTS)
    scene.build()
    return scene


@pytest.fixture(autouse=True)
def no_depth_override(monkeypatch):
    monkeypatch.delenv("ORVIK_MAX_DEPTH", raising=False)


def test_single_scattered_radiance_does_not_depend_on_the_repetition_count(trace_cpu):
    # The sun ray of a leaf leaves the box top and then wraps over the tile
    # for as many repetitions as allowed; it must reach the sun all the same.
    radiance = [trace_cpu.simulate_cpu(canopy(trace_cpu, leaf_rho=0.5, repetitions=n), spp=16,
                                       max_depth=1)["payload"].mean(axis=(0, 1))
                for n in (100, 127, 1000, 10**6)]
    assert radiance[0].min() > 0.0
    for r in radiance[1:]:
        np.testing.assert_allclose(r, radiance[0], rtol=1e-3)


def flux(trace_cpu, scene, photons, prob_sun=1.0):
    return trace_cpu.simulate_flux_cpu(scene, 2, 2, photons, 2, prob_sun=prob_sun, decompose=True)


def forward(trace_cpu, scene, photons, prob_sun=1.0):
    return trace_cpu.simulate_forward_cpu(scene, nx=2, ny=2, layer_heights=[0, 2], num_photons=photons, num_bands=2, per_leaf=True,
                                          prob_sun=prob_sun, terrain_instance_id=0)


# Sun photons start up-sun of the tile, a tenth of tan(theta) of a tile
# width out on a 1 m tile; grazing sky photons need many wraps to come down.
SOURCES = [("sun 0", dict(sun_zenith=0.0, tile=1.0), 1.0),
           ("sun 30", dict(sun_zenith=30.0, tile=1.0), 1.0),
           ("sun 60", dict(sun_zenith=60.0, tile=1.0), 1.0),
           ("sky", dict(sky=True, tile=1.0, repetitions=10**4), 0.0)]


@pytest.mark.parametrize("tracer", [flux, forward])
@pytest.mark.parametrize("name, scene_kw, prob_sun", SOURCES, ids=[s[0] for s in SOURCES])
def test_a_black_canopy_lets_nothing_escape(trace_cpu, tracer, name, scene_kw, prob_sun):
    r = tracer(trace_cpu, canopy(trace_cpu, lai=1.0, **scene_kw), 100000, prob_sun)
    assert r["incident"].min() > 0.0, name
    assert not r["escaped"].any(), name
    absorbed = r["terrain"] + r["leaf"].sum(axis=0)
    np.testing.assert_allclose(absorbed, r["incident"], rtol=1e-5, err_msg=name)


@pytest.mark.parametrize("tile", [1.0, 10.0, 100.0])
@pytest.mark.parametrize("sun_zenith", [30.0, 60.0])
def test_black_leaves_pass_the_beer_lambert_share_of_the_sun_to_the_ground(trace_cpu, tile, sun_zenith):
    # Spherical leaves project G = 1/2 on every direction; LAI 1 in a 1 m box.
    r = flux(trace_cpu, canopy(trace_cpu, lai=1.0, tile=tile, sun_zenith=sun_zenith), 200000)
    expected = math.exp(-0.5 / math.cos(math.radians(sun_zenith)))
    # 4 binomial sigma of 2 x 10^5 photons.
    np.testing.assert_allclose(r["terrain"] / r["incident"], expected, atol=4 * math.sqrt(0.25 / 200000))


def test_a_scattering_canopy_closes_its_energy_on_a_narrow_tile(trace_cpu):
    # Without Russian roulette (its depth beyond the interaction limit) every
    # photon ends absorbed or escaped: scattering near the tile walls must
    # not carry power out of the tile unwrapped. The interaction limit ends
    # a few photons with their power unrecorded; white-ish leaves over a
    # black ground keep that share far below the tolerance.
    scene = canopy(trace_cpu, lai=1.0, tile=1.0, leaf_rho=0.5)
    r = trace_cpu.simulate_flux_cpu(scene, 2, 2, 100000, 2, max_depth=64, rr_depth=1000, decompose=True)
    total = r["terrain"] + r["leaf"].sum(axis=0) + r["escaped"]
    assert r["escaped"].min() > 0.0
    np.testing.assert_allclose(total, r["incident"], rtol=1e-6)
