"""Scenes shared by the tests and the benchmarks; the leaf canopy and the
helpers it is built with are the examples' (examples/canopy.py), taken from
there.

Geometry helpers return (vertices, triangles) arrays; scene builders take the
backend module and return its scene manager, built unless build=False, so a
caller can still change the scene first. Their `record` is the compiler's
Field record handed over before the build: True for the one the scene needs,
False for none (to test the refusal), or a record of the caller's.
"""

import math
import pathlib
import sys

import numpy as np

# The examples run from an install, without the tests: what they share with
# the tests lives beside them.
_EXAMPLES = str(pathlib.Path(__file__).resolve().parents[2] / "examples")
if _EXAMPLES not in sys.path:
    sys.path.append(_EXAMPLES)

from canopy import (FRESH_CONTEXTS_VARIABLE, IDENTITY_SHA256, LAMBERTIAN, NO_NORMALS,  # noqa: E402, F401
                    add_mesh, add_placed_mesh, close_shared_vulkan_context, down_camera, finish, grid_quad,
                    leaf_canopy, new_scene, quad, random_leaves, requirements, shared_vulkan_context, sun_direction,
                    vertex_normals)

SPHERICAL = 0    # leaf angle distribution of a turbid medium
SIGMA = 5.6703744e-8  # Stefan-Boltzmann constant, W m-2 K-4

# Sun and sky of the analytic Lambertian grounds, per band.
SUN = (1000.0, 500.0)
SKY = (20.0, 10.0)
SUN_ZENITH_DEG = 30.0


def planck_nm(wavelength_nm, temperature_k):
    """Black-body radiance in W m-2 sr-1 nm-1, Planck's law from the CODATA constants in double precision."""
    h, c, k = 6.62607015e-34, 299792458.0, 1.380649e-23
    lam = wavelength_nm * 1e-9
    return 2 * h * c * c / lam**5 / math.expm1(h * c / (lam * k * temperature_k)) * 1e-9


# --- geometry -------------------------------------------------------------------------------

def flat_scene(module, triangles=1, record=None, build=True, context=None):
    """One or two Lambertian triangles (reflectance 0.1) at z = 0 facing +z
    under an open sky: each sees only the sky."""
    scene = new_scene(module, context)
    v, i = quad(0, 0, 1, 1)
    n = vertex_normals(v, i) if needs_normals(module) else NO_NORMALS
    scene.add_instance(scene.add_mesh(v, n, i[:triangles], material_id=0), 0, 0, 0, 1)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.1], np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    if record:
        scene.set_field_program_requirements(**record)
    if build:
        scene.build()
    return scene


