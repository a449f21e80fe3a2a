"""The leaf canopy of the examples, on any of the three modules: a Lambertian
ground tile under random leaf triangles, sun and sky, repeated over tiles and
seen by a camera looking down. The examples import it from beside them, so
copy it with them; the tests build their canopies with it too.

A scene builder takes the backend module and returns its scene manager,
built unless build=False, so a caller can still change the scene first.
Geometry helpers return (vertices, triangles) arrays.
"""

import math
import os
import pathlib

import numpy as np

NO_NORMALS = np.zeros((0, 3), np.float32)
LAMBERTIAN = 14  # material type of a registered Surface model
# The identity of the Field program record handed over before a build.
IDENTITY_SHA256 = "0123456789abcdef" * 4


def requirements(**changes):
    """The record the package's compiler hands over for a constant mesh scene
    of registered Surfaces; changes override single keys (a scene with media
    needs domains=3, a thermal one workflow="thermal_surface" and models=4)."""
    record = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
                  filters=0, wraps=0, quantities=0, models=1, domains=1, requires_footprint=False,
                  semantic_version=1, identity_sha256=IDENTITY_SHA256)
    record.update(changes)
    return record


def sun_direction(zenith_deg, azimuth_deg=None):
    """Unit vector towards the sun, azimuth from +y towards +x; without an
    azimuth the sun lies exactly in the x-z plane on the +x side."""
    zen = math.radians(zenith_deg)
    if azimuth_deg is None:
        return np.array([math.sin(zen), 0.0, math.cos(zen)])
    azi = math.radians(azimuth_deg)
    return np.array([math.sin(zen) * math.sin(azi), math.sin(zen) * math.cos(azi), math.cos(zen)])


# --- geometry -------------------------------------------------------------------------------

def quad(x0, y0, x1, y1, z=0.0, flip=False):
    """A horizontal rectangle of two triangles facing +z (or -z when flipped)."""
    v = np.array([[x0, y0, z], [x1, y0, z], [x0, y1, z], [x1, y1, z]], np.float32)
    i = np.array([[0, 2, 1], [1, 2, 3]] if flip else [[0, 1, 2], [1, 3, 2]], np.int32)
    return v, i


def grid_quad(x0, y0, x1, y1, cells, height=None):
    """A rectangle of cells x cells squares, two triangles each, facing up:
    flat at z = 0, or at height(x, y)."""
    x, y = np.meshgrid(np.linspace(x0, x1, cells + 1), np.linspace(y0, y1, cells + 1))
    z = np.zeros_like(x) if height is None else height(x, y)
    vertices = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype(np.float32)
    i, j = np.meshgrid(np.arange(cells), np.arange(cells))
    v00 = (j * (cells + 1) + i).ravel()
    v10, v01, v11 = v00 + 1, v00 + cells + 1, v00 + cells + 2
    indices = np.concatenate([np.stack([v00, v10, v01], 1), np.stack([v10, v11, v01], 1)]).astype(np.int32)
    return vertices, indices


def random_leaves(rng, count, lo, hi, size):
    """count triangles of circumradius `size` in random planes, centred uniformly in the box [lo, hi]."""
    centres = rng.uniform(lo, hi, (count, 3))
    corners = rng.normal(size=(count, 3, 3))
    corners *= size / np.linalg.norm(corners, axis=2, keepdims=True)
    vertices = (centres[:, None, :] + corners).reshape(-1, 3).astype(np.float32)
    return vertices, np.arange(3 * count, dtype=np.int32).reshape(-1, 3)


def vertex_normals(vertices, triangles):
    """Unit per-vertex normals summed from the faces around each vertex: the
    face normal itself for a flat mesh or one whose triangles share no
    vertices, so that shading matches a mesh given without normals."""
    v = vertices.astype(np.float64)
    faces = np.cross(v[triangles[:, 1]] - v[triangles[:, 0]], v[triangles[:, 2]] - v[triangles[:, 0]])
    faces /= np.linalg.norm(faces, axis=1, keepdims=True)
    normals = np.zeros_like(v)
    for k in range(3):
        np.add.at(normals, triangles[:, k], faces)
    return (normals / np.linalg.norm(normals, axis=1, keepdims=True)).astype(np.float32)


# --- scene assembly -------------------------------------------------------------------------

# Set to 1, every request for the shared Vulkan context opens a context of its
# own: each closes with its last scene, so the validation layer of the tests
# names the test whose objects outlive their scene.
FRESH_CONTEXTS_VARIABLE = "ORVIK_VULKAN_FRESH_CONTEXTS"
_shared_vulkan_context = None


def shared_vulkan_context(module):
    """This process's context on device 0 (opened on first use): lavapipe
    compiles each program once per context, so scenes that share one pay
    for each program once."""
    global _shared_vulkan_context
    if os.environ.get(FRESH_CONTEXTS_VARIABLE) == "1":
        return module.VulkanContext()
    if _shared_vulkan_context is None:
        _shared_vulkan_context = module.VulkanContext()
    return _shared_vulkan_context


def close_shared_vulkan_context():
    """Lets the shared context go; it closes once its last scene has gone."""
    global _shared_vulkan_context
    _shared_vulkan_context = None


