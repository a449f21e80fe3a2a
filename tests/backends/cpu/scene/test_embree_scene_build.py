"""Building EmbreeSceneManager scenes on Embree and querying them: closest
hits, refits, instance updates, reuse and the per-primitive views."""

import threading

import numpy as np
import pytest

import closest_hit_cases
from scenes import NO_NORMALS as NN
from scenes import box, quad, terrain

QV, QI = quad(0, 0, 1, 1)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)
MISS_T = float(np.float32(1e30))
HIT_KEYS = ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face", "normal",
            "geometric_normal", "material_id"]


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


@pytest.fixture
def quad_scene(scene):
    """The quad scaled 2 and moved to (1, 2, 3), built: it covers [1, 3] x [2, 4] at z = 3."""
    scene.add_mesh(QV, NN, QI, material_id=7)
    scene.add_instance(0, 1, 2, 3, 2)
    scene.build()
    return scene


def rays(*pairs):
    origins = np.array([p[0] for p in pairs], np.float32).reshape(-1, 3)
    directions = np.array([p[1] for p in pairs], np.float32).reshape(-1, 3)
    return origins, directions


def down_at(scene, x, y):
    """Hit of a ray straight down onto (x, y) from z = 10."""
    return scene.trace_closest(*rays(((x, y, 10), (0, 0, -1))))


def test_build_records_bounds_and_revision(quad_scene):
    assert quad_scene.is_built() is True
    assert quad_scene.geometry_build_revision() == 1
    assert quad_scene.aabb() == ((1.0, 2.0, 3.0), (3.0, 4.0, 3.0))
    assert quad_scene.max_height() == quad_scene.min_height() == 3.0


def test_hits_from_above_and_below(quad_scene):
    result = quad_scene.trace_closest(*rays(((2, 3, 10), (0, 0, -2)), ((2, 3, -1), (0, 0, 1))))
    assert list(result) == HIT_KEYS
    assert {k: v.dtype for k, v in result.items()} == {
        "t": np.float32, "instance_id": np.int32, "primitive_id": np.int32, "global_primitive_id": np.int32,
        "hit": np.bool_, "is_back_face": np.bool_, "normal": np.float32, "geometric_normal": np.float32,
        "material_id": np.int32}
    # t counts lengths of the unnormalised direction: 7 units down at speed 2.
    np.testing.assert_array_equal(result["t"], [3.5, 4.0])
    np.testing.assert_array_equal(result["hit"], [True, True])
    np.testing.assert_array_equal(result["is_back_face"], [False, True])
    # The normals are turned toward the ray.
    np.testing.assert_array_equal(result["geometric_normal"], [[0, 0, 1], [0, 0, -1]])
    np.testing.assert_array_equal(result["normal"], [[0, 0, 1], [0, 0, -1]])
    np.testing.assert_array_equal(result["instance_id"], [0, 0])
    np.testing.assert_array_equal(result["material_id"], [7, 7])


def test_miss_carries_the_defaults(quad_scene):
    result = quad_scene.trace_closest(*rays(((9, 9, 10), (0, 0, -1))))
    assert result["t"][0] == MISS_T
    assert not result["hit"][0] and not result["is_back_face"][0]
    assert (result["instance_id"][0], result["primitive_id"][0], result["global_primitive_id"][0],
            result["material_id"][0]) == (-1, -1, -1, -1)
    np.testing.assert_array_equal(result["normal"], [[0, 0, 1]])
    np.testing.assert_array_equal(result["geometric_normal"], [[0, 0, 1]])


def test_t_range(quad_scene):
    origins, directions = rays(((2, 3, 3.00005), (0, 0, -1)), ((2, 3, 10), (0, 0, -1)))
    # The default t_min of 1e-4 ignores the plane 5e-5 below the first origin.
    assert quad_scene.trace_closest(origins, directions)["hit"].tolist() == [False, True]
    assert quad_scene.trace_closest(origins, directions, t_min=0.0)["hit"].tolist() == [True, True]
    result = quad_scene.trace_closest(origins, directions, 0.0, 5.0)
    assert result["hit"].tolist() == [True, False]
    assert result["t"][1] == 5.0


def test_queries_without_a_defined_answer_are_refused(quad_scene):
    assert closest_hit_cases.check_refusals(quad_scene, (2.0, 3.0, 10.0), (0.0, 0.0, -1.0), ValueError) == {}


