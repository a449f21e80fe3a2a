"""VulkanSceneManager: geometry, builds and refits, bounds, the closest-hit
query against the CPU module, lifetimes, and the passive source contract."""

import gc
import math
import pathlib
import re
import weakref

import numpy as np
import pytest
import closest_hit_cases
from scenes import NO_NORMALS, lambertian_ground, new_scene, placed_squares

TRIANGLE = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
CCW, CW = np.array([[0, 1, 2]], np.int32), np.array([[0, 2, 1]], np.int32)
KEYS = ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face", "normal",
        "geometric_normal", "material_id", "reflectance"]


@pytest.fixture
def scene(trace_vk, context, vulkan_device):
    return new_scene(trace_vk, context)


def triangle_scene(module, context, indices=CCW, build=True):
    s = new_scene(module, context)
    s.add_mesh(TRIANGLE, NO_NORMALS, indices)
    if build:
        s.build()
    return s


def down_ray(x=0.2, y=0.2, z=1.0):
    return np.array([[x, y, z]], np.float32), np.array([[0, 0, -1]], np.float32)


# --- builds, revisions, errors ---------------------------------------------------------------

def test_revisions_follow_builds_and_refits(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context, build=False)
    assert (s.geometry_build_revision(), s.is_built()) == (0, False)
    s.build()
    assert (s.geometry_build_revision(), s.num_instances(), s.is_built()) == (1, 1, True)
    s.refit_ias()
    assert s.geometry_build_revision() == 2
    s.build_reuse_gas()
    assert (s.geometry_build_revision(), s.is_built()) == (2, True)
    s.refit_instances()
    assert s.geometry_build_revision() == 3
    s.clear_for_reuse()
    assert not s.is_built()
    s.build_reuse_geometry()
    assert (s.geometry_build_revision(), s.is_built()) == (3, True)


def test_reuse_after_an_added_instance_and_a_refit_keeps_the_top_level(trace_vk, context, vulkan_device):
    # The refit built the top level over the new instance: reusing it marks
    # the scene built and rebuilds nothing.
    s = triangle_scene(trace_vk, context)
    s.add_instance(0, 5.0, 0.0, 0.0, 1.0)
    s.refit_instances()
    assert (s.geometry_build_revision(), s.is_built()) == (2, True)
    s.build_reuse_gas()
    assert (s.geometry_build_revision(), s.is_built(), s.num_instances()) == (2, True, 2)
    assert s.trace_closest(*down_ray(x=5.2))["hit"].all()


def test_meshes_without_instances_get_one_identity_instance_each(scene):
    for _ in range(3):
        scene.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    scene.build()
    assert scene.num_instances() == 3
    scene.build()
    assert scene.num_instances() == 3
    assert scene.instance_triangle_counts() == [1, 1, 1]
    assert scene.get_instance_primitive_offsets() == [0, 1, 2, 3]
    assert (scene.n_primitives(), scene.total_triangles()) == (3, 3)


