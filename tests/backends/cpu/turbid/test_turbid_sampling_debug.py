"""_debug_turbid_samples_embree: leaf-area samples of a request on the CPU
sampler, as a module function and as a method of EmbreeSceneManager."""

import numpy as np
import pytest

from scenes import turbid_component as component

QUADS = [(0, 4, 6, 2), (1, 3, 7, 5), (0, 1, 5, 4), (2, 6, 7, 3), (0, 2, 3, 1), (4, 5, 7, 6)]
EXECUTION = {"backend": "embree", "workflow": "_turbid_sampling_debug", "executor": "embree.cpp.turbid_sampling",
             "native": True}
PAYLOAD = [("sample_id", np.uint64, ()), ("position", np.float32, (3,)), ("normal", np.float32, (3,)),
           ("weight", np.float32, ()), ("instance_id", np.uint64, ()), ("model_id", np.uint64, ()),
           ("medium_id", np.uint64, ()), ("property_ids", np.uint64, (4,))]
TOO_LOW = "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed."


def box(lo, hi, inward=False):
    """Vertices and outward (or inward) triangles of an axis-aligned box."""
    v = np.array([[(hi if i >> k & 1 else lo)[k] for k in range(3)] for i in range(8)], np.float32)
    t = np.array([f for q in QUADS for f in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))], np.uint32)
    return v, (t[:, ::-1] if inward else t)


def octahedron():
    """|x| + |y| + |z| <= 1: one face per octant, turned to face outwards."""
    v = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], np.float32)
    faces = []
    for a in (0, 1):
        for b in (2, 3):
            for c in (4, 5):
                outward = np.dot(np.cross(v[b] - v[a], v[c] - v[a]), v[a] + v[b] + v[c]) > 0
                faces.append((a, b, c) if outward else (a, c, b))
    return v, np.array(faces, np.uint32)


def request(mesh=None, components=None):
    v, t = mesh if mesh is not None else box((0, 0, 0), (2, 1, 1))
    return {"components": components or [component()], "vertices": v, "triangles": t}


@pytest.fixture(scope="module")
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


def test_preview_payload_of_one_box(trace_cpu, scene):
    result = trace_cpu._debug_turbid_samples_embree(scene, request(), "preview", 1)
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == EXECUTION
    p = result["payload"]
    assert list(p) == ["semantics", "domain_revision", "geometry_revision", "sampling_revision"] + [
        k for k, _, _ in PAYLOAD] + ["owner_offsets", "candidates_tested"]
    assert p["semantics"] == "scientific_leaf_area_integration_point"
    assert (p["domain_revision"], p["geometry_revision"], p["sampling_revision"]) == (1, 1, 1)
    for key, dtype, row in PAYLOAD:
        assert p[key].dtype == dtype and p[key].shape == (512,) + row, key
    assert p["owner_offsets"].dtype == np.uint64 and p["owner_offsets"].tolist() == [0, 512]
    # The box fills its own bounds, so the first chunk of 4 x 512 holds the budget.
    assert p["candidates_tested"].dtype == np.uint32 and p["candidates_tested"].tolist() == [2048]
    assert (p["instance_id"] == 2).all() and (p["model_id"] == 5).all() and (p["medium_id"] == 4).all()
    assert not p["property_ids"].any()
    # LAD 1.5 over volume 2 in 512 equal parts.
    assert (p["weight"] == np.float32(1.5 * 2 / 512)).all()
    x = p["position"]
    assert ((x >= 0) & (x <= [2, 1, 1])).all()
    n = p["normal"].astype(np.float64)
    assert np.allclose((n * n).sum(axis=1), 1, atol=1e-6) and (n[:, 2] >= 0).all()
    low, high = p["sample_id"] & 0xFFFFFFFF, p["sample_id"] >> 32
    assert (np.diff(low.astype(np.int64)) > 0).all() and (high == high[0]).all()


def test_method_and_function_agree_and_repeat_while_the_seed_moves_the_points(trace_cpu, scene):
    first = trace_cpu._debug_turbid_samples_embree(scene, request(), "preview", 1)["payload"]
    method = scene._debug_turbid_samples_embree(request(), "preview", 1)["payload"]
    again = trace_cpu._debug_turbid_samples_embree(scene=scene, request=request(), quality="preview", seed=1,
                                                    sample_budget=0, max_candidates=0)["payload"]
    for key, _, _ in PAYLOAD:
        assert np.array_equal(method[key], first[key]) and np.array_equal(again[key], first[key]), key
    other = scene._debug_turbid_samples_embree(request(), "preview", 2)["payload"]
    assert not np.array_equal(other["position"], first["position"])
    assert not np.array_equal(other["normal"], first["normal"])
    # Sample ids keep the owner's tag in their high words.
    assert (other["sample_id"] >> 32 == first["sample_id"][0] >> 32).all()


