"""Turbid domain batches of an EmbreeSceneManager and the scene relations
that tie their owners to authoritative closed parts."""

import numpy as np
import pytest

from scenes import box, turbid_box_request, turbid_component

K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
     "max_samples_per_leaf_cell": 64}
STALE = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
NO_ALIAS = 18446744073709551615
MISMATCH = "Turbid domain/relation owner coverage mismatch"


def b2_request():
    """The box of turbid_box_request moved +3 in x, with its own ids."""
    v, t = box((3, 0, 0), (5, 1, 1))
    return {"components": [turbid_component(instance_id=3, model_id=6, medium_id=7, geometry_id=10,
                                            bounds_min=[3, 0, 0], bounds_max=[5, 1, 1])],
            "vertices": v, "triangles": t}


B1 = {"config": K, "request": turbid_box_request()}
B2 = {"config": K, "request": b2_request()}


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


@pytest.fixture
def pair(trace_cpu, scene):
    """The scene after the batch of B1 and B2; returns its two dictionaries."""
    return trace_cpu._build_turbid_domains_embree(scene, [B1, B2])


def relations_of(domain_key, *, revision=1, backend_instance_id=0, **part_change):
    """Relations covering B1 alone, under its domain key."""
    v, t = box((0, 0, 0), (2, 1, 1))
    part = {"part_id": 21, "owner_id": 1, "medium_id": 4, "alias_medium_id": NO_ALIAS, "domain_key": domain_key,
            "backend_instance_id": backend_instance_id, "bounds_min": [0, 0, 0], "bounds_max": [2, 1, 1],
            "volume": 2.0, "vertex_offset": 0, "vertex_count": 8, "triangle_offset": 0, "triangle_count": 12}
    part.update(part_change)
    return {"contract_revision": 1, "relation_revision": revision,
            "owners": [{"owner_id": 1, "instance_id": 2, "model_id": 5, "medium_id": 4, "domain_key": domain_key}],
            "parts": [part], "overlaps": np.zeros((0, 2), np.uint64), "vertices": v, "triangles": t}


def state(trace_cpu, scene, ids):
    """Everything a refused batch must leave as it was."""
    return (trace_cpu._debug_turbid_scene_relations_embree(scene), trace_cpu._debug_turbid_residency_embree(scene),
            [trace_cpu._turbid_domain_revisions_embree(scene, i) for i in ids],
            [trace_cpu._debug_turbid_domain_samples_embree(scene, i)["position"].tolist() for i in ids])


def test_a_batch_builds_every_domain_and_synthesizes_relations(trace_cpu, scene, pair):
    assert [d["build_count"] for d in pair] == [1, 1]
    assert [d["resident_revision"] for d in pair] == [1, 1]
    assert all(d["workflow"] == "_turbid_domain_lifecycle" for d in pair)
    r = trace_cpu._debug_turbid_scene_relations_embree(scene)
    assert list(r) == ["relation_revision", "owners", "parts", "overlaps"]
    assert r["relation_revision"] == 1 and r["overlaps"] == []
    assert sorted((o["instance_id"], o["model_id"], o["medium_id"]) for o in r["owners"]) == [(2, 5, 4), (3, 6, 7)]
    assert {o["domain_key"] for o in r["owners"]} == {d["domain_key"] for d in pair}
    assert sorted(p["backend_instance_id"] for p in r["parts"]) == [0, 1]
    for p in r["parts"]:
        assert list(p) == ["part_id", "owner_id", "medium_id", "alias_medium_id", "domain_key",
                           "backend_instance_id", "shift", "bounds_min", "bounds_max", "volume", "vertex_count",
                           "triangle_count"]
        assert (p["volume"], p["alias_medium_id"], p["shift"]) == (2.0, None, (0.0, 0.0, 0.0))
        assert (p["vertex_count"], p["triangle_count"]) == (8, 12)
    assert {p["bounds_min"] for p in r["parts"]} == {(0.0, 0.0, 0.0), (3.0, 0.0, 0.0)}


def test_repeating_a_batch_keeps_ids_counts_and_samples(trace_cpu, scene, pair):
    ids = [d["domain_id"] for d in pair]
    before = state(trace_cpu, scene, ids)
    again = trace_cpu._build_turbid_domains_embree(scene, [B1, B2], None)
    assert again == pair
    after = state(trace_cpu, scene, ids)
    assert after[0] == before[0] and after[2:] == before[2:]
    assert after[1]["domains"] == before[1]["domains"]


