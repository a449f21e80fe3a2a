"""SceneManager of the host-emulation build of _trace_nv: build, reuse, refit,
transform edits, device failures and the primitive arrays, each run in a child
process (see support/nv_emulation.py). The GAS and IAS are the emulator's."""

import pathlib

import numpy as np
import pytest

import scenes
from nv_emulation import child_geometry

# What every child starts with: a cube of 12 triangles and a quad of 2
# (support/nv_emulation.py).
CHILD_GEOMETRY = child_geometry(str(pathlib.Path(__file__).parent))


def test_new_scene_and_the_refusals_of_an_unbuilt_one(nv_emulation):
    result, _ = nv_emulation.run(CHILD_GEOMETRY + """
        ctx = _trace_nv.OptiXContext()
        scene = _trace_nv.SceneManager(ctx)
        state = [scene.is_built(), scene.geometry_build_revision(), scene.num_emitters(), scene.has_gpu_meshes(),
                 scene.aabb(), scene.max_height(), scene.min_height()]
        errors = [error(scene.build), error(scene.refit_ias), error(scene.refit_instances),
                  error(scene.build_reuse_gas), error(lambda: scene.set_num_bands(0)),
                  error(lambda: _trace_nv.SceneManager(context=ctx)), error(lambda: _trace_nv.SceneManager(None))]
        # The scene keeps its context alive.
        del ctx
        scene.add_mesh(*quad[:1], NO, quad[1])
        scene.build()
        try:
            scene.anything = 1
            attribute = None
        except AttributeError:
            attribute = "refused"
        result = {"state": state, "errors": errors, "built": scene.is_built(), "attribute": attribute}
    """)
    assert result["state"] == [False, 0, 0, False, [[0.0] * 3, [0.0] * 3], 0.0, 0.0]
    assert result["errors"][:5] == [
        ["RuntimeError", "Scene is empty, nothing to build"],
        ["RuntimeError", "refit_ias: scene not built or update buffer not allocated. Call build() first."],
        ["RuntimeError", "refit_ias: scene not built or update buffer not allocated. Call build() first."],
        ["RuntimeError", "No GPU meshes to reuse. Call build() first."],
        ["ValueError", "num_bands must be positive"],
    ]
    assert [e[0] for e in result["errors"][5:]] == ["TypeError", "TypeError"]
    assert result["built"] is True and result["attribute"] == "refused"


def test_build_reuse_refit_and_transform_edits(nv_emulation):
    result, _ = nv_emulation.run(CHILD_GEOMETRY + """
        scene = _trace_nv.SceneManager(_trace_nv.OptiXContext())
        for _ in range(3):
            scene.add_mesh(*quad[:1], NO, quad[1])
        log = {}
        scene.build()
        log["first"] = [scene.num_instances(), scene.geometry_build_revision(), scene.num_emitters()]
        scene.build()
        log["second"] = [scene.num_instances(), scene.geometry_build_revision()]
        scene.refit_ias()
        log["refit"] = scene.geometry_build_revision()
        moved = np.array([1, 0, 0, 4, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)
        log["edits"] = [error(lambda: scene.update_instance_transform(3, moved)),
                        error(lambda: scene.update_instance_transform(-1, moved)),
                        error(lambda: scene.update_instance_transform(0, moved[:11])),
                        error(lambda: scene.update_instance_transform(0, moved.reshape(3, 4)))]
        scene.update_instance_transform(0, moved)
        log["edited"] = [scene.is_built(), scene.geometry_build_revision()]
        aabb = scene.aabb()
        scene.clear_for_reuse()
        log["cleared"] = [scene.is_built(), scene.num_emitters(), scene.has_gpu_meshes()]
        seam.reset()
        scene.build_reuse_gas()
        log["reused"] = [scene.is_built(), scene.geometry_build_revision(), scene.aabb() == aabb,
                         seam.counters()["optixAccelBuild"], scene.num_emitters()]
        # An instance added since the build has no device record: the edit
        # stays on the host, and reusing the old IAS is refused.
        scene.add_instance(0, 1, 1, 1)
        scene.update_instance_transform(3, moved)
        log["added"] = [error(scene.build_reuse_gas), scene.is_built(), scene.num_instances(),
                        error(scene.refit_ias)]
        scene.build()
        log["rebuilt"] = [scene.num_instances(), scene.geometry_build_revision()]
        result = log
    """)
    assert result["first"] == [3, 1, 1]
    assert result["second"] == [3, 2]
    assert result["refit"] == 3
    assert result["edits"] == [
        ["RuntimeError", "update_instance_transform: id 3 out of range [0, 3)"],
        ["RuntimeError", "update_instance_transform: id -1 out of range [0, 3)"],
        ["ValueError", "xform must have shape (12,)"],
        ["ValueError", "xform must have shape (12,)"],
    ]
    assert result["edited"] == [True, 3]
    assert result["cleared"] == [False, 0, True]
    assert result["reused"] == [True, 3, True, 0, 1]
    refit = "refit_ias: scene not built or update buffer not allocated. Call build() first."
    assert result["added"] == [
        ["RuntimeError", "build_reuse_gas: geometry changed since the last build(). Call build() first."], False, 4,
        ["RuntimeError", refit]]
    assert result["rebuilt"] == [4, 4]


