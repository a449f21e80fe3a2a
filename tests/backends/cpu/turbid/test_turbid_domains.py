"""Turbid domains of an EmbreeSceneManager: single builds, updates,
extensions, the commit checkpoints and the domain residency."""

import numpy as np
import pytest

from scenes import box, turbid_box_request, turbid_component

# Preview quality: 512 samples per owner.
K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
     "max_samples_per_leaf_cell": 64}
KEYS = ["domain_key", "domain_id", "domain_revision", "geometry_revision", "transport_revision", "property_revision",
        "illumination_revision", "microclimate_revision", "sampling_revision", "requested_sample_budget",
        "resident_sample_budget", "owner_count", "sample_count", "build_count", "extension_count",
        "resident_revision", "backend", "workflow", "executor", "native", "residency"]
WORDS = {"backend": "embree", "workflow": "_turbid_domain_lifecycle", "executor": "embree.cpp.turbid_domain",
         "native": True, "residency": "embree.cpp.host"}
STALE = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
CHECKPOINTS = ["packaging", "derived_prune_stage", "table_stage", "table_replace", "removal"]


def with_k(**change):
    return dict(K, **change)


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


@pytest.fixture
def built(trace_cpu, scene):
    """The scene with the box domain of K; returns its dictionary."""
    return trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K)


def samples(trace_cpu, scene, domain_id):
    return trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)


def snapshot(trace_cpu, scene, domain_id):
    """Everything a refused call must leave as it was."""
    return (trace_cpu._turbid_domain_revisions_embree(scene, domain_id), samples(trace_cpu, scene, domain_id),
            trace_cpu._debug_turbid_residency_embree(scene))


def assert_same(a, b):
    """Equal snapshots, sample payloads or dictionaries, arrays bit for bit."""
    if isinstance(a, (tuple, list)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and np.array_equal(a, b)
    else:
        assert a == b


def test_a_new_domain_is_sampled_and_committed(trace_cpu, scene, built):
    d = built
    assert list(d) == KEYS
    assert d["domain_key"] != 0 and d["domain_id"] != 0
    assert {k: d[k] for k in WORDS} == WORDS
    assert all(d[k] == 1 for k in KEYS[2:9]), "all revisions"
    assert (d["requested_sample_budget"], d["resident_sample_budget"], d["owner_count"], d["sample_count"]) == (
        512, 512, 1, 512)
    assert (d["build_count"], d["extension_count"], d["resident_revision"]) == (1, 0, 1)
    assert trace_cpu._turbid_domain_revisions_embree(scene, d["domain_id"]) == d
    p = samples(trace_cpu, scene, d["domain_id"])
    assert p["owner_offsets"].tolist() == [0, 512] and p["sample_id"].shape == (512,)
    # The same points as the sampling diagnostic draws for the request.
    diagnostic = trace_cpu._debug_turbid_samples_embree(scene, turbid_box_request(), "preview", 1)["payload"]
    assert_same(p, diagnostic)
    assert trace_cpu._debug_turbid_residency_embree(scene) == {
        "domains": [{"domain_id": d["domain_id"], "resident_revision": 1, "buffer_generation_id": 1}],
        "counters": {"allocation_count": 0, "upload_count": 0, "free_count": 0, "generation_count": 1,
                     "commit_count": 1}}


def test_a_fresh_scene_reports_no_residency(trace_cpu, scene):
    assert trace_cpu._debug_turbid_residency_embree(scene) == {
        "domains": [], "counters": {"allocation_count": 0, "upload_count": 0, "free_count": 0,
                                    "generation_count": 0, "commit_count": 0}}


def test_the_same_request_samples_nothing_and_revisions_never_fall(trace_cpu, scene, built):
    domain_id = built["domain_id"]
    before = snapshot(trace_cpu, scene, domain_id)
    assert trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K) == built
    revisions, payload, residency = snapshot(trace_cpu, scene, domain_id)
    assert_same(payload, before[1])
    # Committed again: the generation stays, the commit is counted.
    assert residency["domains"] == before[2]["domains"]
    assert residency["counters"] == dict(before[2]["counters"], commit_count=2)

    for given, kept in [(5, 5), (3, 5), (7, 7)]:
        d = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(transport_revision=given), K)
        assert d == dict(built, transport_revision=kept)
    assert_same(samples(trace_cpu, scene, domain_id), before[1])