def test_relations_stay_in_force_until_a_batch_supplies_new_ones(trace_cpu, scene, pair):
    ids = [d["domain_id"] for d in pair]
    before = state(trace_cpu, scene, ids)
    with pytest.raises(ValueError) as raised:
        trace_cpu._build_turbid_domains_embree(scene, [B1])
    assert str(raised.value) == MISMATCH
    assert state(trace_cpu, scene, ids) == before

    (d,) = trace_cpu._build_turbid_domains_embree(scene, [B1], relations_of(pair[0]["domain_key"]))
    assert d["domain_id"] == ids[0] and d["build_count"] == 1
    with pytest.raises(ValueError) as raised:
        trace_cpu._turbid_domain_revisions_embree(scene, ids[1])
    assert str(raised.value) == STALE
    # The left-out domain's residency entry went with it.
    assert [e["domain_id"] for e in trace_cpu._debug_turbid_residency_embree(scene)["domains"]] == [ids[0]]
    r = trace_cpu._debug_turbid_scene_relations_embree(scene)
    assert r["relation_revision"] == 2 and [p["part_id"] for p in r["parts"]] == [21]


def test_relations_are_supplied_once_per_batch(trace_cpu, scene, pair):
    ids = [d["domain_id"] for d in pair]
    before = state(trace_cpu, scene, ids)
    relations = relations_of(pair[0]["domain_key"])
    for call in (lambda: trace_cpu._build_turbid_domains_embree(scene, [dict(B1, scene_relations=relations)],
                                                                 relations),
                 lambda: trace_cpu._build_turbid_domains_embree(
                     scene, [dict(B1, scene_relations=relations), dict(B2, scene_relations=relations)])):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "Turbid scene relations must be supplied once per batch"
        assert state(trace_cpu, scene, ids) == before
    # In an item, and as any mapping.
    (d,) = trace_cpu._build_turbid_domains_embree(
        scene, [list(dict(B1, scene_relations=list(relations.items())).items())])
    assert d["domain_id"] == ids[0]


def tetra_relations():
    """Two owners whose parts are unit tetrahedra at x = 0 and x = 3."""
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
    t = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.uint32)
    owners, parts = [], []
    for k, x in enumerate((0.0, 3.0)):
        owners.append({"owner_id": 1 + k, "instance_id": 2 + k, "model_id": 5, "medium_id": 4 + k,
                       "domain_key": 40})
        parts.append({"part_id": 11 + k, "owner_id": 1 + k, "medium_id": 4 + k, "alias_medium_id": NO_ALIAS,
                      "domain_key": 40, "backend_instance_id": k, "bounds_min": [x, 0, 0],
                      "bounds_max": [x + 1, 1, 1], "volume": 1 / 6, "vertex_offset": 4 * k, "vertex_count": 4,
                      "triangle_offset": 4 * k, "triangle_count": 4})
    return {"contract_revision": 1, "relation_revision": 1, "owners": owners, "parts": parts,
            "overlaps": np.zeros((0, 2), np.uint64), "vertices": np.concatenate([v, v + [3, 0, 0]]),
            "triangles": np.concatenate([t, t + 4])}


def flip(rows):
    def change(r):
        r["triangles"][rows, 1:] = r["triangles"][rows, :0:-1]
    return change


def set_part(key, value):
    def change(r):
        r["parts"][0][key] = value
    return change


def set_top(key, value):
    return lambda r: r.__setitem__(key, value)


@pytest.mark.parametrize("change, error, message", [
    (set_part("triangle_count", 3), ValueError, "Turbid scene part geometry range is invalid"),
    (flip([0]), ValueError, "Turbid scene part is not a consistently oriented closed surface"),
    (flip([0, 1, 2, 3]), ValueError, MISMATCH),
    (set_part("volume", 1 / 6 * (1 + 1e-6)), ValueError, "Turbid scene part volume does not match authoritative geometry"),
    (set_part("volume", np.nextafter(1 / 6, 1)), ValueError, MISMATCH),
    (set_part("bounds_max", [1.001, 1, 1]), ValueError, "Turbid scene part bounds do not match authoritative geometry"),
    (set_top("overlaps", []), ValueError, "Turbid global overlaps must have [n,2] shape"),
    (set_top("overlaps", [[5, 4]]), ValueError, "invalid Turbid global overlap relation"),
    (set_top("overlaps", [[4, 5], [4, 5]]), ValueError, "duplicate Turbid global overlap relation"),
    (set_top("overlaps", [[4, 5]]), ValueError, MISMATCH),
    (set_part("shift", [1, 0, 0]), ValueError, "Turbid scene part alias/shift structure is inconsistent"),
    (set_part("shift", [1, 0]), ValueError, "shift must contain 3 values"),
    (set_top("vertices", np.zeros(12, np.float32)), ValueError, "Turbid scene relation geometry must have [n,3] shapes"),
    (set_top("relation_revision", 0), ValueError, "Turbid scene relation revision must be non-zero"),
    (lambda r: r.pop("triangles"), KeyError, "'triangles'"),
    (lambda r: r["parts"][0].pop("alias_medium_id"), KeyError, "'alias_medium_id'"),
])
def test_relation_validation(trace_cpu, scene, pair, change, error, message):
    """A valid table passes its checks and then fails coverage: it names no domain of the batch."""
    ids = [d["domain_id"] for d in pair]
    before = state(trace_cpu, scene, ids)
    r = tetra_relations()
    change(r)
    with pytest.raises(error) as raised:
        trace_cpu._build_turbid_domains_embree(scene, [], r)
    assert str(raised.value) == message
    assert state(trace_cpu, scene, ids) == before


