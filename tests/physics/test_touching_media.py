"""Light across the shared face of turbid boxes that touch: two layers side
by side, one stacked on the other and a crown resting on a layer (a face
shared in part) attenuate as the one medium they make up. Black spherical
leaves (density U, G = 1/2) over a black ground, unrepeated: the sun and a
uniform sky reach a point through exp(-G U L) of the path L inside the
leaves, wherever the path crosses from one box to the other. A repeated
canopy cut into two stacked boxes reflects as the uncut one."""

import math

import numpy as np

from reference_cases import Case, check, parametrize, photons, with_error, within_error
from scenes import (LAMBERTIAN, NEAR_INFRARED, SPHERICAL, add_mesh, box, down_camera, finish, needs_normals,
                    new_scene, quad, requirements, sun_direction, turbid_canopy)

U = 0.1  # leaf area density of every box, m2 m-3
G = 0.5
SLANT = 40.0  # zenith of the slanted sun and view, degrees
SUN = 1000.0

# Boxes (lo, hi) of each arrangement; the layer spans 2 to 8 m.
SIDE_BY_SIDE = [((-200, -200, 2), (5, 200, 8)), ((5, -200, 2), (200, 200, 8))]
STACKED = [((-200, -200, 2), (200, 200, 5)), ((-200, -200, 5), (200, 200, 8))]
EMERGENT = [((-200, -200, 2), (200, 200, 8)), ((3, -1, 8), (7, 1, 10))]
# (name, boxes, zenith of the sun and of the view, where the ground cell and
# the camera's footprint lie: every path from them crosses the shared face)
ARRANGEMENTS = [("side_by_side", SIDE_BY_SIDE, SLANT, (1.0, 0.0)), ("stacked", STACKED, SLANT, (1.0, 0.0)),
                ("emergent", EMERGENT, 0.0, (5.0, 0.0))]


def leaf_path(boxes, zenith_deg):
    """Length (m) of the leaves along a path at zenith_deg through the arrangement."""
    depth = 6.0 + (2.0 if boxes is EMERGENT else 0.0)
    return depth / math.cos(math.radians(zenith_deg))


def transmittance(boxes, zenith_deg):
    return math.exp(-G * U * leaf_path(boxes, zenith_deg))


def touching_scene(backend, boxes, zenith_deg, at, *, sun=SUN, sky=0.0, camera=False):
    """A black 1 x 1 m ground cell centred at `at` (z = 0) under the boxes,
    each its own medium of black spherical leaves; a sun at zenith_deg in the
    x-z plane (irradiance `sun`) and a uniform sky of radiance `sky`; with camera, a 1 x 1 m
    orthographic camera at z = 1 above the cell looking up at zenith_deg
    towards +x, the sun at 60 degrees on the -x side."""
    scene = new_scene(backend.module)
    scene.set_num_bands(1)
    # Ground and leaves 0 at 0, sun at 1, sky at 2.
    scene.upload_spectral_params(np.float32([0.0, sun, sky]))
    normals = needs_normals(backend.module)
    x, y = at
    add_mesh(scene, quad(x - 0.5, y - 0.5, x + 0.5, y + 0.5), material_id=0, normals=normals)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    for k, (lo, hi) in enumerate(boxes):
        add_mesh(scene, box(lo, hi), material_id=1 + k, normals=normals)
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    n = len(boxes)
    scene.set_optical_turbid_media(np.float32([U] * n), np.int32([SPHERICAL] * n), np.int32([1] * n),
                                   np.float32([0.0] * n), np.int32([-1, *range(n)]))
    # A camera looking into the sun's disk would see the disk, not the sky.
    scene.set_emitter(0, sun_direction(60.0, -90.0) if camera else sun_direction(zenith_deg, 90.0), 1)
    scene.set_sky(2)
    if camera:
        s = math.sin(math.radians(zenith_deg))
        c = math.cos(math.radians(zenith_deg))
        back = np.array([-s, 0.0, -c])  # rays leave the camera towards the sun
        right = np.array([c, 0.0, -s])
        up = np.cross(back, right)
        position = np.array([x, y, 1.0])
        scene.set_sensor(0, 4, 4, 1.0, 1.0, np.array([[*right, 0], [*up, 0], [*back, 0], [*position, 1]]).T.ravel())
    scene.set_thermal_mode(False, [550.0])
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    return finish(scene, True, requirements(domains=3), True)