def test_a_new_seed_resamples_under_the_same_id(trace_cpu, scene, built):
    before = samples(trace_cpu, scene, built["domain_id"])
    d = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), with_k(seed=2))
    assert d["domain_id"] == built["domain_id"]
    assert (d["build_count"], d["resident_revision"], d["extension_count"]) == (2, 2, 0)
    assert (d["domain_revision"], d["geometry_revision"], d["sampling_revision"]) == (2, 1, 2)
    after = samples(trace_cpu, scene, d["domain_id"])
    # Sample ids name the owner and the candidate index, not the seed.
    assert np.array_equal(after["sample_id"] >> 32, before["sample_id"] >> 32)
    assert not np.array_equal(after["position"], before["position"])
    assert (after["domain_revision"], after["geometry_revision"], after["sampling_revision"]) == (2, 1, 2)
    residency = trace_cpu._debug_turbid_residency_embree(scene)
    assert residency["domains"][0]["buffer_generation_id"] == 2 and residency["counters"]["generation_count"] == 2


def test_a_moved_vertex_advances_domain_and_geometry_revisions(trace_cpu, scene, built):
    v, t = box((0, 0, 0), (2, 1, 1.5))
    r = turbid_box_request(vertices=v, triangles=t, components=[turbid_component(bounds_max=[2, 1, 1.5])])
    d = trace_cpu._build_turbid_domain_embree(scene, r, K)
    assert (d["domain_revision"], d["geometry_revision"], d["build_count"]) == (2, 2, 2)
    assert (samples(trace_cpu, scene, d["domain_id"])["position"][:, 2] > 1).any()


def test_a_resample_keeps_the_larger_condition_revisions(trace_cpu, scene):
    # The condition revisions (transport, property, illumination,
    # microclimate) take the larger of stored and given on a resample as on
    # an update: a new seed must not take a stored 5 back to 1.
    names = ["transport_revision", "property_revision", "illumination_revision", "microclimate_revision"]
    trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(**{n: 5 for n in names}), K)
    d = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(illumination_revision=8), with_k(seed=2))
    assert d["build_count"] == 2
    assert [d[n] for n in names] == [5, 5, 8, 5]


@pytest.mark.parametrize("through", ["build", "extend"])
def test_a_larger_budget_keeps_the_accepted_samples_as_a_prefix(trace_cpu, scene, built, through):
    domain_id = built["domain_id"]
    before = samples(trace_cpu, scene, domain_id)
    if through == "build":
        d = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), with_k(sample_budget=1024))
    else:
        d = trace_cpu._extend_turbid_samples_embree(scene, domain_id, with_k(sample_budget=1024))
    assert d == dict(built, requested_sample_budget=1024, resident_sample_budget=1024, sample_count=1024,
                     extension_count=1, resident_revision=2, sampling_revision=2)
    after = samples(trace_cpu, scene, domain_id)
    assert after["owner_offsets"].tolist() == [0, 1024]
    for key in ("sample_id", "position", "normal"):
        assert after[key][:512].tobytes() == before[key].tobytes(), key
    # Twice the samples for the same leaf area.
    assert (after["weight"] == before["weight"][0] / 2).all()
    assert trace_cpu._debug_turbid_residency_embree(scene)["domains"][0]["buffer_generation_id"] == 2


def test_an_extension_far_past_the_first_budget_gets_the_candidates_it_needs(trace_cpu, scene):
    # A new domain may test 1024 candidates per sample. The box accepts
    # every candidate, so 2048 samples need 2048: more than the first
    # budget's 1024, as many as a new domain of that budget may test.
    d = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), with_k(sample_budget=1))
    before = samples(trace_cpu, scene, d["domain_id"])
    d = trace_cpu._extend_turbid_samples_embree(scene, d["domain_id"], with_k(sample_budget=2048))
    assert (d["sample_count"], d["extension_count"]) == (2048, 1)
    after = samples(trace_cpu, scene, d["domain_id"])
    assert after["position"][:1].tobytes() == before["position"].tobytes()
    # One chunk of four budgets, counted whole.
    assert after["candidates_tested"].tolist() == [4 * 2048]