def test_a_miss_reports_t_max(quad_scene):
    assert closest_hit_cases.check_intervals(quad_scene, (2.0, 3.0, 10.0), (0.0, 0.0, -2.0), 3.5) == {}


@pytest.mark.parametrize("origins, directions", [
    (np.zeros((4, 3)), np.zeros((5, 3))),
    (np.zeros(4), np.zeros(4)),
    (np.zeros((4, 2)), np.zeros((4, 2))),
])
def test_trace_closest_shapes(quad_scene, origins, directions):
    with pytest.raises(ValueError, match=r"^origins and directions must have matching shape \(N, 3\)$"):
        quad_scene.trace_closest(origins, directions)


@pytest.mark.parametrize("n_rays", [0, 3])
def test_unbuilt_scene_refuses_queries(scene, n_rays):
    scene.add_mesh(QV, NN, QI)
    scene.add_instance(0)
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        scene.trace_closest(np.zeros((n_rays, 3)), np.ones((n_rays, 3)))


def test_refit_and_instance_update_errors(scene):
    with pytest.raises(RuntimeError, match=r"^refit_ias: scene not built. Call build\(\) first.$"):
        scene.refit_ias()
    with pytest.raises(RuntimeError, match=r"^refit_ias: scene not built. Call build\(\) first.$"):
        scene.refit_instances()
    scene.add_mesh(QV, NN, QI)
    scene.add_instance(0)
    for bad_id in (1, -1):
        with pytest.raises(RuntimeError, match="^update_instance_transform: id out of range$"):
            scene.update_instance_transform(bad_id, IDENTITY)
    with pytest.raises(ValueError, match=r"^xform must have shape \(12,\)$"):
        scene.update_instance_transform(0, IDENTITY.reshape(3, 4))


@pytest.mark.parametrize("refit", ["refit_ias", "refit_instances"])
def test_instance_update_takes_effect_at_refit(quad_scene, refit):
    moved = np.array([2, 0, 0, 11, 0, 2, 0, 2, 0, 0, 2, 5], np.float32)  # now [11, 13] x [2, 4] at z = 5
    quad_scene.update_instance_transform(0, moved)
    # Stored, but queries keep the old placement until the refit.
    assert down_at(quad_scene, 2, 3)["hit"][0]
    assert not down_at(quad_scene, 12, 3)["hit"][0]
    assert quad_scene.geometry_build_revision() == 1
    getattr(quad_scene, refit)()
    assert quad_scene.geometry_build_revision() == 2
    assert not down_at(quad_scene, 2, 3)["hit"][0]
    assert down_at(quad_scene, 12, 3)["t"][0] == 5.0
    assert quad_scene.aabb() == ((11.0, 2.0, 5.0), (13.0, 4.0, 5.0))
    # The per-primitive views follow the tables at once.
    assert quad_scene.primitive_geometry()["vertices"][0, 0].tolist() == [11, 2, 5]


def test_identity_scene_hits_as_its_instanced_twin(scene):
    """Identity instances are traced through one flat scene: each hit must still name its instance, mesh
    triangle and material, and move with a refit, and once the instance is back at the identity the
    instanced scene the refit made hits exactly where the flat one did."""
    vertices, indices = terrain(8, 10.0)
    scene.add_mesh(vertices, NN, indices, material_id=3)
    leaves, leaf_indices = box((2, 2, 3), (6, 7, 4))
    scene.add_mesh(leaves, NN, leaf_indices, material_id=5)
    scene.add_instance(0, 0, 0, 0)
    scene.add_instance(1, 0, 0, 0)
    scene.build()
    rng = np.random.default_rng(7)
    origins = np.column_stack([rng.uniform(2, 8, (400, 2)), np.full(400, 20.0)])
    directions = np.column_stack([rng.uniform(-0.1, 0.1, (400, 2)), -np.ones(400)])
    origins, directions = origins.astype(np.float32), directions.astype(np.float32)
    flat = scene.trace_closest(origins, directions)
    on_leaves = flat["instance_id"] == 1
    assert on_leaves.any() and (flat["instance_id"] == 0).any() and flat["hit"].all()
    assert (flat["material_id"] == np.where(on_leaves, 5, 3)).all()
    assert (flat["global_primitive_id"] == flat["primitive_id"] + np.where(on_leaves, len(indices), 0)).all()
    away = IDENTITY.copy()
    away[3] = 50.0
    scene.update_instance_transform(1, away)
    assert (scene.trace_closest(origins, directions)["instance_id"] == flat["instance_id"]).all()
    scene.refit_ias()
    assert (scene.trace_closest(origins, directions)["instance_id"] == 0).all()
    scene.update_instance_transform(1, IDENTITY)
    scene.refit_ias()
    instanced = scene.trace_closest(origins, directions)
    for key in HIT_KEYS:
        np.testing.assert_array_equal(instanced[key], flat[key], err_msg=key)