def box(lo, hi, inward=False):
    """A closed axis-aligned box of twelve triangles facing outwards (or inwards)."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    i = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], np.int32)
    return v, (i[:, ::-1].copy() if inward else i)


def terrain(cells, size=100.0):
    """A smooth height field over [0, size]^2 of 2 * cells^2 triangles facing up."""
    return grid_quad(0, 0, size, size, cells, lambda x, y: 2 * np.sin(x / 7) * np.cos(y / 11))


def ground_quad(z):
    """A 20 x 20 ground around the 10 x 10 footprint of the vegetation boxes."""
    return quad(-5, -5, 15, 15, z)


# --- scene assembly -------------------------------------------------------------------------



def needs_normals(module):
    """The Vulkan programs shade with per-vertex normals and refuse meshes without them."""
    return module.__name__ == "_trace_vk"


def up_camera(cx=5.0, cy=5.0, z=-1.0):
    """A camera at (cx, cy, z) looking straight up."""
    return np.array([1, 0, 0, cx, 0, -1, 0, cy, 0, 0, -1, z, 0, 0, 0, 1], np.float64)


# --- scenes ---------------------------------------------------------------------------------

def placed_squares(module, context=None, build=True):
    """A unit square of two triangles placed three times (moved, scaled and
    rotated, mirrored); a Vulkan or OptiX scene takes its context."""
    scene = new_scene(module, context)
    v, i = quad(0, 0, 1, 1)
    mesh = scene.add_mesh(v, NO_NORMALS, i, material_id=0)
    transforms = np.array([[1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 1],
                           [0, -2, 0, 0, 2, 0, 0, 3, 0, 0, 2, 0],
                           [-1, 0, 0, 0, 0, 1, 0, -4, 0, 0, 1, 2]], np.float32)
    scene.add_instances_xform(mesh, transforms)
    if build:
        scene.build()
    return scene


def light_and_tiles(scene, sun_zenith_deg, sun_offset, sky_offset, tiles, plane, tile=10.0):
    """The sun at sun_zenith_deg (its spectrum at sun_offset), a uniform sky
    at sky_offset (None: none), `tiles` repetitions of a tile x tile tile (0:
    none) and the measurement plane at `plane` (None: never set)."""
    scene.set_emitter(0, sun_direction(sun_zenith_deg), sun_offset)
    if sky_offset is not None:
        scene.set_sky(sky_offset)
    if tiles:
        scene.set_repetitive(tiles, tile, tile)
    if plane is not None:
        scene.set_measurement_plane(plane)


def lambertian_ground(module, rho, *, sun=SUN, sky=SKY, sun_zenith_deg=SUN_ZENITH_DEG, size=8, extent=8.0,
                      tiles=0, plane=None, record=True, build=True, context=None):
    """A 10 x 10 Lambertian quad of reflectance rho (two bands) under a sun
    and an optional uniform sky, seen by a size x size orthographic camera
    of the given extent looking straight down from 5 units above its centre;
    tiles > 0 repeats it that many times, a plane sets the measurement plane
    there. A Vulkan scene takes its context."""
    scene = new_scene(module, context)
    scene.set_num_bands(2)
    # Parameter table: reflectance per band at 0, sun at 2, sky at 4.
    scene.upload_spectral_params(np.array([rho, rho, *sun, *(sky or (0, 0))], np.float32))
    add_mesh(scene, quad(0, 0, 10, 10), normals=True)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    light_and_tiles(scene, sun_zenith_deg, 2, None if sky is None else 4, tiles, plane)
    scene.set_sensor(0, size, size, extent, extent, down_camera())
    return finish(scene, record, requirements(), build)


def leaf_layer(module, leaf_reflectance, *, ground_reflectance=0.2, height=2.0, tiles=4, plane=None, sky=SKY,
               sun_zenith_deg=SUN_ZENITH_DEG):
    """An opaque leaf layer: a horizontal Lambertian quad of leaf_reflectance
    (two bands) facing up over the whole 10 x 10 tile at `height`, over a
    Lambertian ground (instance 0; the layer is instance 1), repeated
    `tiles` times, under the sun and sky of lambertian_ground, seen by an
    8 x 8 camera of extent 8 looking down from 3 units above the layer; a
    plane sets the measurement plane there."""
    scene = new_scene(module)
    scene.set_num_bands(2)
    # Ground at 0, leaf at 2, sun at 4, sky at 6.
    scene.upload_spectral_params(np.array([ground_reflectance] * 2 + [leaf_reflectance] * 2 + [*SUN, *(sky or (0, 0))],
                                          np.float32))
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=True)
    add_mesh(scene, quad(0, 0, 10, 10, height), material_id=1, normals=True)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 2, [], 0, "surface.lambertian")
    light_and_tiles(scene, sun_zenith_deg, 4, None if sky is None else 6, tiles, plane)
    scene.set_sensor(0, 8, 8, 8.0, 8.0, down_camera(z=height + 3.0))
    return finish(scene, True, requirements(), True)


def square_over_ground(module, *, height, sun_zenith_deg, square=((1.0, 4.0), (3.0, 6.0)), tiles=4, size=20):
    """A horizontal square leaf (corners `square`, facing up; instance 1) at
    `height` over a 10 x 10 ground tile (instance 0), repeated `tiles`
    times (0: one tile), the sun in the x-z plane on the +x side, and a
    size x size orthographic camera over the whole tile looking down."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.2, 0.5, 1000.0], np.float32))  # ground, leaf, sun
    (x0, y0), (x1, y1) = square
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=True)
    add_mesh(scene, quad(x0, y0, x1, y1, height), material_id=1, normals=True)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 1, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(sun_zenith_deg), 2)
    if tiles:
        scene.set_repetitive(tiles, 10.0, 10.0)
    scene.set_sensor(0, size, size, 10.0, 10.0, down_camera(z=height + 5.0))
    return finish(scene, True, requirements(), True)


def expected_ground_radiance(rho, sun=SUN, sky=SKY, sun_zenith_deg=SUN_ZENITH_DEG):
    """Single bounce of a Lambertian plane: rho E cos(theta_s) / pi from the
    sun plus rho L from a uniform sky over the whole upper hemisphere."""
    sky = sky or (0.0, 0.0)
    cos_sun = math.cos(math.radians(sun_zenith_deg))
    return np.array([rho * e * cos_sun / math.pi + rho * l for e, l in zip(sun, sky)])