def test_extending_with_new_property_ids_applies_them_at_the_next_identical_call(trace_cpu, scene, built):
    # The extension takes only the descriptor; the stored property ids and
    # revisions stay until the same request is given again.
    r = turbid_box_request(components=[turbid_component(property_ids=[1, 2, 3, 4])], transport_revision=4)
    k = with_k(sample_budget=1024)
    d = trace_cpu._build_turbid_domain_embree(scene, r, k)
    assert (d["extension_count"], d["transport_revision"], d["resident_revision"]) == (1, 1, 2)
    assert not samples(trace_cpu, scene, d["domain_id"])["property_ids"].any()
    d = trace_cpu._build_turbid_domain_embree(scene, r, k)
    assert (d["extension_count"], d["transport_revision"], d["resident_revision"]) == (1, 4, 3)
    assert (samples(trace_cpu, scene, d["domain_id"])["property_ids"] == [1, 2, 3, 4]).all()


def test_new_property_ids_rewrite_only_the_property_rows(trace_cpu, scene, built):
    domain_id = built["domain_id"]
    before = snapshot(trace_cpu, scene, domain_id)
    r = turbid_box_request(components=[turbid_component(property_ids=[7, 0, 9, 2 ** 64 - 2])])
    d = trace_cpu._build_turbid_domain_embree(scene, r, K)
    assert d == dict(built, resident_revision=2)
    after = samples(trace_cpu, scene, domain_id)
    assert (after["property_ids"] == [7, 0, 9, 2 ** 64 - 2]).all()
    assert_same({k: v for k, v in after.items() if k != "property_ids"},
                {k: v for k, v in before[1].items() if k != "property_ids"})
    residency = trace_cpu._debug_turbid_residency_embree(scene)
    assert residency["domains"] == [{"domain_id": domain_id, "resident_revision": 2, "buffer_generation_id": 2}]
    assert residency["counters"] == dict(before[2]["counters"], generation_count=2, commit_count=2)


def test_a_second_domain_leaves_the_first_and_gets_the_next_generation(trace_cpu, scene, built):
    v, t = box((3, 0, 0), (4, 1, 1))
    other = {"components": [turbid_component(instance_id=3, medium_id=6, geometry_id=10, bounds_min=[3, 0, 0],
                                             bounds_max=[4, 1, 1])], "vertices": v, "triangles": t}
    d = trace_cpu._build_turbid_domain_embree(scene, other, K)
    assert d["domain_id"] > built["domain_id"] and d["domain_key"] != built["domain_key"]
    assert trace_cpu._turbid_domain_revisions_embree(scene, built["domain_id"]) == built
    residency = trace_cpu._debug_turbid_residency_embree(scene)
    assert residency["domains"] == [
        {"domain_id": built["domain_id"], "resident_revision": 1, "buffer_generation_id": 1},
        {"domain_id": d["domain_id"], "resident_revision": 1, "buffer_generation_id": 2}]
    # Ids belong to their scene.
    with pytest.raises(ValueError, match=STALE):
        trace_cpu._turbid_domain_revisions_embree(trace_cpu.EmbreeSceneManager(), d["domain_id"])


def test_extension_refusals_and_a_smaller_budget(trace_cpu, scene, built):
    domain_id = built["domain_id"]
    before = snapshot(trace_cpu, scene, domain_id)
    with pytest.raises(ValueError) as raised:
        trace_cpu._extend_turbid_samples_embree(scene, domain_id, with_k(seed=99, sample_budget=1024))
    assert str(raised.value) == "Changing the Turbid seed requires a domain rebuild"
    assert_same(snapshot(trace_cpu, scene, domain_id), before)

    d = trace_cpu._extend_turbid_samples_embree(scene, domain_id, with_k(sample_budget=100))
    assert d == dict(built, requested_sample_budget=100)
    assert_same(samples(trace_cpu, scene, domain_id), before[1])


@pytest.mark.parametrize("call", [
    lambda m, s: m._turbid_domain_revisions_embree(s, 123456789),
    lambda m, s: m._debug_turbid_domain_samples_embree(s, 123456789),
    lambda m, s: m._extend_turbid_samples_embree(s, 123456789, K),
    lambda m, s: m._turbid_domain_revisions_embree(s, 0),
])
def test_an_unknown_domain_id_is_stale(trace_cpu, scene, built, call):
    with pytest.raises(ValueError) as raised:
        call(trace_cpu, scene)
    assert str(raised.value) == STALE