@pytest.mark.parametrize("quality, budget, candidates, samples, error", [
    ("high", 0, 0, 16384, None),
    ("standard", 0, 0, 4096, None),
    ("preview", 1000, 0, 1000, None),
    ("preview", 0, 2049, 512, None),
    ("preview", 0, 100, None, (RuntimeError, TOO_LOW)),
    ("preview", 0, 2 ** 32, None, (OverflowError, "Turbid candidate limit exceeds uint32 candidate indexing")),
    ("preview", 4194304, 0, None,
     (OverflowError, "Turbid accepted sample budget exceeds the native candidate/index limit")),
    ("Preview", 0, 0, None, (ValueError, "unknown Turbid sampling quality: Preview")),
])
def test_budget_and_candidate_limit(trace_cpu, scene, quality, budget, candidates, samples, error):
    call = lambda: trace_cpu._debug_turbid_samples_embree(scene, request(), quality, 1, budget, candidates)  # noqa
    if error:
        with pytest.raises(error[0]) as raised:
            call()
        assert str(raised.value) == error[1]
        return
    p = call()["payload"]
    assert p["sample_id"].shape == (samples,) and p["owner_offsets"].tolist() == [0, samples]
    assert p["weight"][0] == np.float32(3.0 / samples)


def test_no_sample_lies_inside_a_cavity(trace_cpu, scene):
    outer, inner = box((0, 0, 0), (2, 1, 1)), box((0.5, 0.25, 0.25), (1.5, 0.75, 0.75), inward=True)
    mesh = (np.concatenate([outer[0], inner[0]]), np.concatenate([outer[1], inner[1] + 8]))
    p = trace_cpu._debug_turbid_samples_embree(scene, request(mesh), "preview", 1)["payload"]
    x = p["position"]
    strictly_inside = ((x > [0.5, 0.25, 0.25]) & (x < [1.5, 0.75, 0.75])).all(axis=1)
    assert not strictly_inside.any()
    assert (p["weight"] == np.float32(1.5 * 1.75 / 512)).all()
    # A quarter of the box is cavity, so some candidates were refused, yet
    # the first chunk of 2048 still holds the budget.
    assert (np.diff(p["sample_id"].astype(np.int64) & 0xFFFFFFFF) > 1).any()


def test_an_octahedron_needs_more_than_one_chunk(trace_cpu, scene):
    c = component(bounds_min=[-1, -1, -1], bounds_max=[1, 1, 1], leaf_area_density=2.0)
    p = trace_cpu._debug_turbid_samples_embree(scene, request(octahedron(), [c]), "preview", 1)["payload"]
    tested = int(p["candidates_tested"][0])
    # It fills a sixth of its box: 512 acceptances take about 3072 candidates.
    assert tested % 2048 == 0 and tested > 2048
    assert np.isclose(p["weight"].astype(np.float64).sum(), 2.0 * 4 / 3, rtol=1e-6)
    assert (np.abs(p["position"]).sum(axis=1) <= 1 + 1e-6).all()


def open_box():
    v, t = box((0, 0, 0), (2, 1, 1))
    return v, t[1:]


@pytest.mark.parametrize("req, error, message", [
    (request(open_box()), ValueError, "Turbid closed triangle boundary is open"),
    (request(components=[component(), component(medium_id=6)]), ValueError,
     "duplicate stable instance-component id"),
    (request(components=[component(bounds_max=[2.001, 1, 1])]), ValueError,
     "Turbid component bounds do not match closed triangle boundary"),
    ({"components": [component()], "vertices": box((0, 0, 0), (2, 1, 1))[0]}, ValueError,
     "Turbid sampling diagnostic requires components, vertices, and triangles"),
    # Checked before any boundary: 513 owners of the largest budget cannot
    # be indexed, whatever their geometry.
    (request(open_box(), [component(instance_id=10 + i, medium_id=100 + i) for i in range(513)]), ValueError,
     "Turbid accepted samples exceeds native device indexing"),
])
def test_errors_reach_python_unchanged(trace_cpu, scene, req, error, message):
    budget = 4194303 if len(req["components"]) == 513 else 0
    with pytest.raises(error) as raised:
        trace_cpu._debug_turbid_samples_embree(scene, req, "preview", 1, budget)
    assert str(raised.value) == message


def test_arguments(trace_cpu, scene):
    with pytest.raises(TypeError):
        trace_cpu._debug_turbid_samples_embree(scene, list(request().items()), "preview", 1)
    with pytest.raises(TypeError):
        scene._debug_turbid_samples_embree(request(), "preview", 1.0)
    for not_a_scene in (object(), None):
        with pytest.raises(TypeError):
            trace_cpu._debug_turbid_samples_embree(not_a_scene, request(), "preview", 1)
    # Registered after the module's simulation functions.
    names = list(vars(trace_cpu))
    assert names.index("simulate_lidar_cpu") < names.index("_debug_turbid_samples_embree")