def black_body_ground(module, temperature_k=300.0, wavelength_nm=10000.0, build=True, emissivity=1.0, sky=0.0,
                      tiles=0):
    """A Lambertian ground of one emissivity (1: black) at one temperature
    seen at one wavelength under a uniform sky of the given radiance (0:
    black), tiled `tiles` times (0: once), by a 4 x 4 camera looking down."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([emissivity, sky], np.float32))
    add_mesh(scene, quad(0, 0, 10, 10), normals=True)
    scene.add_material(LAMBERTIAN, 0, [0, 0, temperature_k], 0, "surface.lambertian")
    scene.set_thermal_mode(True, [wavelength_nm])
    scene.set_sky(1)
    if tiles:
        scene.set_repetitive(tiles, 10.0, 10.0)
    scene.set_sensor(0, 4, 4, 8.0, 8.0, down_camera())
    # The native record of a thermal Lambertian scene has Property model bit 2.
    return finish(scene, True, requirements(workflow="thermal_surface", models=4), build)


def vegetation_over_black_ground(module, leaf_area_density=1.0, sun=SUN, tiles=100):
    """A black ground tiled `tiles` times under a 10 x 10 x 1 box of
    spherical-leaf vegetation with black leaves; sun at zenith; photons start
    above the box (measurement plane 1.5). Rows of per-primitive tallies: 2
    ground triangles, 12 box triangles, then the medium."""
    scene = new_scene(module)
    scene.set_num_bands(len(sun))
    scene.upload_spectral_params(np.array([0] * len(sun) + list(sun), np.float32))
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0)
    add_mesh(scene, box((0, 0, 0.01), (10, 10, 1.01)), material_id=1)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_optical_turbid_media(np.array([leaf_area_density], np.float32), np.array([SPHERICAL], np.int32),
                                   np.array([1], np.int32), np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_emitter(0, np.array([0.0, 0.0, 1.0]), len(sun))
    scene.set_repetitive(tiles, 10.0, 10.0)
    scene.set_measurement_plane(1.5)
    # A scene with media needs the medium event domain too (domains 3).
    return finish(scene, True, requirements(domains=3), True)


def tiled_canopy(module, *, tile=10.0, sun_zenith_deg=SUN_ZENITH_DEG, tiles=100, leaf_reflectance=0.0,
                 leaf_area_index=1.0, sky=False, plane=1.5, ground_reflectance=0.0):
    """A laterally infinite canopy: a ground (black unless given a
    reflectance) under a box of spherical leaves (leaf size 0, Lambertian of
    the given reflectance) 1 m deep that fills a tile x tile repetitive
    tile, sun at sun_zenith_deg in the x-z plane (and a uniform sky when
    asked), the measurement plane at `plane` (None: never set) and a camera
    looking down on the whole tile. Rows of per-primitive tallies: 2 ground
    triangles, 12 box triangles, then the medium."""
    scene = new_scene(module)
    scene.set_num_bands(len(SUN))
    # Ground at 0, leaves at 2, sun at 4, sky at 6.
    scene.upload_spectral_params(np.array([ground_reflectance] * 2 + [leaf_reflectance] * 2 + [*SUN, *SKY],
                                          np.float32))
    add_mesh(scene, quad(0, 0, tile, tile), material_id=0, normals=needs_normals(module))
    add_mesh(scene, box((0, 0, 0.01), (tile, tile, 1.01)), material_id=1, normals=needs_normals(module))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 2, [], 0, "surface.lambertian")
    scene.set_optical_turbid_media(np.array([leaf_area_index], np.float32), np.array([SPHERICAL], np.int32),
                                   np.array([1], np.int32), np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    light_and_tiles(scene, sun_zenith_deg, 4, 6 if sky else None, tiles, plane, tile)
    scene.set_sensor(0, 8, 8, tile, tile, down_camera(tile / 2, tile / 2))
    return finish(scene, True, requirements(domains=3), True)


# Leaf reflectance, leaf transmittance and soil reflectance of the turbid
# canopy's two bands of interest, with its leaf area index.
RED = dict(reflectance=0.05, transmittance=0.03, soil=0.1, leaf_area_index=5.0)
NEAR_INFRARED = dict(reflectance=0.45, transmittance=0.45, soil=0.2, leaf_area_index=1.0)


def turbid_canopy(module, optics, *, size=8, view_zenith_deg=0.0):
    """A laterally infinite turbid canopy: a 10 x 10 x 3 m box of spherical
    bi-Lambertian leaves (`optics`: RED or NEAR_INFRARED) one centimetre above
    a Lambertian soil, repeated 100 times, under a sun of irradiance 1 at 30
    degrees zenith (no sky), seen by a size x size orthographic camera over
    the whole tile, straight down or from view_zenith_deg on the side away
    from the sun."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    # Leaf front and back reflectance and transmittance at 0, soil at 3, sun at 4.
    r, t = optics["reflectance"], optics["transmittance"]
    scene.upload_spectral_params(np.array([r, r, t, optics["soil"], 1.0], np.float32))
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=needs_normals(module))
    add_mesh(scene, box((0, 0, 0.01), (10, 10, 3.01)), material_id=1, normals=needs_normals(module))
    scene.add_material(LAMBERTIAN, 3, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.diffuse_transmitter")
    scene.set_optical_turbid_media(np.array([optics["leaf_area_index"] / 3.0], np.float32),
                                   np.array([SPHERICAL], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_emitter(0, sun_direction(SUN_ZENITH_DEG), 4)
    scene.set_repetitive(100, 10.0, 10.0)
    view = -sun_direction(view_zenith_deg)
    view[2] = -view[2]
    x = np.array([0.0, 1.0, 0.0])
    y = np.cross(view, x)
    position = np.array([5.0, 5.0, 3.01]) + 5.0 * view
    scene.set_sensor(0, size, size, 10.0, 10.0, np.array([[*x, 0], [*y, 0], [*view, 0], [*position, 1]]).T.ravel())
    return finish(scene, True, requirements(domains=3), True)


def vegetation_box(module, lad, *, reflectance=0.0, bands=1, sky=1.0, sun=0.0, lo=(0, 0, 0), hi=(10, 10, 2),
                   ground=False, record=True, build=True, context=None):
    """A box of spherical leaves of density lad with Lambertian leaves of the
    given reflectance (the boundary material is the leaf material) under a
    uniform sky and a sun at 36.9 degrees zenith, seen by an 8 x 8 camera
    looking down; with ground, a legacy-material ground (it reflects
    nothing) half a metre below. A Vulkan scene opens on `context` when given."""
    scene = new_scene(module, context)
    scene.set_num_bands(bands)
    # Leaf reflectance at 0, sun at `bands`, sky at 2 bands.
    scene.upload_spectral_params(np.array([reflectance] * bands + [sun] * bands + [sky] * bands, np.float32))
    scene.add_material(LAMBERTIAN, 0, [0, 0, 300], 0, "surface.lambertian")
    add_mesh(scene, box(lo, hi), material_id=0, normals=needs_normals(module))
    materials = [0]
    if ground:
        scene.add_material(0, 0)
        add_mesh(scene, ground_quad(-0.5), material_id=1)
        materials.append(-1)
    scene.set_optical_turbid_media([lad], [SPHERICAL], [1], [0.1], materials)
    scene.set_emitter(0, np.array([0.6, 0.0, 0.8]), bands)
    scene.set_sky(2 * bands)
    scene.set_sensor(0, 8, 8, 8.0, 8.0, down_camera())
    return finish(scene, record, requirements(domains=3), build)


def vegetation_on_ground(module, ground_z, *, lad=1.0, reflectance=0.5):
    """The vegetation box of two bands (sun and sky) over a Lambertian ground
    of the leaves' reflectance at height ground_z; at 0 the ground lies on
    the box's bottom, a medium boundary on a surface."""
    scene = vegetation_box(module, lad, reflectance=reflectance, bands=2, sun=1.0, record=False, build=False)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, ground_quad(ground_z), material_id=1, normals=needs_normals(module))
    scene.set_optical_turbid_media([lad], [SPHERICAL], [1], [0.1], [0, -1])
    return finish(scene, True, requirements(domains=3), True)


def absorbing_slab(module, size=4):
    """A homogeneous box of absorption 0.5 / m, no scattering, 2 m thick, whose
    300 K medium emits B(10 um, 300 K) per unit optical depth, over a black
    Lambertian ground; no sun, no sky; a size x size camera looks down."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    a = 0.5
    source = a * planck_nm(10000.0, 300.0)
    # Homogeneous block at 0 (absorption, scattering, g, source), then 0 for
    # the sun and the ground's reflectance.
    scene.upload_spectral_params(np.array([a, 0.0, 0.0, source, 0.0], np.float32))
    scene.add_material(LAMBERTIAN, 4, [], 0, "surface.lambertian")  # ground
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")  # medium boundary
    add_mesh(scene, ground_quad(-0.5), material_id=0, normals=needs_normals(module))
    add_mesh(scene, box((0, 0, 0), (10, 10, 2)), material_id=1, normals=needs_normals(module))
    scene.set_optical_turbid_media([0.0], [SPHERICAL], [1], [0.0], [-1, 0])
    scene.set_homogeneous_medium(0, 0, 300.0, a, 0.0)
    scene.set_emitter(0, np.array([0.6, 0.0, 0.8]), 4)
    scene.set_sensor(0, size, size, 8.0, 8.0, down_camera())
    return finish(scene, True, requirements(domains=3), True)


def thermal_canopy(module, t_sun, t_shade, emissivity=1.0, sun=0.0, sif=None, sunlit_fraction=0.5, size=8,
                   record=True):
    """A dense canopy (density 50) of black leaves at 10 um whose boundary
    instance carries the thermal state; no sky; a size x size camera."""
    scene = vegetation_box(module, 50.0, sky=0.0, sun=sun, record=False, build=False)
    # The leaf material's emissivity 1 (at offset 0) makes leaves reflect nothing.
    scene.upload_spectral_params(np.array([1.0, sun, 0.0], np.float32))
    scene.set_thermal_mode(True, [10000.0])
    scene.set_instance_turbid_thermal_state(np.float32([t_sun]), np.float32([t_shade]), np.float32([sunlit_fraction]),
                                            np.float32([emissivity]))
    if sif is not None:
        scene.set_instance_sif_spectra(np.float32([sif]), 1)
    scene.set_sensor(0, size, size, 8.0, 8.0, down_camera())
    default = requirements(domains=3, workflow="thermal_surface", models=4)
    return finish(scene, record, default, True)


def fog_over_ground(module, size=32):
    """A scattering homogeneous fog (absorption 0.1, scattering 0.4 / m,
    g 0.6) 2 m deep over a Lambertian ground of reflectance 0.3, under a
    sun and a uniform sky, seen straight down."""
    scene = vegetation_box(module, 0.0, record=False, build=False)
    # Ground 0.3, sun 1, sky 0.5, then the fog's block.
    scene.upload_spectral_params(np.array([0.3, 1.0, 0.5, 0.1, 0.4, 0.6, 0.0], np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, ground_quad(-0.5), material_id=1, normals=needs_normals(module))
    scene.set_optical_turbid_media([0.0], [SPHERICAL], [1], [0.0], [0, -1])
    scene.set_homogeneous_medium(0, 3, 300.0, 0.5, 0.4)
    scene.set_sensor(0, size, size, 8.0, 8.0, down_camera())
    return finish(scene, True, requirements(domains=3), True)


def hotspot_canopy(module):
    """Lambertian leaves (reflectance 0.5, density 2) under the sun, seen
    along the sun direction by a 32 x 32 camera."""
    s = np.array([0.6, 0.0, 0.8])
    x = np.array([0.0, 1.0, 0.0])
    y = np.cross(s, x)
    pos = np.array([5.0, 5.0, 1.0]) + 6 * s
    along_sun = np.array([[*x, 0], [*y, 0], [*s, 0], [*pos, 1]]).T.ravel()
    scene = vegetation_box(module, 2.0, reflectance=0.5, sky=0.2, sun=1.0, build=False)
    scene.set_sensor(0, 32, 32, 2.0, 2.0, along_sun)
    scene.build()
    return scene


def overlapping_media(module):
    """The vegetation box (density 1) with a homogeneous box overlapping it in
    the camera's view."""
    scene = vegetation_box(module, 1.0, build=False)
    # Leaf, sun, sky, then the homogeneous block.
    scene.upload_spectral_params(np.array([0, 0, 1, 0.1, 0.2, 0.0, 0.0], np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, box((2, 2, 1), (8, 8, 3)), material_id=1, normals=needs_normals(module))
    scene.set_optical_turbid_media([1.0, 0.0], [SPHERICAL, SPHERICAL], [1, 1], [0.1, 0.0], [0, 1])
    scene.set_homogeneous_medium(1, 3, 300.0, 0.3, 0.2)
    scene.build()
    return scene


def nested_media(module):
    """Nine nested boxes of one weakly absorbing homogeneous medium around
    (5, 5, 1) under a uniform sky, seen from above: a camera ray inside the
    innermost is in nine regions at once."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    # Homogeneous block at 0 (absorption 0.01), then sun 0 and sky 1.
    scene.upload_spectral_params(np.array([0.01, 0.0, 0.0, 0.0, 0.0, 1.0], np.float32))
    scene.add_material(LAMBERTIAN, 4, [], 0, "surface.lambertian")
    for k in range(9):
        h = 0.5 + 0.5 * k
        add_mesh(scene, box((5 - h, 5 - h, 1 - h), (5 + h, 5 + h, 1 + h)), material_id=0,
                 normals=needs_normals(module))
    scene.set_optical_turbid_media([0.0], [SPHERICAL], [1], [0.0], [0])
    scene.set_homogeneous_medium(0, 0, 0.0, 0.01, 0.0)
    scene.set_emitter(0, np.array([0.6, 0.0, 0.8]), 4)
    scene.set_sky(5)
    scene.set_sensor(0, 2, 2, 0.5, 0.5, down_camera(z=10.0))
    # The boundaries' Surface is never shaded: only the homogeneous model (8).
    return finish(scene, True, requirements(domains=3, models=8), True)


def nested_boxes(module, count, context=None, workflow="optical_surface", homogeneous=True, ground=False):
    """`count` nested boxes of one weakly absorbing homogeneous medium
    centred over the 10 x 10 map under a zenith sun (box k, k + 0.5 m from
    the centre, is instance k): a photon reaching the innermost is inside
    all of them. Not homogeneous, they hold vegetation without leaves, which
    the walks cross by their region stack rather than by region queries.
    With `ground`, a Lambertian ground (reflectance 0.5) lies under them on
    the map, the last instance. The compiler's record names `workflow`."""
    scene = new_scene(module, context)
    scene.set_num_bands(1)
    # The homogeneous block at 0 (absorption 0.01), the sun at 4, a black
    # boundary material at 5, the ground's reflectance at 6.
    scene.upload_spectral_params(np.float32([0.01, 0.0, 0.0, 0.0, 1.0, 0.0, 0.5]))
    scene.add_material(LAMBERTIAN, 5, [], 0, "surface.lambertian")
    for k in range(count):
        h = 0.5 + 0.5 * k
        add_mesh(scene, box((5 - h, 5 - h, 5 - h), (5 + h, 5 + h, 5 + h)), material_id=0,
                 normals=needs_normals(module))
    if ground:
        scene.add_material(LAMBERTIAN, 6, [], 0, "surface.lambertian")
        add_mesh(scene, quad(0, 0, 10, 10), material_id=1, normals=needs_normals(module))
    scene.set_optical_turbid_media([0.0], [SPHERICAL], [1], [0.0], [0, -1] if ground else [0])
    if homogeneous:
        scene.set_homogeneous_medium(0, 0, 0.0, 0.01, 0.0)
    scene.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 4)
    scene.set_sensor(0, 2, 2, 10.0, 10.0, down_camera(z=20.0))
    models = 1 if ground or not homogeneous else 8
    return finish(scene, True, requirements(workflow=workflow, domains=3, models=models), True)


def stacked_slabs(module, count, context=None, workflow="optical_surface"):
    """`count` slabs of vegetation without leaves, 0.1 m thick, 0.2 m apart
    from z = 0.1 up, over a Lambertian 10 x 10 ground (reflectance 0.5, the
    last instance) under a zenith sun: a vertical ray crosses 2 x count
    boundaries on its way down."""
    scene = new_scene(module, context)
    scene.set_num_bands(1)
    # The ground's reflectance at 0, the sun at 1, a black boundary material at 2.
    scene.upload_spectral_params(np.float32([0.5, 1.0, 0.0]))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 2, [], 0, "surface.lambertian")
    slab = box((0, 0, 0), (10, 10, 0.1))
    for k in range(count):
        add_mesh(scene, slab, material_id=1, at=(0.0, 0.0, 0.1 + 0.2 * k), normals=needs_normals(module))
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=needs_normals(module))
    scene.set_optical_turbid_media([0.0], [SPHERICAL], [1], [0.0], [-1, 0])
    scene.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 1)
    scene.set_sensor(0, 2, 2, 10.0, 10.0, down_camera(z=20.0))
    return finish(scene, True, requirements(workflow=workflow, domains=3), True)