def sky_through_boxes(backend):
    """Mean radiance a camera under the boxes sees of a unit sky, with its
    standard error."""
    spp = 8 if backend.name == "_trace_vk" else 64
    means, errors = [], []
    for _, boxes, zenith, at in ARRANGEMENTS:
        scene = touching_scene(backend, boxes, zenith, at, sun=0.0, sky=1.0, camera=True)
        r = backend.run("camera_turbid", scene, spp=spp, max_depth=1, outputs=("radiance", "standard_error"))
        pixels = r["payload"].shape[0] * r["payload"].shape[1]
        means.append(float(r["payload"].mean()))
        errors.append(float(np.sqrt((r["standard_error"].astype(np.float64) ** 2).sum())) / pixels)
    return with_error(means, errors)


def sun_on_ground(backend):
    """The sun's irradiance on the ground cell from the single-band energy
    balance (the walk to the sun is exact but for float arithmetic)."""
    n = photons(backend, 64)
    values = []
    for _, boxes, zenith, at in ARRANGEMENTS:
        scene = touching_scene(backend, boxes, zenith, at)
        direction = sun_direction(zenith, 90.0)
        top, _ = backend.run("energy_balance", scene, band_type=0, n_samples=n, sun_irradiance=SUN,
                             sky_diffuse_radiance=0.0, sky_lw_radiance=0.0, two_sided=True,
                             sun_dir_x=float(direction[0]), sun_dir_y=float(direction[1]),
                             sun_dir_z=float(direction[2]))
        values.append(float(np.mean(np.asarray(top, np.float64)[:2])))
    return with_error(values, [0.05] * len(values))


def sun_field_on_ground(backend):
    """The same irradiance from the multiband radiation field, one surface deep."""
    n = photons(backend, 64)
    values = []
    for _, boxes, zenith, at in ARRANGEMENTS:
        scene = touching_scene(backend, boxes, zenith, at)
        direction = sun_direction(zenith, 90.0)
        r = backend.run("radiation_field", scene, 1, n_samples=n, max_depth=1, sun_irradiance=np.float32([SUN]),
                        sky_diffuse_radiance=np.float32([0.0]), two_sided=True, sun_dir_x=float(direction[0]),
                        sun_dir_y=float(direction[1]), sun_dir_z=float(direction[2]))
        values.append(float(np.mean(np.asarray(r["payload"][0], np.float64).reshape(-1)[:2])))
    return with_error(values, [0.05] * len(values))


def sun_on_ground_expected():
    return np.array([SUN * math.cos(math.radians(z)) * transmittance(b, z) for _, b, z, _ in ARRANGEMENTS])