def new_scene(module, context=None):
    """An empty scene of the module; a Vulkan scene opens on the process's
    shared context and an OptiX scene on device 0, unless given a context."""
    if module.__name__ == "_trace_nv":
        return module.SceneManager(context or module.OptiXContext())
    if module.__name__ == "_trace_vk":
        trace_shader = pathlib.Path(module.__file__).parent / "_trace_vk_shaders" / "trace.spv"
        return module.VulkanSceneManager(context or shared_vulkan_context(module), str(trace_shader))
    return module.EmbreeSceneManager()


def add_mesh(scene, mesh, material_id=0, at=None, normals=False):
    """Adds a mesh (with vertex_normals when asked: the Vulkan programs need
    them; or with normals(vertices, triangles) when given a function) and one
    instance of it (at (x, y, z, scale) if given); returns the instance."""
    v, i = mesh
    n = (normals if callable(normals) else vertex_normals)(v, i) if normals else NO_NORMALS
    geometry = scene.add_mesh(v, n, i, material_id=material_id)
    return scene.add_instance(geometry, *at) if at is not None else scene.add_instance(geometry, 0.0, 0.0, 0.0)


def add_placed_mesh(scene, vertices, triangles, material_id, placement):
    """Adds the mesh of world vertices written in the object space of
    `placement` (a scale or a 3 x 3 linear part, as leaf_canopy takes it),
    with its world vertex_normals, and its instance; returns the instance."""
    v = vertices.astype(np.float64)
    n = vertex_normals(vertices, triangles).astype(np.float64)
    if np.ndim(placement) == 0:
        mesh = scene.add_mesh((v / placement).astype(np.float32), n.astype(np.float32), triangles,
                              material_id=material_id)
        return scene.add_instance(mesh, 0.0, 0.0, 0.0, placement)
    a = np.asarray(placement, np.float64)
    # Normals map by the cofactor of A, so A^T n maps back to n.
    object_normals = n @ a
    object_normals /= np.linalg.norm(object_normals, axis=1, keepdims=True)
    mesh = scene.add_mesh(np.linalg.solve(a, v.T).T.astype(np.float32), object_normals.astype(np.float32), triangles,
                          material_id=material_id)
    return scene.add_instance_xform(mesh, np.hstack([a, np.zeros((3, 1))]).astype(np.float32).ravel())


def down_camera(cx=5.0, cy=5.0, z=5.0):
    """Row-major camera-to-world of a camera at (cx, cy, z) looking straight down."""
    return np.array([1, 0, 0, cx, 0, 1, 0, cy, 0, 0, 1, z, 0, 0, 0, 1], np.float64)


def finish(scene, record, default, build):
    """Hands over the compiler's record (the builder's default for True,
    none for False) and builds if asked."""
    if record is True:
        record = default
    if record:
        scene.set_field_program_requirements(**record)
    if build:
        scene.build()
    return scene


# --- the canopy ---------------------------------------------------------------------------

def leaf_canopy(module, leaves, *, tile=10.0, heights=(0.5, 4.0), leaf_size=0.04, seed=3,
                soil=(0.15, 0.25), leaf=(0.06, 0.45), sun=(1.5, 1.0), sky=(0.05, 0.02),
                sun_zenith_deg=35.0, sun_azimuth_deg=None, tiles=4, size=256, build=True, context=None,
                leaf_placement=None, ground_cells=1, leaf_normals=True):
    """A Lambertian ground tile (ground_cells x ground_cells squares) under
    `leaves` random leaf triangles (as many bands as soil, leaf, sun and sky
    each give), repeated `tiles` times, with a size x size camera 20 m up
    looking down over the tile. Instance 0 is the ground, instance 1 the
    leaves. A Vulkan or OptiX scene takes its
    context. With leaf_placement the same leaves are written in another
    object space: a scale s (the mesh in units of s metres, placed with
    add_instance(..., s)) or a 3 x 3 linear part A (the mesh is A^-1 v with
    normals A^T n, placed with add_instance_xform). Without a placement,
    leaf_normals gives the leaves' vertex normals as add_mesh's `normals`
    does (True: vertex_normals, False: none, or a function)."""
    rng = np.random.default_rng(seed)
    scene = new_scene(module, context)
    bands = len(soil)
    scene.set_num_bands(bands)
    # Parameter table: soil reflectances, then leaf, sun and sky, a block of bands each.
    scene.upload_spectral_params(np.array([*soil, *leaf, *sun, *sky], np.float32))
    soil_id = scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    leaf_id = scene.add_material(LAMBERTIAN, bands, [], 0, "surface.lambertian")
    ground = quad(0, 0, tile, tile) if ground_cells == 1 else grid_quad(0, 0, tile, tile, ground_cells)
    add_mesh(scene, ground, material_id=soil_id, normals=True)
    v, i = random_leaves(rng, leaves, (0, 0, heights[0]), (tile, tile, heights[1]), leaf_size)
    if leaf_placement is None:
        add_mesh(scene, (v, i), material_id=leaf_id, normals=leaf_normals)
    else:
        add_placed_mesh(scene, v, i, leaf_id, leaf_placement)
    scene.set_emitter(0, sun_direction(sun_zenith_deg, sun_azimuth_deg), 2 * bands)
    scene.set_sky(3 * bands)
    scene.set_repetitive(tiles, tile, tile)
    scene.set_sensor(0, size, size, tile, tile, down_camera(tile / 2, tile / 2, 20.0))
    return finish(scene, True, requirements(), build)