def row_of_crowns(module, crowns=10):
    """`crowns` boxes of black spherical leaves (density 0.2), 1 m deep along
    x with 1 m gaps, under a uniform sky of 1 and no sun; a 32 x 32
    orthographic camera looks along +x, just above the horizon, through all
    of them (optical depth 0.1 each)."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.0, 0.0, 1.0], np.float32))  # leaf, sun, sky
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    for k in range(crowns):
        add_mesh(scene, box((2 * k, 0, 0), (2 * k + 1, 10, 2)), material_id=0, normals=needs_normals(module))
    scene.set_optical_turbid_media([0.2], [SPHERICAL], [1], [0.0], [0])
    scene.set_emitter(0, np.array([0.6, 0.0, 0.8]), 1)
    scene.set_sky(2)
    # Camera axes x = -y, y up, looking along -z_camera = +x tilted up by
    # sin 0.005, so that the rays leave into the sky above the horizon and
    # rise only 0.1 m on their way through the row.
    s = 0.005
    c = math.sqrt(1.0 - s * s)
    along_x = np.array([0, -s, -c, -1.0, -1, 0, 0, 5.0, 0, c, -s, 1.0, 0, 0, 0, 1], np.float64)
    scene.set_sensor(0, 32, 32, 8.0, 1.6, along_x)
    return finish(scene, True, requirements(domains=3), True)


def microwave_scene(module, context=None, sensor=None):
    """Soil (material 0) under a 2 m crown over x < 5 (material 1) and a 3 m
    trunk post at x = 7 (material 2), materials without parameters; `sensor`,
    when given, is the set_sensor argument tuple."""
    scene = new_scene(module, context)
    if sensor is not None:
        scene.set_sensor(*sensor)
    for _ in range(3):
        scene.add_material(0, 0, [], 0, "")
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0)
    add_mesh(scene, box((0, 0, 2), (5, 10, 4)), material_id=1)
    add_mesh(scene, box((7, 4.5, 0), (7.5, 5, 3)), material_id=2)
    scene.build()
    return scene


def microwave_arguments(**changes):
    """The arguments of a Vulkan run_microwave_wavefront over microwave_scene:
    two rays straight down, one soil, crown and trunk class; `changes` replace
    any."""
    nodes = 5
    zeros = lambda k: np.zeros(k, np.float32)  # noqa: E731
    a = dict(active_mode=False, max_depth=1, air_temperature=260.0, atmosphere_tau=0.0, soil_count=1,
             vegetation_count=1, trunk_count=1, response_table_size=nodes,
             origins=np.array([[6, 8, 10, 0], [2, 5, 10, 0]], np.float32),
             directions=np.tile(np.array([0, 0, -1, 0], np.float32), (2, 1)),
             material_map=np.array([0, 1, 2], np.int32),
             passive_soil_table=np.tile(np.array([250.0, 240.0, 0.1, 0.2], np.float32), nodes),
             active_soil_table=np.tile(np.array([0.1, 0.01, 0.01, 0.2], np.float32), nodes),
             smooth_soil_table=zeros(2 * nodes), vegetation_parameters=np.array([0.5, 0, 300, 0, 0, 0, 0, 0], np.float32),
             trunk_parameters=zeros(8), trunk_response_table=zeros(4 * nodes),
             trunk_dihedral_scattering=zeros(257 * 256 * 2), dihedral_ground_table=zeros(2 * nodes),
             lut_info=np.zeros(16, np.uint32), mueller_lut=zeros(0), cosine_cdf=zeros(0), azimuth_cdf=zeros(0))
    a.update(changes)
    return a


def closed_cavity(module, inward=True, material_params=(), build=True):
    """A closed unit cube of 12 triangles of one built-in material, facing inwards or outwards."""
    scene = new_scene(module)
    add_mesh(scene, box((0, 0, 0), (1, 1, 1), inward=inward), at=(0, 0, 0, 1))
    scene.add_material(0, 0, list(material_params))
    return finish(scene, False, None, build)


# Hosek-Wilkie coefficients A..I and the radiance scale of one band.
HOSEK_WILKIE = [-1.2, -0.3, -3.0, 5.0, -2.5, 0.4, 0.0, 4.0, 0.6, 0.02]


def surface_model_scene(module, model, params, model_bit, sky, leaves=100, size=32):
    """A ground of one Surface model under `leaves` Lambertian leaves (one band),
    a sun at 35 degrees and a sky of the given kind, seen straight down from
    20 m by a size x size camera."""
    rng = np.random.default_rng(11)
    scene = new_scene(module)
    scene.set_num_bands(1)
    table = rng.uniform(0.01, 0.05, 512).astype(np.float32)
    values = np.concatenate([params, [0.45, 1.5], HOSEK_WILKIE, table]).astype(np.float32)
    scene.upload_spectral_params(values)
    leaf = len(params)
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=True)
    add_mesh(scene, random_leaves(rng, leaves, (0, 0, 0.5), (10, 10, 3.0), 0.3), material_id=1, normals=True)
    scene.add_material(LAMBERTIAN, 0, [], 0, model)
    scene.add_material(LAMBERTIAN, leaf, [], 0, "surface.lambertian")
    sun = sun_direction(35.0)
    scene.set_emitter(0, sun, leaf + 1)
    if sky == "hosek_wilkie":
        scene.set_hw_sky(leaf + 2, *sun)
    else:
        scene.set_directional_sky(leaf + 12)
    scene.set_sensor(0, size, size, 10.0, 10.0, down_camera(5.0, 5.0, 20.0))
    scene.set_field_program_requirements(**requirements(models=0x1 | model_bit))
    scene.build()
    return scene




def thermal_leaf_canopy(scene, size=32):
    """The canopy's geometry as a thermal scene at 10 um: soil of emissivity
    0.9 at 320 K where the sun reaches it and 300 K in shade, leaves of
    emissivity 0.97 at 305 K, a sun and a cold sky, seen straight down from
    20 m by a size x size camera."""
    scene.clear_for_reuse()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.9, 0.97, 5.0, 0.5], np.float32))
    scene.add_material(LAMBERTIAN, 0, [0, 0, 310.0, 320.0, 300.0], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 1, [0, 0, 305.0], 0, "surface.lambertian")
    scene.set_thermal_mode(True, [10000.0])
    scene.set_emitter(0, sun_direction(35.0), 2)
    scene.set_sky(3)
    scene.set_sensor(0, size, size, 10.0, 10.0, down_camera(5.0, 5.0, 20.0))
    scene.set_field_program_requirements(**requirements(workflow="thermal_surface", models=4))
    scene.build()
    return scene


def turbid_component(**change):
    """One vegetation component filling the box (0, 0, 0)-(2, 1, 1) of turbid_box_request."""
    c = {"instance_id": 2, "model_id": 5, "medium_id": 4, "geometry_id": 9, "bounds_min": [0, 0, 0],
         "bounds_max": [2, 1, 1], "leaf_area_density": 1.5, "leaf_length": 0.05, "leaf_width": 0.02,
         "leaf_angle_distribution": "spherical"}
    c.update(change)
    return c


def icosphere():
    """A closed unit icosphere (one subdivision), faces turned outwards."""
    g = (1 + 5 ** 0.5) / 2
    v = [(-1, g, 0), (1, g, 0), (-1, -g, 0), (1, -g, 0), (0, -1, g), (0, 1, g), (0, -1, -g), (0, 1, -g),
         (g, 0, -1), (g, 0, 1), (-g, 0, -1), (-g, 0, 1)]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
             (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
             (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    v = [np.array(p, np.float64) / np.linalg.norm(p) for p in v]
    middle = {}

    def mid(a, b):
        key = (min(a, b), max(a, b))
        if key not in middle:
            m = v[a] + v[b]
            v.append(m / np.linalg.norm(m))
            middle[key] = len(v) - 1
        return middle[key]

    fine = []
    for a, b, c in faces:
        ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
        fine += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
    v = np.array(v, np.float32)
    t = np.array([f if np.dot(np.cross(v[f[1]] - v[f[0]], v[f[2]] - v[f[0]]), v[f[0]]) > 0 else f[::-1]
                  for f in fine], np.uint32)
    return v, t


# The fifteen per-side fields of a TurbidState, in the modules' order.
TURBID_STATE_FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
                       "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat",
                       "latent_heat", "emitted_longwave", "apar_total"]


def random_turbid_state(n, seed=1, values=(-5.0, 400.0), converged=1.0):
    """A TurbidState dictionary of n samples: p_sun and every field of both
    sides uniform random (fields within values), each convergence flag 1
    with probability converged."""
    rng = np.random.default_rng(seed)

    def side():
        d = {name: rng.uniform(*values, n).astype(np.float32) for name in TURBID_STATE_FIELDS}
        d["converged"] = (rng.uniform(size=n) < converged).astype(np.float32)
        return d

    return {"p_sun": rng.uniform(size=n).astype(np.float32), "sunlit": side(), "shaded": side()}


def turbid_box_request(**change):
    """A Turbid domain request of one component in the closed box (0, 0, 0)-(2, 1, 1)."""
    v, t = box((0, 0, 0), (2, 1, 1))
    r = {"components": [turbid_component()], "vertices": v, "triangles": t}
    r.update(change)
    return r


def turbid_side_box_request():
    """A box (3, 0, 0)-(5, 1, 1) beside the one of turbid_box_request, with its own ids."""
    v, t = box((3, 0, 0), (5, 1, 1))
    return {"components": [turbid_component(instance_id=3, model_id=6, medium_id=7, geometry_id=10,
                                            bounds_min=[3, 0, 0], bounds_max=[5, 1, 1])],
            "vertices": v, "triangles": t}


def turbid_two_owner_request():
    """Both boxes as the two owners of one domain."""
    v1, t1 = box((0, 0, 0), (2, 1, 1))
    v2, t2 = box((3, 0, 0), (5, 1, 1))
    return {"components": [turbid_component(), turbid_side_box_request()["components"][0]],
            "vertices": np.concatenate([v1, v2]), "triangles": np.concatenate([t1, t2 + 8]),
            "component_vertex_offsets": [0, 8, 16], "component_triangle_offsets": [0, 12, 24]}
