"""Rays through an edge or vertex that triangles share, on every module.

A mesh that is closed, or flat and without holes, must not let a ray through
where its triangles meet: a ray aimed at a shared edge or vertex hits exactly
one of them. The cases aim LiDAR pulses and closest-hit rays at the shared
diagonal of a flat quad, at the vertices and edge midpoints of a terrain grid
and at the corners and edges of a closed box, and a waveform beam and a
camera strip at the quad's diagonal; each reports the share of rays that
came back as they should, or the energy over its exact value: 1 each."""

import numpy as np
import pytest

from backend_modules import backends_offering
from scenes import LAMBERTIAN, add_mesh, box, needs_normals, new_scene, planck_nm, quad, requirements, terrain
from reference_cases import Case, check, deterministic, parametrize

RHO = 0.5
PULSE_ENERGY, SENSOR_AREA = 1.0, 0.1
HEIGHT = 10.0  # of the LiDAR above the quad and of the rays' starts above the targets


def lidar_scene(module, mesh):
    """One Lambertian mesh of reflectance RHO (one band, at 905 nm)."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([RHO], np.float32))
    scene.set_thermal_mode(False, [905.0])
    add_mesh(scene, mesh, normals=needs_normals(module))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_field_program_requirements(**requirements())
    scene.build()
    return scene


def unit(v):
    v = np.asarray(v, np.float64)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


# --- targets: (mesh, points on shared edges or vertices, directions towards them) -----------------

def views(n):
    """n directions: straight down and two oblique ones in turn."""
    return np.tile([[0, 0, -1], unit([0.3, 0.2, -1]), unit([-0.11, 0.37, -1])], (n // 3 + 1, 1))[:n]


def diagonal_of_a_quad(n=1000):
    """Points of the diagonal that the two triangles of a 10 m quad share."""
    x = np.linspace(0.0, 10.0, n + 2, dtype=np.float32)[1:-1]
    points = np.stack([x, np.float32(10) - x, np.zeros_like(x)], axis=1)
    return quad(0, 0, 10, 10), points, views(n)


def vertices_and_edges_of_a_terrain(cells=12, size=37.0):
    """The interior vertices of a hilly terrain grid (six triangles meet at
    each) and the midpoints of its interior edges, as a survey on a grid that
    matches the terrain's vertices sees them."""
    vertices, triangles = terrain(cells, size)
    grid = vertices.reshape(cells + 1, cells + 1, 3)
    inner = grid[1:-1, 1:-1].reshape(-1, 3)
    # Midpoints in x, in y and along each cell's diagonal (v10 to v01).
    mid = np.concatenate([((grid[1:-1, :-1] + grid[1:-1, 1:]) / 2).reshape(-1, 3),
                          ((grid[:-1, 1:-1] + grid[1:, 1:-1]) / 2).reshape(-1, 3),
                          ((grid[:-1, 1:] + grid[1:, :-1]) / 2).reshape(-1, 3)])
    points = np.concatenate([inner, mid]).astype(np.float32)
    return (vertices, triangles), points, views(len(points))


def corners_and_edges_of_a_box(n=40):
    """A closed box: its eight corners, points of its twelve edges and of the
    diagonals its faces are cut along, each seen from outside along a
    direction that enters the box there."""
    lo, hi = np.array([0.3, -1.7, 0.9]), np.array([2.9, 1.3, 3.7])
    mesh = box(tuple(lo), tuple(hi))
    corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])])
    centre = (lo + hi) / 2
    f = np.linspace(0, 1, n + 2)[1:-1, None]
    points = [corners]
    vertices = mesh[0].astype(np.float64)
    edges = {tuple(sorted((t[k], t[(k + 1) % 3]))) for t in mesh[1] for k in range(3)}
    for a, b in sorted(edges):
        points.append(vertices[a] + f * (vertices[b] - vertices[a]))
    points = np.concatenate(points)
    # Towards the centre, tilted so that no ray runs along a face.
    directions = unit(centre - points + np.array([0.011, 0.017, 0.013]))
    return mesh, points.astype(np.float32), directions


TARGETS = {"quad": diagonal_of_a_quad, "terrain": vertices_and_edges_of_a_terrain, "box": corners_and_edges_of_a_box}


def rays_at(points, directions):
    """Starts HEIGHT before each point and unit float32 directions."""
    d = unit(directions).astype(np.float32)
    return (points - HEIGHT * d).astype(np.float32), d


# --- what each mode returns ---------------------------------------------------------------------

def direct_pulses(target):
    """The share of direct pulses at the target's points that return exactly
    once, and the share whose return lies at the point aimed at."""
    def run(backend):
        mesh, points, directions = TARGETS[target]()
        scene = lidar_scene(backend.module, mesh)
        o, d = rays_at(points, directions)
        n = len(points)
        r = backend.run("lidar", scene, o.ravel(), d.ravel(), np.zeros(n), n, direct_mode=True, max_range=50.0)
        rows = np.asarray(r["points"], np.float64).reshape(-1, 8)
        ids = rows[:, 7].astype(np.int64)
        returns = np.bincount(ids, minlength=n)
        at_point = np.linalg.norm(rows[:, :3] - points[ids], axis=1) < 1e-3
        return np.array([np.mean(returns == 1), np.sum(at_point & (returns[ids] == 1)) / n])
    return run