@pytest.mark.parametrize("call, message", [
    ("build", "Vulkan: cannot build an empty scene"),
    ("build_reuse_geometry", "Vulkan: no acceleration structures to reuse; call build first"),
    ("build_reuse_gas", "Vulkan: no acceleration structures to reuse; call build first"),
    ("refit_ias", "Vulkan: build the scene before updating instance transforms"),
    ("refit_instances", "Vulkan: build the scene before updating instance transforms"),
])
def test_new_scene_refuses_builds_and_refits(scene, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        getattr(scene, call)()
    assert (scene.is_built(), scene.geometry_build_revision(), scene.num_instances()) == (False, 0, 0)


@pytest.mark.parametrize("vertices, normals, indices, texcoords, message", [
    (np.zeros((1, 3), np.float32), NO_NORMALS, np.array([[0, 0, 1]], np.int32), None,
     "mesh triangle 0 references a vertex outside the vertex buffer"),
    (TRIANGLE, np.zeros((2, 3), np.float32), CCW, None,
     "mesh normals must be empty or have one entry per vertex"),
])
def test_refused_meshes_change_nothing(scene, vertices, normals, indices, texcoords, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        scene.add_mesh(vertices, normals, indices, 0, texcoords)
    assert not scene.has_meshes() and not scene.has_gpu_meshes()


@pytest.mark.parametrize("arguments,error", [
    # None reaches the constructor, which refuses it; other objects match no signature.
    (lambda vk, c: (None, "trace.spv"), RuntimeError),
    (lambda vk, c: (c,), TypeError),
    (lambda vk, c: (object(), "trace.spv"), TypeError),
    (lambda vk, c: (vk.VulkanContext.__new__(vk.VulkanContext), "trace.spv"), TypeError),
], ids=["None", "no shader", "another class", "unconstructed context"])
def test_constructor_needs_a_context_and_a_shader(trace_vk, context, vulkan_device, arguments, error):
    with pytest.raises(error):
        trace_vk.VulkanSceneManager(*arguments(trace_vk, context))


def test_module_functions_close_the_registration(trace_vk):
    assert list(vars(trace_vk))[-5:] == ["VulkanSceneManager", "_debug_turbid_samples_vulkan", "list_vulkan_devices",
                                         "HAS_OPTIX", "HAS_EMBREE"]


@pytest.mark.parametrize("content, message", [(None, "Vulkan shader not found: "),
                                              (b"\x03\x02#\x07\x00\x00", "Invalid SPIR-V shader: ")])
def test_trace_shader_is_read_at_the_first_build(trace_vk, context, vulkan_device, tmp_path, content, message):
    path = tmp_path / "trace.spv"
    if content is not None:
        path.write_bytes(content)
    s = trace_vk.VulkanSceneManager(context, str(path))
    s.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    with pytest.raises(RuntimeError, match="^" + message):
        s.build()
    assert (s.is_built(), s.geometry_build_revision()) == (False, 0)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before tracing rays$"):
        s.trace_closest(*down_ray())


def test_refit_needs_a_bottom_level_for_every_instanced_mesh(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context)
    late = s.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    s.add_instance(late, 5.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before updating instance transforms$"):
        s.refit_ias()
    assert (s.is_built(), s.geometry_build_revision()) == (False, 1)
    s.build()
    assert (s.num_instances(), s.geometry_build_revision()) == (2, 2)
    assert s.trace_closest(*down_ray(5.2))["instance_id"].tolist() == [1]


def test_a_refit_takes_in_instances_added_since_the_build(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context)
    s.add_instance(0, 5.0, 0.0, 0.0)
    assert not s.is_built()
    s.refit_ias()
    r = s.trace_closest(*down_ray(5.2))
    assert (r["instance_id"][0], r["global_primitive_id"][0], s.geometry_build_revision()) == (1, 1, 2)
    assert s.aabb() == ((0.0, 0.0, 0.0), (6.0, 1.0, 0.0))


def test_a_moved_instance_is_traced_only_after_the_refit(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context)
    moved = np.eye(3, 4, dtype=np.float32)
    moved[0, 3] = 3.0
    s.update_instance_transform(0, moved)
    assert not s.is_built()
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before tracing rays$"):
        s.trace_closest(*down_ray(3.2))
    s.refit_ias()
    assert s.is_built() and s.aabb() == ((3.0, 0.0, 0.0), (4.0, 1.0, 0.0))
    assert s.trace_closest(*down_ray(3.2))["hit"].tolist() == [True]
    with pytest.raises(IndexError, match="^Vulkan instance id is outside the scene$"):
        s.update_instance_transform(1, moved)


@pytest.mark.parametrize("call, argument, message", [
    ("add_instance_xform", [0.0] * 16, "transform must contain 12 floats"),
    ("add_instance_xform", np.float32(1.0), "transform must contain 12 floats"),
    ("update_instance_transform", np.zeros(11, np.float32), "transform must contain 12 floats"),
    ("add_instances_xform", np.zeros(24, np.float32), r"transforms must have shape \(N, 12\)"),
    ("add_instances_xform", np.zeros((2, 3, 4), np.float32), r"transforms must have shape \(N, 12\)"),
])
def test_transform_arguments_are_checked_before_the_scene_changes(scene, call, argument, message):
    mesh = scene.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(scene, call)(0, argument)
    assert scene.num_instances() == 1


def test_instance_offsets_have_no_defaults(scene):
    # Unlike the CPU module's, the Vulkan add_instance needs x, y and z.
    mesh = scene.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    with pytest.raises(TypeError):
        scene.add_instance(mesh)
    assert scene.num_instances() == 0
    assert scene.add_instance(mesh, 1.0, 2.0, 3.0) == 0


@pytest.mark.parametrize("transform", [np.eye(3, 4), np.eye(3, 4).ravel(), np.eye(3, 4).reshape(1, 12)])
def test_any_shape_of_twelve_values_places_an_instance(scene, transform):
    mesh = scene.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    transform = transform.copy()
    transform.flat[3] = 5.0  # row-major: the x translation
    assert scene.add_instance_xform(mesh, transform) == 0
    assert scene.add_instances_xform(mesh, np.zeros((0, 12), np.float32)) == 1
    scene.build()
    assert scene.aabb() == ((5.0, 0.0, 0.0), (6.0, 1.0, 0.0))


def test_primitive_count_beyond_int32_overflows(scene):
    # 2^16 triangles under 2^15 instances: one past the int32 range.
    indices = np.zeros((1 << 16, 3), np.int32)
    mesh = scene.add_mesh(TRIANGLE, NO_NORMALS, indices)
    scene.add_instances_xform(mesh, np.tile(np.eye(3, 4, dtype=np.float32).ravel(), ((1 << 15), 1)))
    with pytest.raises(OverflowError, match="^Vulkan primitive count exceeds int range$"):
        scene.n_primitives()


def zero_stride_rows(value, count, dtype):
    return np.broadcast_to(np.asarray(value, dtype), (count, 3))


@pytest.mark.parametrize("vertex_rows, triangle_rows, message", [
    (10**8, 10**8, r"Vulkan: the scene's meshes would hold 100000004 vertices, above the \d+ that the device's "
                   r"maxStorageBufferRange of \d+ bytes addresses"),
    (3, 10**8, r"Vulkan: the scene's meshes would hold 100000002 triangles, above the \d+ that the device's "
               r"maxStorageBufferRange of \d+ bytes addresses"),
])
def test_meshes_beyond_the_device_tables_are_refused_before_their_rows_are_copied(trace_vk, context, vulkan_device,
                                                                                   vertex_rows, triangle_rows,
                                                                                   message):
    # A built scene that holds a mesh already: the rows are totalled. The
    # arrays are zero-stride, so a copy would be what costs memory.
    scene = lambertian_ground(trace_vk, 0.3, size=4, context=context)
    before = (scene.total_triangles(), scene.geometry_build_revision())
    with pytest.raises(OverflowError, match=f"^{message}$"):
        scene.add_mesh(zero_stride_rows(0.0, vertex_rows, np.float32), zero_stride_rows(0.0, vertex_rows, np.float32),
                       zero_stride_rows(0, triangle_rows, np.int32))
    assert (scene.total_triangles(), scene.geometry_build_revision(), scene.is_built()) == (*before, True)


@pytest.mark.parametrize("place, bounds", [
    (("add_instance", 10.0, 0.0, 0.0, 2.0), ((10.0, 0.0, 0.0), (12.0, 2.0, 0.0))),
    (("add_instance", 1.0, 2.0, 3.0), ((1.0, 2.0, 3.0), (2.0, 3.0, 3.0))),
    # Rotated 45 degrees about z: the vertices, not the corners of their box.
    (("add_instance_xform", np.array([[math.sqrt(0.5), -math.sqrt(0.5), 0, 0], [math.sqrt(0.5), math.sqrt(0.5), 0, 0],
                                      [0, 0, 1, 0]], np.float32)),
     ((-math.sqrt(0.5), 0.0, 0.0), (math.sqrt(0.5), math.sqrt(0.5), 0.0))),
])
def test_bounds_fold_every_instanced_vertex(scene, place, bounds):
    mesh = scene.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    getattr(scene, place[0])(mesh, *place[1:])
    scene.build()
    np.testing.assert_allclose(np.array(scene.aabb()), np.array(bounds), atol=1e-6)
    assert scene.max_height() == bounds[1][2] and scene.min_height() == bounds[0][2]


# --- the closest-hit query ------------------------------------------------------------------

def cpu_triangle_scene(trace_cpu, indices, transform=None):
    s = trace_cpu.EmbreeSceneManager()
    s.add_mesh(TRIANGLE, NO_NORMALS, indices)
    s.add_instance_xform(0, (np.eye(3, 4, dtype=np.float32) if transform is None else transform).ravel())
    s.build()
    return s


MIRROR_X = np.array([[-1, 0, 0, 1], [0, 1, 0, 0], [0, 0, 1, 0]], np.float32)


@pytest.mark.parametrize("indices", [CCW, CW], ids=["ccw", "cw"])
@pytest.mark.parametrize("transform", [None, MIRROR_X], ids=["identity", "mirrored"])
def test_face_side_is_the_cpu_modules(trace_vk, trace_cpu, context, vulkan_device, indices, transform):
    s = new_scene(trace_vk, context)
    s.add_mesh(TRIANGLE, NO_NORMALS, indices)
    s.add_instance_xform(0, np.eye(3, 4, dtype=np.float32) if transform is None else transform)
    s.build()
    x = 0.8 if transform is not None else 0.2
    origins = np.array([[x, 0.2, 1.0], [x, 0.2, -1.0]], np.float32)
    directions = np.array([[0, 0, -1], [0, 0, 1]], np.float32)
    r = s.trace_closest(origins, directions)
    c = cpu_triangle_scene(trace_cpu, indices, transform).trace_closest(origins, directions)
    assert r["hit"].all() and c["hit"].all()
    assert r["is_back_face"].tolist() == c["is_back_face"].tolist()
    assert r["is_back_face"][0] != r["is_back_face"][1]
    np.testing.assert_allclose(r["geometric_normal"], c["geometric_normal"], atol=1e-6)


def test_rays_a_query_cannot_take_are_refused(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context)
    assert closest_hit_cases.check_refusals(s, (0.2, 0.2, 1.0), (0.0, 0.0, -1.0), ValueError) == {}


def test_directions_as_given_and_a_miss_at_t_max(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context)
    assert closest_hit_cases.check_intervals(s, (0.2, 0.2, 1.0), (0.0, 0.0, -2.0), 0.5) == {}


@pytest.mark.parametrize("scale, fault", [(0.0, "invertible"), (float("nan"), "finite"), (float("inf"), "finite")])
def test_instances_a_query_cannot_traverse_are_refused_by_the_queries(scene, scale, fault):
    # The build stores them, as every module's does; the top level keeps
    # them out of every ray's way until they are mended.
    scene.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.add_instance(0, 0.0, 0.0, 0.0, scale)
    scene.build()
    with pytest.raises(ValueError, match=f"^add_instance: the transform of instance 1 must be {fault}$"):
        scene.trace_closest(*down_ray())
    scene.update_instance_transform(1, np.array([1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0], np.float32))
    scene.refit_ias()
    assert scene.trace_closest(*down_ray(5.2))["instance_id"].tolist() == [1]


def test_hit_and_miss_records(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context)
    origins = np.array([[0.2, 0.2, 1.0], [0.2, 0.2, 1.0]], np.float32)
    directions = np.array([[0, 0, -1], [0, 0, 1]], np.float32)
    r = s.trace_closest(origins, directions)
    assert list(r) == KEYS
    assert r["t"][0] == pytest.approx(1.0, abs=1e-6)
    assert [r[k][0] for k in ("hit", "is_back_face", "instance_id", "primitive_id", "global_primitive_id",
                              "material_id")] == [True, False, 0, 0, 0, 0]
    assert r["geometric_normal"][0].tolist() == [0, 0, 1] and r["normal"][0].tolist() == [0, 0, 1]
    assert r["t"][1] == np.float32(1e30)
    assert [r[k][1] for k in ("hit", "is_back_face", "instance_id", "primitive_id", "global_primitive_id",
                              "material_id")] == [False, False, -1, -1, -1, -1]
    assert r["geometric_normal"][1].tolist() == [0, 0, 1] and r["normal"][1].tolist() == [0, 0, 1]
    assert r["reflectance"].shape == (2, 1) and r["reflectance"][1, 0] == 0.0


def test_shading_normals_blend_the_vertex_normals_through_the_placement(trace_vk, context, vulkan_device):
    s = new_scene(trace_vk, context)
    normals = np.array([[1, 0, 1], [1, 0, 1], [1, 0, 1]], np.float32)
    s.add_mesh(TRIANGLE, normals, CCW)
    s.add_instance_xform(0, np.array([[2, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], np.float32))
    s.build()
    r = s.trace_closest(*down_ray(0.4))
    # (1, 0, 1) under the inverse transpose of diag(2, 1, 1): (0.5, 0, 1).
    np.testing.assert_allclose(r["normal"][0], np.array([0.5, 0, 1]) / math.sqrt(1.25), atol=1e-6)


def test_a_placement_at_a_small_scale_is_hit_and_shaded(trace_vk, context, vulkan_device):
    # The triangle written in units of 0.1 mm: |det| 1e-12 of a placement
    # that is far from singular at its own scale.
    s = new_scene(trace_vk, context)
    s.add_mesh(TRIANGLE * np.float32(1e4), np.tile(np.float32([1, 0, 1]), (3, 1)), CCW)
    s.add_instance(0, 0.0, 0.0, 0.0, 1e-4)
    s.build()
    r = s.trace_closest(*down_ray(0.2, 0.2))
    assert r["instance_id"].tolist() == [0] and r["t"][0] == pytest.approx(1.0, abs=1e-6)
    np.testing.assert_allclose(r["normal"][0], np.array([1, 0, 1]) / math.sqrt(2), atol=1e-6)


def test_reflectance_reads_the_side_hit(trace_vk, context, vulkan_device):
    s = new_scene(trace_vk, context)
    s.set_num_bands(2)
    s.upload_spectral_params(np.array([0.1, 0.2, 0.3, 0.4], np.float32))
    front = s.add_material(13, 0)  # diffuse transmitter: front block, then back block
    s.add_mesh(TRIANGLE, NO_NORMALS, CCW, front)
    s.build()
    origins = np.array([[0.2, 0.2, 1.0], [0.2, 0.2, -1.0]], np.float32)
    directions = np.array([[0, 0, -1], [0, 0, 1]], np.float32)
    r = s.trace_closest(origins, directions)
    assert r["is_back_face"].tolist() == [False, True]
    np.testing.assert_array_equal(r["reflectance"], np.array([[0.1, 0.2], [0.3, 0.4]], np.float32))


def test_textured_front_reflectance_is_refused(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context, build=False)
    s.upload_spectral_params(np.array([0.5], np.float32))
    material = s.add_material(14, 0, [], 0, "surface.lambertian")
    texture = s.add_texture2d(1, 1, 1, np.array([0.5], np.float32), np.zeros(0, np.float32), 0, 0, 0, 0.0)
    s.bind_material_texture(material, 1, texture)
    s.build()
    with pytest.raises(RuntimeError, match="interaction-aware spatial Field; no representative fallback"):
        s.trace_closest(*down_ray())


def test_empty_batches(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context, build=False)
    empty = np.zeros((0, 3), np.float32)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before tracing rays$"):
        s.trace_closest(empty, empty)
    s.set_num_bands(3)
    s.build()
    r = s.trace_closest(empty, empty)
    assert list(r) == KEYS
    assert all(len(r[k]) == 0 for k in KEYS) and r["reflectance"].shape == (0, 3)
    with pytest.raises(ValueError, match=r"^origins and directions must have matching shape \(N, 3\)$"):
        s.trace_closest(np.zeros((2, 4), np.float32), np.zeros((2, 4), np.float32))


def test_query_buffers_grow_by_doubling(trace_vk, context, vulkan_device):
    s = triangle_scene(trace_vk, context)
    for n in (10, 65, 10, 300):
        origins = np.tile([[0.2, 0.2, 1.0]], (n, 1)).astype(np.float32)
        directions = np.tile([[0.0, 0.0, -1.0]], (n, 1)).astype(np.float32)
        assert s.trace_closest(origins, directions)["hit"].all()


def test_batches_beyond_one_dispatch_row_fold_the_grid(trace_vk, context, vulkan_device):
    # 65,536 workgroups of 64: past the 65,535 a dispatch may have along x.
    n = 4_194_305
    s = triangle_scene(trace_vk, context)
    origins = np.empty((n, 3), np.float32)
    origins[:] = (0.25, 0.25, 1.0)
    origins[:, 2] += np.arange(n, dtype=np.float32) * np.float32(1e-7)
    directions = np.zeros((n, 3), np.float32)
    directions[:, 2] = -1.0
    r = s.trace_closest(origins, directions)
    assert r["hit"].all()
    np.testing.assert_allclose(r["t"][-64:], origins[-64:, 2], rtol=1e-6)


# --- agreement with the CPU module -----------------------------------------------------------

PLACEMENTS = [
    np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], np.float32),
    np.array([[-1, 0, 0, 25], [0, 1, 0, 0], [0, 0, 1, 0]], np.float32),  # mirrored
    np.array([[1, 0.4, 0, 0], [0, 1, 0.3, 12], [0.2, 0, 1.5, 0]], np.float32),  # sheared
]


def edge_distance(vertices, origin, direction):
    """Smallest barycentric coordinate of the ray's crossing of the triangle's
    plane (negative outside)."""
    p0, p1, p2 = vertices
    e1, e2 = p1 - p0, p2 - p0
    q = np.cross(direction, e2)
    det = np.dot(e1, q)
    s = origin - p0
    u = np.dot(s, q) / det
    v = np.dot(direction, np.cross(s, e1)) / det
    return min(u, v, 1 - u - v)


def grazes(vertices, origin, direction):
    """Whether the ray passes within 1e-4 of an edge of the triangle or along its plane."""
    normal = np.cross(vertices[1] - vertices[0], vertices[2] - vertices[0])
    cosine = abs(np.dot(normal, direction)) / (np.linalg.norm(normal) * np.linalg.norm(direction))
    return cosine < 1e-3 or abs(edge_distance(vertices, origin, direction)) < 1e-4


def test_closest_hits_agree_with_the_cpu_module(trace_vk, trace_cpu, context, vulkan_device):
    rng = np.random.default_rng(11)
    centres = rng.uniform(0, 10, (2000, 3)).astype(np.float32)
    vertices = (centres[:, None, :] + rng.uniform(-0.4, 0.4, (2000, 3, 3))).reshape(-1, 3).astype(np.float32)
    indices = np.arange(6000, dtype=np.int32).reshape(-1, 3)
    scenes = []
    for module in (trace_vk, trace_cpu):
        s = new_scene(module, context) if module is trace_vk else new_scene(module)
        mesh = s.add_mesh(vertices, NO_NORMALS, indices)
        for placement in PLACEMENTS:
            s.add_instance_xform(mesh, placement.ravel())
        s.build()
        scenes.append(s)
    # Rays from around the scene at random points of random placed triangles.
    world = scenes[1].primitive_geometry()["vertices"].astype(np.float64)
    n = 20_000
    weights = rng.dirichlet(np.ones(3), n)
    targets = np.einsum("nk,nkj->nj", weights, world[rng.integers(0, len(world), n)])
    origins = rng.uniform(-5, 30, (n, 3)).astype(np.float32)
    directions = (targets - origins).astype(np.float32)
    v, c = (s.trace_closest(origins, directions) for s in scenes)
    same = (v["hit"] == c["hit"]) & (v["instance_id"] == c["instance_id"]) & (v["primitive_id"] == c["primitive_id"])
    assert c["hit"].mean() > 0.99
    assert same.mean() >= 0.999, f"{(~same).sum()} of {n} rays differ"

    # A ray that differs grazes an edge of a triangle one backend reported
    # (one backend took the edge, the other passed it by), or runs within a
    # thousandth of a radian of its plane, where float32 tests of the two
    # drivers' arithmetic may part.
    for i in np.flatnonzero(~same):
        grazed = [grazes(world[r["global_primitive_id"][i]], origins[i].astype(np.float64),
                         directions[i].astype(np.float64)) for r in (v, c) if r["hit"][i]]
        assert any(grazed), f"ray {i} differs away from an edge"

    hit = same & c["hit"]
    # Along a grazing ray a tiny offset off the plane is a long way in t, so
    # t is compared where the ray meets the plane at more than 0.6 degrees,
    # and everywhere as the offset along the normal.
    unit = directions / np.linalg.norm(directions, axis=1, keepdims=True)
    cosine = np.abs(np.sum(unit * c["geometric_normal"], axis=1))
    steep = hit & (cosine >= 1e-2)
    assert steep.sum() >= 0.99 * hit.sum()
    np.testing.assert_allclose(v["t"][steep], c["t"][steep], rtol=1e-4)
    assert (np.abs(v["t"] - c["t"])[hit] * cosine[hit] <= 1e-4 * c["t"][hit]).all()
    np.testing.assert_allclose(v["geometric_normal"][hit], c["geometric_normal"][hit], atol=1e-4)
    np.testing.assert_allclose(v["normal"][hit], c["normal"][hit], atol=1e-4)
    assert (v["is_back_face"][hit] == c["is_back_face"][hit]).all()
    assert (v["global_primitive_id"][hit] == c["global_primitive_id"][hit]).all()


# --- lifetimes -------------------------------------------------------------------------------

def test_scene_keeps_its_context_alive(trace_vk, vulkan_device):
    ctx = trace_vk.VulkanContext()
    alive = weakref.ref(ctx)
    s = triangle_scene(trace_vk, ctx)
    del ctx
    gc.collect()
    assert alive() is not None
    assert s.trace_closest(*down_ray())["hit"].tolist() == [True]
    del s
    gc.collect()
    assert alive() is None


def test_a_scene_never_built_still_persists_the_pipeline_cache(trace_vk, vulkan_device, tmp_path):
    ctx = trace_vk.VulkanContext(pipeline_cache_directory=str(tmp_path))
    location = pathlib.Path(ctx.pipeline_cache_location())
    s = new_scene(trace_vk, ctx)
    assert not location.exists()
    del s
    gc.collect()
    assert location.exists()


# --- passive source contract -----------------------------------------------------------------

def test_passive_source_contract(trace_vk, scene):
    record = trace_vk._test_passive_source_contract_vulkan(scene, 1, 0.0, math.pi, 0.0)
    assert [record[k] for k in ("backend", "workflow", "executor", "native", "source_mode")] == [
        "vulkan", "passive_source_evaluation", "vulkan.cpp.passive_source_contract", True, "thermal"]
    assert record["radiance"] == pytest.approx(1.0, abs=1e-6)
    with pytest.raises(ValueError, match="^reserved passive source mode$"):
        trace_vk._test_passive_source_contract_vulkan(scene, 3, 0.0, 0.0, 0.0)
    with pytest.raises(TypeError, match="VulkanSceneManager"):
        trace_vk._test_passive_source_contract_vulkan(None, 0, 0.0, 0.0, 0.0)


# --- primitive tables and host-state setters --------------------------------------------------


def test_primitive_tables_match_the_cpu_module(trace_vk, trace_cpu, context, vulkan_device):
    vk, cpu = placed_squares(trace_vk, context), placed_squares(trace_cpu)
    assert vk.n_primitives() == cpu.n_primitives() == 6
    assert list(vk.instance_triangle_counts()) == [2, 2, 2]
    assert list(vk.get_instance_primitive_offsets()) == [0, 2, 4, 6]
    np.testing.assert_array_equal(vk.get_primitive_mat_ids(), cpu.get_primitive_mat_ids())
    np.testing.assert_allclose(vk.get_primitive_areas(), cpu.get_primitive_areas(), atol=1e-6)
    np.testing.assert_allclose(vk.get_primitive_normals(), cpu.get_primitive_normals(), atol=1e-6)
    vk_geometry, cpu_geometry = vk.primitive_geometry(), cpu.primitive_geometry()
    assert vk_geometry.keys() == cpu_geometry.keys()
    for key in cpu_geometry:
        np.testing.assert_allclose(vk_geometry[key], cpu_geometry[key], atol=1e-6, err_msg=key)


@pytest.mark.parametrize("offset, values, error", [
    (2, np.ones(2, np.float32), None),
    (3, np.ones(2, np.float32), "Vulkan spectral update is outside the buffer"),
    (-1, np.ones(1, np.float32), "Vulkan spectral update is outside the buffer"),
    (4, np.ones(0, np.float32), None),
])
def test_spectral_updates_stay_inside_the_buffer(scene, offset, values, error):
    scene.upload_spectral_params(np.zeros(4, np.float32))
    if error is None:
        scene.update_spectral_params(offset, values)
    else:
        with pytest.raises(IndexError, match=error):
            scene.update_spectral_params(offset, values)


@pytest.mark.parametrize("values, error, message", [
    # As upload_spectral_params and the twins: one value per element, in a flat array.
    (np.ones((2, 2), np.float32), ValueError, r"^array has incorrect number of dimensions: 2; expected 1: parameters"),
    (np.float32(1.0), ValueError, r"^array has incorrect number of dimensions: 0; expected 1: parameters"),
])
def test_spectral_updates_take_flat_values(scene, values, error, message):
    scene.upload_spectral_params(np.zeros(4, np.float32))
    with pytest.raises(error, match=message):
        scene.update_spectral_params(0, values)


def test_a_spectral_update_needs_a_table(scene):
    with pytest.raises(RuntimeError, match="^Spectral params not uploaded yet$"):
        scene.update_spectral_params(0, np.ones(1, np.float32))


def test_instance_updates_need_an_instance_and_a_refit(scene):
    scene.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    scene.add_instance(0, 0, 0, 0)
    scene.add_instance(0, 2, 0, 0)
    scene.build()
    for bad in (-1, 2):
        with pytest.raises(IndexError, match="Vulkan instance id is outside the scene"):
            scene.update_instance_transform(bad, np.eye(3, 4, dtype=np.float32))
    assert scene.is_built()
    scene.update_instance_transform(1, np.eye(3, 4, dtype=np.float32))
    assert not scene.is_built()
    scene.refit_ias()
    assert scene.is_built()


def test_small_setters_of_the_scene_surface(scene):
    scene.add_mesh(TRIANGLE, NO_NORMALS, CCW)
    scene.add_instance(0, 0, 0, 0)
    assert scene.add_instances_xform(0, np.zeros((0, 12), np.float32)) == 1
    with pytest.raises(ValueError, match=re.escape("transforms must have shape (N, 12)")):
        scene.add_instances_xform(0, np.zeros(24, np.float32))
    with pytest.raises(TypeError):
        scene.set_num_bands(n=3)
    scene.set_populate_primitive_soa(False)
    assert scene.is_populate_primitive_soa()
    emissivities = scene.get_primitive_emissivities()
    assert emissivities.dtype == np.float32 and emissivities.size == 0


def test_sif_source_field_lengths_are_named_in_order(trace_vk, context, vulkan_device):
    # Two instances, one band, stride 2, 1 x 1 orientation bins; each case
    # puts one array off and every array after it too.
    s = triangle_scene(trace_vk, context, build=False)
    s.add_instance(0, 0.0, 0.0, 0.0, 1.0)
    s.add_instance(0, 5.0, 0.0, 0.0, 1.0)
    good = [np.zeros(k, np.float32) for k in (4, 2, 4, 4, 6, 6)] + [np.ones(6, np.int32)]
    names = ["spatial spectra", "orientation spectra", "joint spectra", "direct joint spectra",
             "bounds / grid dims"]
    for first, name in enumerate(names):
        arrays = [np.append(a, a[:1]) if k >= first else a for k, a in enumerate(good)]
        with pytest.raises(ValueError) as refused:
            s.set_instance_sif_source_fields(*arrays, 1, 2, 1, 1)
        assert str(refused.value) == f"Vulkan instance SIF {name} size mismatch"
    s.set_instance_sif_source_fields(*good, 1, 2, 1, 1)


def test_sif_source_fields_need_positive_dimensions_first(scene):
    empty = np.zeros(0, np.float32)
    with pytest.raises(ValueError, match="Vulkan instance SIF source fields: dimensions must be positive"):
        scene.set_instance_sif_source_fields(empty, empty, empty, empty, empty, empty, np.zeros(0, np.int32), 0, 1,
                                             1, 1)


# --- the Python surface ----------------------------------------------------------------------

# The scene methods by registration group: scene description, build and
# primitive tables; optical turbid media, then the optical simulations;
# thermal and SIF state. The query methods come last.
SCENE_METHODS = [
    "__init__", "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform",
    "update_instance_transform", "refit_ias", "refit_instances", "set_num_bands", "set_field_program_requirements",
    "add_material", "add_texture2d", "add_rgb_texture2d", "bind_material_texture", "upload_spectral_params",
    "update_spectral_params", "geometry_build_revision", "set_emitter", "update_emitter_direction", "set_sensor",
    "set_sky", "set_directional_sky", "set_hw_sky", "set_repetitive", "n_primitives", "instance_triangle_counts",
    "get_instance_primitive_offsets", "is_populate_primitive_soa", "set_populate_primitive_soa",
    "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals", "primitive_geometry",
    "repetitive_config", "set_measurement_plane", "clear_for_reuse", "build_reuse_geometry", "build_reuse_gas",
    "build", "is_built", "has_meshes", "has_gpu_meshes", "num_instances", "total_triangles", "max_height",
    "min_height", "aabb", "sensor_config"]
MEDIA_METHODS = [
    "set_optical_turbid_media", "set_homogeneous_medium", "num_optical_turbid_media", "material_medium_ids",
    "optical_turbid_medium", "sample_combined_free_path", "conditional_hotspot_transmittance"]
OPTICAL_SIMULATIONS = ["simulate_backward", "simulate_four_component"]
THERMAL_METHODS = [
    "set_thermal_mode", "thermal_mode", "band_wavelengths", "set_primitive_emissivities",
    "get_primitive_emissivities", "set_primitive_temperatures", "clear_primitive_temperatures",
    "get_primitive_temperatures", "set_primitive_sif_spectra", "set_primitive_sif_spectra_sided",
    "set_primitive_fluorescence_state_sided", "clear_primitive_sif_spectra", "set_instance_turbid_thermal_state",
    "clear_instance_turbid_thermal_state", "set_instance_sif_spectra", "clear_instance_sif_spectra",
    "set_instance_sif_source_fields", "clear_instance_sif_source_fields", "set_sif_only_mode"]
ACTIVE_SENSOR_METHODS = ["run_microwave_wavefront", "simulate_lidar"]


def test_scene_methods_are_registered_in_their_groups_order(trace_vk):
    # A class's attributes keep their registration order; the simulations
    # of the other groups join their lists as they arrive.
    groups = SCENE_METHODS + MEDIA_METHODS + OPTICAL_SIMULATIONS + THERMAL_METHODS + ACTIVE_SENSOR_METHODS
    registered = [name for name in vars(trace_vk.VulkanSceneManager) if name in set(groups)]
    assert registered == groups


def test_setters_take_the_vulkan_argument_names(scene):
    scene.set_sensor(type=0, width=2, height=2, ortho_w=1.0, ortho_h=1.0,
                     camera_transform=np.eye(4, dtype=np.float32).ravel())
    scene.set_repetitive(count=3, scene_x_size=10.0, scene_y_size=20.0)
    assert scene.repetitive_config() == (3, 10.0, 20.0)
    scene.set_measurement_plane(1.5)
    with pytest.raises(TypeError):
        scene.set_measurement_plane(height=1.5)
    with pytest.raises(TypeError):
        scene.set_sensor(0, 2, 2, 1.0, 1.0, cam_xform=np.eye(4, dtype=np.float32).ravel())


def test_a_thermal_run_names_one_band_in_the_singular(trace_vk, context, vulkan_device):
    scene = lambertian_ground(trace_vk, 0.3, size=4, context=context)
    scene.set_thermal_mode(True, [10000.0, 11000.0])
    scene.set_num_bands(1)
    scene.build()
    with pytest.raises(ValueError, match="; the scene has 1 band and 2 wavelengths$"):
        scene.run_energy_balance_gpu(1, 1, 0.0, 0.0, 300.0, 0.0, 0.0, 1.0, False)