def test_geometry_added_after_build_unbuilds_the_scene(quad_scene):
    quad_scene.add_instance(0, 10, 0, 0)
    assert quad_scene.is_built() is False
    assert quad_scene.n_primitives() == 4
    assert quad_scene.geometry_build_revision() == 1
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        down_at(quad_scene, 10.5, 0.5)
    with pytest.raises(RuntimeError, match="^refit_ias: scene not built"):
        quad_scene.refit_ias()
    with pytest.raises(RuntimeError, match=r"^build_reuse_geometry: no Embree scenes for the current geometry"):
        quad_scene.build_reuse_geometry()
    quad_scene.build()
    assert quad_scene.geometry_build_revision() == 2
    assert down_at(quad_scene, 10.5, 0.5)["instance_id"][0] == 1
    # An empty batch changes nothing, the built flag included.
    quad_scene.add_instances_xform(0, np.zeros((0, 12), np.float32))
    assert quad_scene.is_built()
    quad_scene.add_mesh(QV, NN, QI)
    assert quad_scene.is_built() is False


def test_reuse_keeps_revision_and_hits(quad_scene):
    before = down_at(quad_scene, 2, 3)
    quad_scene.clear_for_reuse()
    # Its materials went: no query before the next build.
    assert quad_scene.is_built() is False
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        down_at(quad_scene, 2, 3)
    quad_scene.build_reuse_geometry()
    quad_scene.build_reuse_gas()
    assert quad_scene.is_built()
    assert quad_scene.geometry_build_revision() == 1
    assert quad_scene.aabb() == ((1.0, 2.0, 3.0), (3.0, 4.0, 3.0))
    after = down_at(quad_scene, 2, 3)
    for key in HIT_KEYS:
        np.testing.assert_array_equal(after[key], before[key])


@pytest.mark.parametrize("method", ["build_reuse_geometry", "build_reuse_gas"])
def test_reuse_before_any_build_is_refused(scene, method):
    scene.add_mesh(QV, NN, QI)
    scene.add_instance(0)
    with pytest.raises(RuntimeError, match=r"^build_reuse_geometry: no Embree scenes for the current geometry. "
                                           r"Call build\(\) first.$"):
        getattr(scene, method)()
    assert scene.is_built() is False


def test_empty_scene_is_refused(scene):
    # As on the twins: nothing to trace is a mistake, and the scene stays as it was.
    with pytest.raises(RuntimeError, match="^Scene is empty, nothing to build$"):
        scene.build()
    assert not scene.is_built() and scene.geometry_build_revision() == 0
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        scene.trace_closest(np.zeros((2, 3)), np.ones((2, 3)))
    # A mesh without instances is built but not placed anywhere.
    scene.add_mesh(QV, NN, QI)
    scene.build()
    assert scene.num_instances() == 0 and scene.geometry_build_revision() == 1
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert not down_at(scene, 0.5, 0.5)["hit"][0]


def test_rebuild_advances_and_refit_recomputes(quad_scene):
    quad_scene.build()
    assert quad_scene.geometry_build_revision() == 2
    quad_scene.refit_ias()
    quad_scene.refit_ias()
    assert quad_scene.geometry_build_revision() == 4


def three_instance_scene(scene):
    """Quad (material 1) twice and a collinear-plus-one-triangle mesh (material 2)."""
    scene.add_mesh(QV, NN, QI, material_id=1)
    vertices = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0]], np.float32)
    scene.add_mesh(vertices, NN, np.array([[0, 1, 2], [0, 1, 3], [0, 3, 1]], np.int32), material_id=2)
    scene.add_instance(0, 0, 0, 0)
    scene.add_instance(1, 5, 0, 0, 2)
    scene.add_instance(0, 0, 0, 1)
    return scene