def closest_hits(target):
    """The share of rays at the target's points whose closest hit lies at
    the point aimed at."""
    def run(backend):
        mesh, points, directions = TARGETS[target]()
        scene = lidar_scene(backend.module, mesh)
        o, d = rays_at(points, directions)
        r = backend.run("closest", scene, o, d)
        at = o + np.asarray(r["t"], np.float64)[:, None] * d
        return np.mean(np.asarray(r["hit"], bool) & (np.linalg.norm(at - points, axis=1) < 1e-3))
    return run


# Beam sub-rays per side, and centres on the shared diagonal and one off it.
BEAM_GRIDS = (9, 16)
BEAM_CENTRES = [(x, float(np.float32(10) - np.float32(x))) for x in (2.3, 3.9, 5.1, 6.7, 8.2)] + [(6.3, 2.1)]
BEAM_HALF_ANGLE = 0.02  # rad: a footprint of 0.2 m radius at HEIGHT


def waveform_energy(backend):
    """The energy of nadir waveform beams from HEIGHT onto the quad over the
    lidar-equation energy rho / pi x E A / R^2 of a flat Lambertian target."""
    scene = lidar_scene(backend.module, quad(0, 0, 10, 10))
    expected = RHO / np.pi * PULSE_ENERGY * SENSOR_AREA / HEIGHT**2
    ratios = []
    for grid in BEAM_GRIDS:
        for x, y in BEAM_CENTRES:
            r = backend.run("lidar", scene, np.float32([x, y, HEIGHT]), np.float32([0, 0, -1]), np.zeros(1), 1,
                            beam_half_angle_rad=BEAM_HALF_ANGLE, beam_samples_per_dim=grid, max_range=50.0)
            ratios.append(np.sum(r["waveform"]) / expected)
    return np.array(ratios)


def black_body_along_the_diagonal(backend):
    """Radiance over Planck's of a black quad at 300 K seen by an orthographic
    camera whose footprint is a strip 2 um wide along the shared diagonal:
    every sample lands within float rounding of the diagonal, and one that
    passes through sees the black sky."""
    scene = new_scene(backend.module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([1.0, 0.0], np.float32))  # emissivity, sky
    add_mesh(scene, quad(0, 0, 10, 10), normals=True)
    scene.add_material(LAMBERTIAN, 0, [0, 0, 300.0], 0, "surface.lambertian")
    scene.set_thermal_mode(True, [10000.0])
    scene.set_sky(1)
    # Image x along the diagonal (1, -1, 0), y across it, looking down from 5 m over its middle.
    r = np.sqrt(0.5)
    scene.set_sensor(0, 64, 4, 12.0, 2e-6, np.array([r, r, 0, 5, -r, r, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1], np.float64))
    scene.set_field_program_requirements(**requirements(workflow="thermal_surface", models=4))
    scene.build()
    return backend.run("camera", scene, spp=16, max_depth=1)["payload"] / planck_nm(10000.0, 300.0)


# The driver's triangle test, which the module cannot replace. Measured on
# lavapipe: 1 of this box's 728 rays (6 of 3,968 at 220 points an edge), and
# 85 of 13,056 over twelve other boxes (0.1 to 1.1 % each), all at the box's
# edges and corners, none across a face's diagonal.
LAVAPIPE_LEAK = ("_trace_vk", "lavapipe's ray-triangle test lets 0.14 % of the rays aimed at this closed box's "
                 "corners and edges through (1 of 728), and 0.1 to 1.1 % on other boxes")


def leaks(target):
    return LAVAPIPE_LEAK if target == "box" else ()


CASES = [
    # Direct mode returns a pulse's first hit or nothing: one row each.
    *[Case(f"direct_pulses_{target}", "lidar", f"every direct pulse aimed at a shared edge or vertex of the {target} "
           "returns once, there", direct_pulses(target), np.ones(2), deterministic(0.0),
           driver_fault=leaks(target)) for target in TARGETS],
    # The footprint's tilt (up to 0.02 rad) changes range and incidence by
    # parts in 1e4 on and off the diagonal alike; a lost sub-ray of the 16 x 16
    # grid is 0.5 %.
    Case("waveform_on_the_diagonal", "lidar", "a waveform beam on the shared diagonal returns the lidar-equation "
         "energy as off it", waveform_energy, np.ones(len(BEAM_GRIDS) * len(BEAM_CENTRES)), deterministic(1e-3)),
    *[Case(f"closest_hits_{target}", "closest", f"trace_closest through shared edges and vertices of the {target} "
           "hits at the point aimed at", closest_hits(target), 1.0, deterministic(0.0),
           driver_fault=leaks(target)) for target in TARGETS],
    # A black body seen anywhere on it is Planck's radiance, float32 arithmetic only.
    Case("camera_along_the_diagonal", "camera", "a camera over the shared diagonal sees the quad in every sample",
         black_body_along_the_diagonal, 1.0, deterministic(1e-5)),
]


@parametrize(CASES)
def test_shared_edges(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