def split_canopy(backend, cut):
    """The near-infrared turbid canopy, one box or cut into two stacked
    boxes of one medium at height `cut`."""
    scene = turbid_canopy(backend.module, NEAR_INFRARED, size=4)
    if cut is None:
        return scene
    scene = new_scene(backend.module)
    scene.set_num_bands(1)
    r, t = NEAR_INFRARED["reflectance"], NEAR_INFRARED["transmittance"]
    scene.upload_spectral_params(np.array([r, r, t, NEAR_INFRARED["soil"], 1.0], np.float32))
    normals = needs_normals(backend.module)
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=normals)
    add_mesh(scene, box((0, 0, 0.01), (10, 10, cut)), material_id=1, normals=normals)
    add_mesh(scene, box((0, 0, cut), (10, 10, 3.01)), material_id=1, normals=normals)
    scene.add_material(LAMBERTIAN, 3, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.diffuse_transmitter")
    scene.set_optical_turbid_media(np.array([NEAR_INFRARED["leaf_area_index"] / 3.0], np.float32),
                                   np.array([SPHERICAL], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_emitter(0, sun_direction(30.0), 4)
    scene.set_repetitive(100, 10.0, 10.0)
    position = np.array([5.0, 5.0, 8.01])
    scene.set_sensor(0, 4, 4, 10.0, 10.0, np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [*position, 1]],
                                                     np.float64).T.ravel())
    return finish(scene, True, requirements(domains=3), True)


def nadir_radiance(backend, cut):
    spp = 16 if backend.name == "_trace_vk" else 256
    scene = split_canopy(backend, cut)
    r = backend.run("camera_turbid", scene, spp=spp, max_depth=20, outputs=("radiance", "standard_error"))
    pixels = r["payload"].shape[0] * r["payload"].shape[1]
    return float(r["payload"].mean()), float(np.sqrt((r["standard_error"].astype(np.float64) ** 2).sum())) / pixels


def cut_against_whole(backend):
    """The canopy cut at 1.51 m less the uncut one, with the standard error of
    the difference (0 expected)."""
    cut, cut_error = nadir_radiance(backend, 1.51)
    whole, whole_error = nadir_radiance(backend, None)
    return with_error([cut - whole], [math.hypot(cut_error, whole_error)])


# A 10 x 10 x 6 m crown of black leaves alone in the air under a sun at 30
# degrees whose rays run towards -x, whole or cut into two touching boxes:
# forward and flux photons cross the cut wherever it lies.
CROWN_CUTS = {"whole": [((0, 0, 2), (10, 10, 8))],
              "side_by_side": [((0, 0, 2), (5, 10, 8)), ((5, 0, 2), (10, 10, 8))],
              "stacked": [((0, 0, 2), (10, 10, 5)), ((0, 0, 5), (10, 10, 8))]}
CROWN_PHOTONS = 20000


def photon_crown(backend, boxes):
    """The crown made of `boxes`, each its own medium of the same leaves."""
    scene = new_scene(backend.module)
    scene.set_num_bands(1)
    # Leaves at 0, sun at 1.
    scene.upload_spectral_params(np.float32([0.0, 1.0]))
    normals = needs_normals(backend.module)
    for k, (lo, hi) in enumerate(boxes):
        add_mesh(scene, box(lo, hi), material_id=k, normals=normals)
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    n = len(boxes)
    scene.set_optical_turbid_media(np.float32([U] * n), np.int32([SPHERICAL] * n), np.int32([1] * n),
                                   np.float32([0.0] * n), np.int32(list(range(n))))
    scene.set_emitter(0, sun_direction(30.0), 1)
    scene.set_sensor(0, 4, 4, 10.0, 10.0, down_camera(5.0, 5.0, 20.0))
    return finish(scene, True, requirements(domains=3), True)


def crown_cut_against_whole(mode):
    """Power absorbed by the cut crowns less that of the whole one, with the
    binomial standard error of each difference (a black crown takes a photon
    whole or not)."""
    def run(backend):
        count = photons(backend, CROWN_PHOTONS)
        absorbed = {}
        for name, boxes in CROWN_CUTS.items():
            scene = photon_crown(backend, boxes)
            if mode == "forward_tallies":
                r = backend.run(mode, scene, nx=1, ny=1, layer_heights=np.float32([0.0, 10.0]), num_photons=count,
                                num_bands=1)
            else:
                r = backend.run(mode, scene, 1, 1, count, 1)
            absorbed[name] = float(np.asarray(r["grid"], np.float64).sum())
        incident = 100.0 * math.cos(math.radians(30.0)) + 60.0 * math.sin(math.radians(30.0))
        share = incident / count
        fraction = min(max(absorbed["whole"] / incident, 1e-12), 1.0)
        error = share * math.sqrt(2.0 * count * fraction * (1.0 - fraction))
        return with_error([absorbed["side_by_side"] - absorbed["whole"], absorbed["stacked"] - absorbed["whole"]],
                          [error, error])
    return run


CASES = [
    Case("touching_boxes_sky_image", "camera_turbid", "a camera under touching boxes (side by side, stacked, a "
         "crown on a layer) sees a unit sky through exp(-G u L) of the leaves along its rays",
         sky_through_boxes, np.array([transmittance(b, z) for _, b, z, _ in ARRANGEMENTS]), within_error),
    Case("touching_boxes_sun_on_ground", "energy_balance", "the sun on a ground cell whose sun rays cross the shared "
         "face is E cos(theta) exp(-G u L)", sun_on_ground, sun_on_ground_expected(), within_error),
    Case("touching_boxes_sun_field", "radiation_field", "the radiation field's sun on that ground cell is E cos(theta) "
         "exp(-G u L) too", sun_field_on_ground, sun_on_ground_expected(), within_error),
    Case("crown_cut_in_two_forward", "forward_tallies", "forward photons: a crown of black leaves cut into two "
         "touching boxes (side by side, stacked) absorbs what the whole crown absorbs",
         crown_cut_against_whole("forward_tallies"), np.zeros(2), within_error),
    Case("crown_cut_in_two_flux", "flux_tallies", "flux photons: the cut crowns absorb what the whole crown absorbs",
         crown_cut_against_whole("flux_tallies"), np.zeros(2), within_error),
    Case("canopy_cut_in_two", "camera_turbid", "a repeated scattering canopy cut into two stacked boxes at 1.51 m "
         "reflects at nadir as the uncut canopy", cut_against_whole, np.array([0.0]), within_error),
]


@parametrize(CASES)
def test_touching_media(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