def test_bounds_over_the_transformed_mesh_boxes(nv_emulation):
    c = float(np.cos(np.pi / 4))
    result, _ = nv_emulation.run(CHILD_GEOMETRY + f"""
        out = []
        for xform in ([1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0], [{c}, -{c}, 0, 10, {c}, {c}, 0, 0, 0, 0, 1, 2]):
            scene = _trace_nv.SceneManager(_trace_nv.OptiXContext())
            scene.add_instance_xform(scene.add_mesh(*cube[:1], NO, cube[1]), np.array(xform, np.float32))
            scene.build()
            out.append([scene.aabb(), scene.max_height(), scene.min_height()])
        result = out
    """)
    (lo, hi), top, bottom = result[0]
    np.testing.assert_allclose([lo, hi], [[9.5, -0.5, -0.5], [10.5, 0.5, 0.5]])
    assert (top, bottom) == (0.5, -0.5)
    (lo, hi), top, bottom = result[1]
    r = np.sqrt(0.5)
    np.testing.assert_allclose([lo, hi], [[10 - r, -r, 1.5], [10 + r, r, 2.5]], atol=1e-5)
    assert (top, bottom) == (2.5, 1.5)


# (seam kind, calls to let through, expected message start, allocations the
# scene holds after the failure). Three one-quad meshes without normals: each
# mesh allocates vertices, indices, the GAS temporary and the GAS; then the
# instance records, the IAS temporary, the IAS and its update buffer.
DEVICE_FAILURES = [
    ("cudaMalloc", 1, "CUDA: mesh idx - ", 1),
    ("optixAccelBuild", 0, "OptiX: gas build (", 3),
    ("cudaMalloc", 14, "CUDA: ias out - ", 10),
    ("optixAccelBuild", 3, "OptiX: ias build (", 12),
]


def test_device_failures_leave_an_unbuilt_scene_and_no_temporaries(nv_emulation):
    result, _ = nv_emulation.run(CHILD_GEOMETRY + f"""
        ctx = _trace_nv.OptiXContext()
        baseline = seam.live_allocations()[0]
        out = []
        for kind, after, _, _ in {[f[:2] + (None, None) for f in DEVICE_FAILURES]!r}:
            scene = _trace_nv.SceneManager(ctx)
            for _ in range(3):
                scene.add_mesh(*quad[:1], NO, quad[1])
            seam.reset()
            seam.fail_next(kind, after)
            failure = error(scene.build)
            state = [scene.is_built(), scene.num_instances(), seam.live_allocations()[0] - baseline]
            scene.build()
            built = [scene.is_built(), scene.num_instances(), seam.live_allocations()[0] - baseline]
            del scene
            out.append([failure, state, built, seam.live_allocations()[0] - baseline])
        result = out
    """)
    for (kind, after, message, held), (failure, state, built, left) in zip(DEVICE_FAILURES, result):
        assert failure[0] == "RuntimeError" and failure[1].startswith(message), (kind, after, failure)
        # No identity instances survive a failed build; temporaries are gone.
        assert state == [False, 0, held], (kind, after)
        assert built == [True, 3, 13], (kind, after)
        assert left == 0, (kind, after)