@pytest.mark.parametrize("stage", CHECKPOINTS)
def test_an_armed_checkpoint_fails_once_and_changes_nothing(trace_cpu, scene, built, stage):
    domain_id = built["domain_id"]
    before = snapshot(trace_cpu, scene, domain_id)
    assert trace_cpu._set_turbid_commit_failure_embree(scene, stage) is None
    with pytest.raises(RuntimeError) as raised:
        trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), with_k(seed=3))
    assert str(raised.value) == "Injected Embree Turbid commit failure: " + stage
    assert_same(snapshot(trace_cpu, scene, domain_id), before)
    d = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), with_k(seed=3))
    assert (d["build_count"], d["resident_revision"]) == (2, 2)


def test_the_last_armed_stage_replaces_earlier_ones_and_unknown_names_never_fire(trace_cpu, scene, built):
    trace_cpu._set_turbid_commit_failure_embree(scene, "table_stage")
    for never in ("", "Packaging", "packaging ", "allocation:0", "state_packaging"):
        trace_cpu._set_turbid_commit_failure_embree(scene, never)
        trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K)
        trace_cpu._extend_turbid_samples_embree(scene, built["domain_id"], K)
    assert trace_cpu._debug_turbid_residency_embree(scene)["counters"]["commit_count"] == 11


@pytest.mark.parametrize("change, error, message", [
    ({"vertices": box((0, 0, 0), (2, 1, 1))[0], "triangles": box((0, 0, 0), (2, 1, 1))[1][1:]}, ValueError,
     "Turbid closed triangle boundary is open"),
    ({"domain_revision": 0}, ValueError, "domain revision must be non-zero"),
    ({"components": []}, ValueError, "Turbid domain must contain at least one placed component"),
])
def test_a_refused_request_changes_nothing(trace_cpu, scene, built, change, error, message):
    before = snapshot(trace_cpu, scene, built["domain_id"])
    with pytest.raises(error) as raised:
        trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(**change), K)
    assert str(raised.value) == message
    assert_same(snapshot(trace_cpu, scene, built["domain_id"]), before)


def test_arguments_and_registration_order(trace_cpu, scene, built):
    m = trace_cpu
    for call in (lambda: m._build_turbid_domain_embree(object(), turbid_box_request(), K),
                 lambda: m._build_turbid_domain_embree(scene, list(turbid_box_request().items()), K),
                 lambda: m._build_turbid_domain_embree(scene, turbid_box_request(), list(K.items())),
                 lambda: m._extend_turbid_samples_embree(scene, -1, K),
                 lambda: m._set_turbid_commit_failure_embree(scene, stage="packaging"),
                 lambda: m._debug_turbid_residency_embree(scene=scene),
                 lambda: m._turbid_domain_revisions_embree(scene, domain_id=built["domain_id"]),
                 lambda: m._debug_turbid_domain_samples_embree(scene, domain_id=built["domain_id"])):
        with pytest.raises(TypeError):
            call()
    assert m._build_turbid_domain_embree(scene=scene, request=turbid_box_request(), config=K) == built
    assert m._extend_turbid_samples_embree(scene=scene, domain_id=built["domain_id"], config=K) == built
    # The Turbid process bindings ("process.turbid_*") sort ahead of the domain binding.
    names = [n for n in vars(m)
             if "turbid" in n and not n.startswith(("run_", "_debug_turbid_samples", "_execute_turbid"))]
    # The domain binding's functions, ahead of those of the bindings sorted after it.
    assert names[:10] == ["_test_turbid_domain_id_exhaustion", "_preflight_turbid_sampling_embree",
                     "_set_turbid_commit_failure_embree", "_debug_turbid_residency_embree",
                     "_build_turbid_domains_embree", "_build_turbid_domain_embree", "_extend_turbid_samples_embree",
                     "_turbid_domain_revisions_embree", "_debug_turbid_domain_samples_embree",
                     "_debug_turbid_scene_relations_embree"]