def test_primitive_views(scene):
    three_instance_scene(scene)
    geometry = scene.primitive_geometry()
    assert list(geometry) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    assert geometry["vertices"].shape == (7, 3, 3) and geometry["vertices"].dtype == np.float32
    assert geometry["primitive_ids"].tolist() == [0, 1, 0, 1, 2, 0, 1]
    assert geometry["instance_ids"].tolist() == [0, 0, 1, 1, 1, 2, 2]
    assert geometry["material_ids"].tolist() == [1, 1, 2, 2, 2, 1, 1]
    # The collinear triangle (instance 1, triangle 0) has no area and the default normal;
    # instance 1 is scaled 2, so its other triangles have area 2.
    np.testing.assert_array_equal(geometry["areas"], [0.5, 0.5, 0, 2, 2, 0.5, 0.5])
    np.testing.assert_array_equal(geometry["normals"][2], [0, 0, 1])
    np.testing.assert_array_equal(geometry["normals"][4], [0, 0, -1])  # (0, 3, 1) winds clockwise
    assert geometry["vertices"][3].tolist() == [[5, 0, 0], [7, 0, 0], [5, 2, 0]]
    np.testing.assert_array_equal(scene.get_primitive_areas(), geometry["areas"])
    np.testing.assert_array_equal(scene.get_primitive_normals(), geometry["normals"])
    np.testing.assert_array_equal(scene.get_primitive_mat_ids(), geometry["material_ids"])
    assert scene.get_primitive_mat_ids().dtype == np.int32
    assert scene.get_instance_primitive_offsets() == [0, 2, 5, 7]
    assert scene.instance_triangle_counts() == [2, 3, 2]
    assert scene.total_triangles() == 5
    assert scene.n_primitives() == 7


def test_global_primitive_ids_follow_the_offsets(scene):
    three_instance_scene(scene)
    scene.build()
    # Onto triangle 1 of instance 1 (area 2 at x in [5, 7]) and triangle 1 of instance 2 (z = 1).
    result = scene.trace_closest(*rays(((6.5, 0.2, 5), (0, 0, -1)), ((0.8, 0.8, 5), (0, 0, -1))))
    assert result["instance_id"].tolist() == [1, 2]
    assert result["material_id"].tolist() == [2, 1]
    assert result["global_primitive_id"].tolist() == [2 + result["primitive_id"][0], 5 + result["primitive_id"][1]]


def test_views_of_an_empty_scene(scene):
    geometry = scene.primitive_geometry()
    assert [geometry[k].shape for k in geometry] == [(0, 3, 3), (0, 3), (0,), (0,), (0,), (0,)]
    assert scene.get_instance_primitive_offsets() == [0]
    assert scene.is_populate_primitive_soa() is True
    scene.set_populate_primitive_soa(False)
    assert scene.is_populate_primitive_soa() is True
    with pytest.raises(TypeError):
        scene.set_populate_primitive_soa(enabled=False)


def test_sheared_instance_normals_stay_perpendicular(scene):
    # A shear x += z maps the unit quad in the xz plane to a slanted quad; the
    # hit normal must match the world triangle's own normal.
    scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 0, 1], [1, 0, 1]], np.float32), NN, QI)
    scene.add_instance_xform(0, np.array([1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32))
    scene.build()
    result = scene.trace_closest(*rays(((1.0, -5, 0.5), (0, 1, 0))))
    assert result["hit"][0]
    expected = scene.get_primitive_normals()[result["primitive_id"][0]]
    expected = expected if np.dot(expected, [0, 1, 0]) < 0 else -expected
    np.testing.assert_allclose(result["geometric_normal"][0], expected, atol=1e-6)


def test_mutations_wait_for_a_running_query(scene):
    # A batch of 2 x 10^6 rays on another Python thread runs without the
    # interpreter lock long enough for this thread to try to change the scene.
    scene.add_mesh(QV, NN, QI)
    scene.add_instance(0)
    scene.build()
    n = 2_000_000
    origins = np.tile(np.float32([0.5, 0.5, 1]), (n, 1))
    directions = np.tile(np.float32([0, 0, -1]), (n, 1))
    started = threading.Event()
    done = []

    def run():
        started.set()
        done.append(scene.trace_closest(origins, directions)["hit"].all())

    worker = threading.Thread(target=run)
    worker.start()
    started.wait()
    refused = []
    while worker.is_alive():
        try:
            scene.build()
        except RuntimeError as error:
            refused.append(str(error))
    worker.join()
    assert done == [True]
    assert refused, "the query returned before any build was tried"
    assert all(m.startswith("Embree: the scene is in use by a running query") for m in refused)
    scene.build()  # free again once the query has returned