def test_relation_revisions(trace_cpu, scene):
    key = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K)["domain_key"]
    for asked, backend_id, installed in [(5, 0, 5), (9, 0, 5), (1, 1, 6), (9, 2, 9)]:
        trace_cpu._build_turbid_domains_embree(scene, [B1], relations_of(key, revision=asked,
                                                                          backend_instance_id=backend_id))
        assert trace_cpu._debug_turbid_scene_relations_embree(scene)["relation_revision"] == installed


def test_synthesis_gives_each_component_of_a_domain_its_owner(trace_cpu, scene):
    v1, t1 = box((0, 0, 0), (2, 1, 1))
    v2, t2 = box((3, 0, 0), (5, 1, 1))
    request = {"components": [turbid_component(), b2_request()["components"][0]],
               "vertices": np.concatenate([v1, v2]), "triangles": np.concatenate([t1, t2 + 8]),
               "component_vertex_offsets": [0, 8, 16], "component_triangle_offsets": [0, 12, 24],
               "geometry_revision": 3}
    (d,) = trace_cpu._build_turbid_domains_embree(scene, [{"config": K, "request": request}])
    assert d["geometry_revision"] == 3 and d["owner_count"] == 2
    r = trace_cpu._debug_turbid_scene_relations_embree(scene)
    assert r["relation_revision"] == 3
    assert [o["medium_id"] for o in r["owners"]] == [4, 7]
    assert [p["backend_instance_id"] for p in r["parts"]] == [0, 1]
    assert [p["bounds_min"] for p in r["parts"]] == [(0.0, 0.0, 0.0), (3.0, 0.0, 0.0)]


def test_an_empty_batch_without_relations_removes_every_domain(trace_cpu, scene):
    d = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K)
    assert trace_cpu._build_turbid_domains_embree(scene, []) == []
    with pytest.raises(ValueError, match=STALE):
        trace_cpu._turbid_domain_revisions_embree(scene, d["domain_id"])
    assert trace_cpu._debug_turbid_residency_embree(scene)["domains"] == []
    assert trace_cpu._debug_turbid_scene_relations_embree(scene) == {
        "relation_revision": 1, "owners": [], "parts": [], "overlaps": []}


@pytest.mark.parametrize("stage", ["packaging", "table_replace"])
def test_an_injected_failure_leaves_relations_and_domains(trace_cpu, scene, pair, stage):
    ids = [d["domain_id"] for d in pair]
    before = state(trace_cpu, scene, ids)
    trace_cpu._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError) as raised:
        trace_cpu._build_turbid_domains_embree(scene, [B1], relations_of(pair[0]["domain_key"]))
    assert str(raised.value) == "Injected Embree Turbid commit failure: " + stage
    assert state(trace_cpu, scene, ids) == before


def test_one_domain_named_twice_in_a_batch_is_refused(trace_cpu, scene, pair):
    ids = [d["domain_id"] for d in pair]
    before = state(trace_cpu, scene, ids)
    with pytest.raises(ValueError) as raised:
        trace_cpu._build_turbid_domains_embree(scene, [B1, dict(B1, config=dict(K, seed=2)), B2])
    assert str(raised.value) == "duplicate TurbidDomain in atomic commit"
    assert state(trace_cpu, scene, ids) == before


def test_single_builds_keep_to_installed_relations(trace_cpu, scene, pair):
    ids = [d["domain_id"] for d in pair]
    before = state(trace_cpu, scene, ids)
    v, t = box((0, 0, 0), (2, 1, 1.5))
    moved = turbid_box_request(vertices=v, components=[turbid_component(bounds_max=[2, 1, 1.5])])
    other = turbid_box_request(components=[turbid_component(instance_id=8, medium_id=9, geometry_id=12)])
    for call, message in [(lambda: trace_cpu._build_turbid_domain_embree(scene, moved, K),
                           "Turbid domain/relation vertex mismatch"),
                          (lambda: trace_cpu._build_turbid_domain_embree(scene, other, K), MISMATCH)]:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == message
        assert state(trace_cpu, scene, ids) == before
    # What keeps to them still goes through.
    assert trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), dict(K, seed=4))["build_count"] == 2
    assert trace_cpu._extend_turbid_samples_embree(scene, ids[1], dict(K, sample_budget=600))["extension_count"] == 1


def test_batch_arguments(trace_cpu, scene):
    m = trace_cpu
    for call in (lambda: m._build_turbid_domains_embree(object(), [B1]),
                 lambda: m._build_turbid_domains_embree(scene, 5),
                 lambda: m._debug_turbid_scene_relations_embree(scene=scene)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(KeyError):
        m._build_turbid_domains_embree(scene, [{"config": K}])
    d = m._build_turbid_domains_embree(scene=scene, descriptions=(B1,), scene_relations=None)
    assert d[0]["build_count"] == 1