def primitive_cases(module, context=None):
    """Two instances of a cube and one of a quad, then a unit right triangle
    as given, scaled by 2 in x, with reversed winding and degenerate; material
    id = mesh index."""
    scene = scenes.new_scene(module, context)
    cube = scene.add_mesh(*scenes.box((0, 0, 0), (1, 1, 1))[:1], scenes.NO_NORMALS,
                          scenes.box((0, 0, 0), (1, 1, 1))[1], material_id=0)
    v, i = scenes.quad(0, 0, 1, 1)
    quad = scene.add_mesh(v, scenes.NO_NORMALS, i, material_id=1)
    right = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    tri = scene.add_mesh(right, scenes.NO_NORMALS, np.array([[0, 1, 2]], np.int32), material_id=2)
    reversed_tri = scene.add_mesh(right, scenes.NO_NORMALS, np.array([[0, 2, 1]], np.int32), material_id=3)
    degenerate = scene.add_mesh(right, scenes.NO_NORMALS, np.array([[0, 1, 1]], np.int32), material_id=4)
    scene.add_instance(cube, 0, 0, 0)
    scene.add_instance(cube, 3, 0, 0, 2.0)
    scene.add_instance(quad, 0, 5, 1)
    scene.add_instance(tri)
    scene.add_instance_xform(tri, np.array([2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32))
    scene.add_instance(reversed_tri)
    scene.add_instance(degenerate)
    return scene


BUILDERS = {
    "primitive_cases": "primitive_cases(_trace_nv, ctx)",
    "placed_squares": "scenes.placed_squares(_trace_nv, ctx, build=False)",
    "lambertian_ground": "scenes.lambertian_ground(_trace_nv, 0.3, size=2, build=False)",
    "closed_cavity": "scenes.closed_cavity(_trace_nv, build=False)",
}


def primitive_arrays(scene):
    return {"offsets": np.asarray(scene.get_instance_primitive_offsets()).tolist(), "n": scene.n_primitives(),
            "counts": list(scene.instance_triangle_counts()), "areas": scene.get_primitive_areas().tolist(),
            "normals": scene.get_primitive_normals().reshape(-1, 3).tolist(),
            "mat_ids": scene.get_primitive_mat_ids().tolist()}


@pytest.fixture(scope="module")
def nv_primitive_arrays(nv_emulation):
    """The arrays of every builder's scene, built with populate on."""
    result, _ = nv_emulation.run(CHILD_GEOMETRY + f"""
        from test_nv_scene_manager import primitive_cases, primitive_arrays
        ctx = _trace_nv.OptiXContext()
        out = {{}}
        for name, make in {BUILDERS!r}.items():
            scene = eval(make)
            scene.set_populate_primitive_soa(True)
            scene.build()
            out[name] = primitive_arrays(scene) | {{"total": scene.total_triangles(),
                                                   "populate": scene.is_populate_primitive_soa()}}
        result = out
    """)
    return result


def test_primitive_arrays_of_populated_builds(nv_primitive_arrays):
    arrays = nv_primitive_arrays["primitive_cases"]
    assert arrays["offsets"] == [0, 12, 24, 26, 27, 28, 29, 30]
    assert (arrays["n"], arrays["total"], arrays["populate"]) == (30, 30, True)
    assert arrays["counts"] == [12, 12, 2, 1, 1, 1, 1]
    areas, normals = np.array(arrays["areas"]), np.array(arrays["normals"])
    np.testing.assert_allclose([areas[:12].sum(), areas[12:24].sum(), areas[24:26].sum()], [6, 24, 1], rtol=1e-6)
    np.testing.assert_allclose(areas[26:], [0.5, 1.0, 0.5, 0.0])
    np.testing.assert_allclose(normals[26:], [[0, 0, 1], [0, 0, 1], [0, 0, -1], [0, 0, 1]])
    assert arrays["mat_ids"] == [0] * 24 + [1, 1, 2, 2, 3, 4]


@pytest.mark.parametrize("name", BUILDERS)
def test_primitive_arrays_agree_with_the_cpu_scene(nv_primitive_arrays, trace_cpu, name):
    make = BUILDERS[name].replace("_trace_nv, ctx", "trace_cpu").replace("_trace_nv", "trace_cpu")
    cpu = primitive_arrays(eval(make, {"scenes": scenes, "primitive_cases": primitive_cases,
                                        "trace_cpu": trace_cpu}))
    nv = nv_primitive_arrays[name]
    for key in ("offsets", "n", "counts", "mat_ids"):
        assert nv[key] == cpu[key], key
    np.testing.assert_allclose(nv["areas"], cpu["areas"], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(nv["normals"], cpu["normals"], atol=1e-6)


def test_populate_and_modes_decide_what_a_build_fills(nv_emulation):
    result, _ = nv_emulation.run(CHILD_GEOMETRY + """
        scene = _trace_nv.SceneManager(_trace_nv.OptiXContext())
        scene.add_instance(scene.add_mesh(*quad[:1], NO, quad[1], material_id=7), 0, 0, 0, 2.0)
        out = {}
        def snapshot(label):
            out[label] = [scene.get_instance_primitive_offsets().tolist(), scene.get_primitive_areas().tolist(),
                          scene.get_primitive_mat_ids().tolist(), scene.n_primitives(),
                          scene.is_populate_primitive_soa()]
        scene.build()
        snapshot("off")
        scene.set_thermal_mode(True, [10000.0])
        scene.build()
        snapshot("thermal")
        scene.set_thermal_mode(False, [])
        scene.set_populate_primitive_soa(True)
        scene.build()
        snapshot("populate")
        scene.set_populate_primitive_soa(False)
        scene.clear_for_reuse()
        scene.build_reuse_gas()
        snapshot("reuse without modes")
        result = out
    """)
    assert result["off"] == [[], [], [], 2, False]
    assert result["thermal"] == [[0, 2], [], [7, 7], 2, False]
    assert result["populate"] == [[0, 2], [2.0, 2.0], [7, 7], 2, True]
    assert result["reuse without modes"] == [[], [], [], 2, False]


def test_passive_source_contract(nv_emulation):
    result, _ = nv_emulation.run(CHILD_GEOMETRY + """
        scene = _trace_nv.SceneManager(_trace_nv.OptiXContext())
        f = _trace_nv._test_passive_source_contract_optix
        result = [list(f(scene, 1, 0, 1.0, 0).items()), error(lambda: f(scene, 3, 0, 0, 0)),
                  error(lambda: f(None, 0, 0, 0, 0))[0]]
    """)
    assert result[0] == [["backend", "optix"], ["workflow", "passive_source_evaluation"],
                         ["executor", "optix.cpp.passive_source_contract"], ["native", True],
                         ["source_mode", "thermal"], ["radiance", float(np.float32(0.31830987))]]
    assert result[1] == ["ValueError", "reserved passive source mode"]
    assert result[2] == "TypeError"
