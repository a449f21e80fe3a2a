"""TurbidFields built from Python on an EmbreeSceneManager: the build and its
commit, the debug views, residency and pruning, and point lookups with and
without an owner selector."""

import numpy as np
import pytest

from scenes import TURBID_STATE_FIELDS as FIELDS, box, turbid_box_request, turbid_component

K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
     "max_samples_per_leaf_cell": 64}
CH = {"source": "temperature", "direct": "absorbed_sw_direct", "diffuse": "apar"}
TEMPERATURE = {"source": "temperature", "direct": "temperature", "diffuse": "temperature"}
BUDGET = 10**7
NO_ALIAS = 18446744073709551615
TOKEN_KEYS = ["field_id", "domain_id", "field_revision", "state_id", "stage", "workflow_revision",
              "domain_revision", "geometry_revision", "transport_revision", "property_revision",
              "illumination_revision", "microclimate_revision", "sampling_revision", "state_revision",
              "scientific_fingerprint", "orientation_theta_bins", "orientation_phi_bins", "backend", "workflow",
              "executor", "native"]
COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count",
            "device_assembly_count", "device_lookup_count"]
DEBUG_KEYS = (["cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets",
               "max_leaf_samples", "ancestor_fallback_count", "integrated_source", "resident_bytes",
               "minimum_resident_bytes", "fallback_probe_position", "fallback_probe_normal"] + COUNTERS +
              ["topology_source", "host_plan_cell_count", "device_key_generation_count", "device_sort_count",
               "device_split_count", "device_classify_invocation_count", "device_scan_invocation_count",
               "device_fill_invocation_count", "spectral_band_count", "spectral_source_front",
               "spectral_source_back", "spectral_source_resident", "device_spectral_source_required",
               "buffer_generation_id"])
FUNCTIONS = ["_build_turbid_field_embree", "_lookup_turbid_field_embree", "_debug_turbid_field_embree",
             "_debug_turbid_field_residency_embree", "_build_turbid_thermal_source_embree",
             "_build_turbid_sif_source_embree"]
STALE = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
CENTRE = ([[0.5, 0.5, 0.5]], [[0, 0, 1]])


def state_of(temperatures):
    """Every field 0 but temperature (one value per sample, both sides), all converged."""
    n = len(temperatures)

    def side():
        d = {name: np.zeros(n, np.float32) for name in FIELDS}
        d["temperature"] = np.asarray(temperatures, np.float32)
        d["converged"] = np.ones(n, np.float32)
        return d

    return {"p_sun": np.full(n, 0.5, np.float32), "sunlit": side(), "shaded": side()}


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


@pytest.fixture
def domain_id(trace_cpu, scene):
    """The box [0,2]x[0,1]x[0,1] built by a batch, with synthesized relations."""
    (d,) = trace_cpu._build_turbid_domains_embree(scene, [{"config": K, "request": turbid_box_request()}])
    return d["domain_id"]


def samples(trace_cpu, scene, domain_id):
    return trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)


@pytest.fixture
def token(trace_cpu, scene, domain_id):
    n = len(samples(trace_cpu, scene, domain_id)["weight"])
    return trace_cpu._build_turbid_state_embree(scene, domain_id, state_of(np.full(n, 300.0)))


def field_residency(trace_cpu, scene):
    return trace_cpu._debug_turbid_field_residency_embree(scene)


def lookup(trace_cpu, scene, f, positions, normals, kind="source", *selectors):
    return trace_cpu._lookup_turbid_field_embree(scene, f, np.asarray(positions, np.float32),
                                                 np.asarray(normals, np.float32), kind, *selectors)


def test_the_functions_are_registered_in_order(trace_cpu):
    assert [name for name in vars(trace_cpu) if name in FUNCTIONS] == FUNCTIONS


def test_a_fresh_scene_holds_no_fields(trace_cpu, scene):
    r = field_residency(trace_cpu, scene)
    assert list(r) == ["fields"] + COUNTERS
    assert r["fields"] == [] and all(r[c] == 0 for c in COUNTERS)


def test_a_build_returns_its_token_and_reuses_or_rebuilds(trace_cpu, scene, token):
    f = trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET)
    assert list(f) == TOKEN_KEYS
    assert (f["field_revision"], f["stage"], f["orientation_theta_bins"], f["orientation_phi_bins"]) == (1, "generic",
                                                                                                        4, 8)
    assert (f["backend"], f["workflow"], f["executor"], f["native"]) == ("embree", "turbid_field_assembly",
                                                                         "embree.cpp.turbid_field", True)
    assert f["domain_id"] == token["domain_id"] and f["state_id"] == token["state_id"]
    assert trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET) == f
    r = field_residency(trace_cpu, scene)
    assert r["fields"] == [{"field_id": f["field_id"], "domain_id": f["domain_id"], "field_revision": 1,
                            "buffer_generation_id": 1}]
    assert (r["generation_count"], r["commit_count"]) == (1, 2)

    g = trace_cpu._build_turbid_field_embree(scene, token, CH, 2 * BUDGET)
    assert (g["field_id"], g["field_revision"]) == (f["field_id"], 2)
    trace_cpu._debug_turbid_field_embree(scene, g)
    with pytest.raises(ValueError, match=STALE):
        trace_cpu._debug_turbid_field_embree(scene, f)
    with pytest.raises(ValueError, match=STALE):
        lookup(trace_cpu, scene, f, *CENTRE)


def test_the_debug_view_of_a_uniform_field(trace_cpu, scene, domain_id, token):
    f = trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET)
    d = trace_cpu._debug_turbid_field_embree(scene, f)
    assert list(d) == DEBUG_KEYS
    cells = d["cell_count"]
    assert cells > 1
    assert d["morton_code"].dtype == np.uint64 and d["parent_index"].dtype == np.uint32
    assert (d["parent_index"][0], d["depth"][0], d["morton_code"][0]) == (4294967295, 0, 0)
    assert d["owner_cell_offsets"].dtype == np.uint64 and d["owner_cell_offsets"].tolist() == [0, cells]
    leaves = np.setdiff1d(np.arange(cells), d["parent_index"][1:])
    assert d["sample_count"][leaves].sum() == 512 and d["sample_count"][0] == 512
    assert d["max_leaf_samples"] == d["sample_count"][leaves].max() <= 64
    assert d["resident_bytes"] == d["minimum_resident_bytes"] == 1576 * cells + 64
    weights = samples(trace_cpu, scene, domain_id)["weight"].astype(np.float64)
    assert d["integrated_source"] == pytest.approx(300 * weights.sum(), rel=1e-12)
    assert d["topology_source"] == "native.host"
    assert (d["spectral_band_count"], d["spectral_source_resident"], d["device_spectral_source_required"]) == (
        0, False, False)
    assert d["spectral_source_front"].dtype == np.float32 and d["spectral_source_front"].size == 0
    assert d["spectral_source_back"].size == 0
    assert (d["buffer_generation_id"], d["commit_count"], d["generation_count"]) == (1, 1, 1)
    assert all(d[c] == 0 for c in ["allocation_count", "upload_count", "free_count", "device_assembly_count",
                                   "device_lookup_count"])
    # The host tree is planned on the host; the device passes never ran.
    assert all(d[k] == 0 for k in DEBUG_KEYS[21:28])


@pytest.mark.parametrize("channels, message", [
    ({"source": "temperature", "direct": "apar"}, "Turbid field channels are missing diffuse"),
    ({**CH, "source": "height"}, None),
])
def test_bad_channels_leave_earlier_fields(trace_cpu, scene, token, channels, message):
    f = trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET)
    with pytest.raises(ValueError, match=message):
        trace_cpu._build_turbid_field_embree(scene, token, channels, BUDGET)
    trace_cpu._debug_turbid_field_embree(scene, f)
    assert field_residency(trace_cpu, scene)["commit_count"] == 1


def test_the_budget_must_hold_the_roots_and_the_tree(trace_cpu, scene, token):
    with pytest.raises(ValueError, match="Turbid field memory budget cannot hold mandatory roots"):
        trace_cpu._build_turbid_field_embree(scene, token, CH, 1639)
    need = trace_cpu._debug_turbid_field_embree(
        scene, trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET))["resident_bytes"]
    f = trace_cpu._build_turbid_field_embree(scene, token, CH, need)
    assert f["field_revision"] == 2
    with pytest.raises(ValueError, match="Turbid field memory budget cannot"):
        trace_cpu._build_turbid_field_embree(scene, token, CH, need - 1)
    trace_cpu._debug_turbid_field_embree(scene, f)
    with pytest.raises(TypeError):
        trace_cpu._build_turbid_field_embree(scene, token, CH, -1)


def test_a_domain_without_relations_has_no_field_owner(trace_cpu, scene):
    d = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K)
    t = trace_cpu._build_turbid_state_embree(scene, d["domain_id"], state_of(np.full(512, 300.0)))
    with pytest.raises(ValueError, match="Turbid field owner has no authoritative scene relation"):
        trace_cpu._build_turbid_field_embree(scene, t, CH, BUDGET)


def test_injected_failures_leave_the_fields(trace_cpu, scene, domain_id, token):
    f = trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET)
    before = field_residency(trace_cpu, scene)
    for stage in ["field_packaging", "field_table_stage", "field_table_replace", "field_removal"]:
        trace_cpu._set_turbid_commit_failure_embree(scene, stage)
        with pytest.raises(RuntimeError, match=f"^Injected Embree Turbid commit failure: {stage}$"):
            trace_cpu._build_turbid_field_embree(scene, token, CH, 2 * BUDGET)
        assert field_residency(trace_cpu, scene) == before
        trace_cpu._debug_turbid_field_embree(scene, f)

    # An armed field stage is not met by state commits; it fails the next field build only.
    trace_cpu._set_turbid_commit_failure_embree(scene, "field_table_replace")
    token = trace_cpu._build_turbid_state_embree(scene, domain_id, state_of(np.full(512, 300.0)))
    with pytest.raises(RuntimeError, match="field_table_replace"):
        trace_cpu._build_turbid_field_embree(scene, token, CH, 2 * BUDGET)
    assert trace_cpu._build_turbid_field_embree(scene, token, CH, 2 * BUDGET)["field_revision"] == 2


def test_republishing_the_state_prunes_its_field(trace_cpu, scene, domain_id, token):
    f = trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET)
    trace_cpu._build_turbid_state_embree(scene, domain_id, state_of(np.full(512, 301.0)))
    r = field_residency(trace_cpu, scene)
    assert r["fields"] == [] and r["commit_count"] == 1
    for call in [lambda: trace_cpu._debug_turbid_field_embree(scene, f), lambda: lookup(trace_cpu, scene, f, *CENTRE),
                 lambda: lookup(trace_cpu, scene, f, np.zeros((0, 3)), np.zeros((0, 3)))]:
        with pytest.raises(ValueError, match=STALE):
            call()


def test_lookups_read_bin_means_and_change_nothing(trace_cpu, scene, token):
    f = trace_cpu._build_turbid_field_embree(scene, token, TEMPERATURE, BUDGET)
    before = field_residency(trace_cpu, scene)
    r = lookup(trace_cpu, scene, f, [[.5, .5, .5], [1.5, .2, .3]], [[1, 0, 0], [0, -1, 0]])
    assert list(r) == ["field_token", "values", "matched_depth", "fallback_depth", "backend", "workflow",
                       "executor", "native"]
    assert r["field_token"] is f
    assert r["values"].dtype == np.float32 and r["values"].tolist() == [300.0, 300.0]
    assert r["matched_depth"].dtype == r["fallback_depth"].dtype == np.uint32
    assert np.all(r["matched_depth"] >= r["fallback_depth"])
    assert (r["backend"], r["workflow"], r["executor"], r["native"]) == ("embree", "turbid_field_lookup",
                                                                         "embree.cpp.turbid_field_lookup", True)
    assert field_residency(trace_cpu, scene) == before

    d = trace_cpu._debug_turbid_field_embree(scene, f)
    assert d["ancestor_fallback_count"] > 0
    probe = lookup(trace_cpu, scene, f, [d["fallback_probe_position"]], [d["fallback_probe_normal"]])
    assert probe["fallback_depth"][0] < probe["matched_depth"][0]
    assert probe["values"][0] == 300.0
    # Folding the normal: (0, 0, -1) reads the bin of (0, 0, 1).
    up, down = (lookup(trace_cpu, scene, f, [[1.2, .4, .6]], [n]) for n in ([0, 0, 1], [0, 0, -1]))
    assert up["fallback_depth"] == down["fallback_depth"]
    # A vertex of the box counts as inside.
    assert lookup(trace_cpu, scene, f, [[2, 1, 1]], [[0, 0, 1]])["values"].tolist() == [300.0]
    empty = lookup(trace_cpu, scene, f, np.zeros((0, 3)), np.zeros((0, 3)))
    assert [empty[k].size for k in ["values", "matched_depth", "fallback_depth"]] == [0, 0, 0]


@pytest.mark.parametrize("positions, normals, kind, selectors, error, message", [
    ([[5, 5, 5]], [[0, 0, 1]], "source", (), ValueError, "Turbid field lookup is outside every field owner"),
    ([[2.5, .5, .5]], [[0, 0, 1]], "source", (), ValueError, "Turbid field lookup is outside every field owner"),
    (np.zeros((1, 2)), np.zeros((1, 2)), "source", (), ValueError,
     r"Turbid field lookup positions/normals must be matching \[N,3\] arrays"),
    ([[.5, .5, .5]], np.zeros((2, 3)), "source", (), ValueError, "matching"),
    (np.zeros(3), [0, 0, 1], "source", (), ValueError, "matching"),
    ([[np.nan, .5, .5]], [[0, 0, 1]], "source", (), ValueError, "Turbid field lookup position/normal must be finite"),
    ([[.5, .5, .5]], [[0, np.inf, 1]], "source", (), ValueError, "must be finite"),
    ([[.5, .5, .5]], [[0, 0, 0]], "source", (), ValueError, "Turbid field lookup normal must be non-zero"),
    ([[.5, .5, .5]], [[0, 0, 1]], "total", (), ValueError, "unknown Turbid field source kind: total"),
    ([[.5, .5, .5]], [[0, 0, 1]], "source", ([1],), ValueError,
     "Turbid field lookup selector requires owner, medium, and resolved alias arrays"),
    ([[.5, .5, .5]], [[0, 0, 1]], "source", ([1], [4]), ValueError, "requires owner, medium, and resolved alias"),
    ([[.5, .5, .5]], [[0, 0, 1]], "source", ([1, 1], [4, 4], [NO_ALIAS, NO_ALIAS]), ValueError,
     "Turbid field lookup selector arrays must match query count"),
    ([[.5, .5, .5]], [[0, 0, 1]], "source", ([[1]], [[4]], [[NO_ALIAS]]), ValueError, "must match query count"),
])
def test_lookup_refusals(trace_cpu, scene, token, positions, normals, kind, selectors, error, message):
    f = trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET)
    with pytest.raises(error, match=message):
        lookup(trace_cpu, scene, f, positions, normals, kind, *selectors)


def test_a_failing_row_fails_the_call(trace_cpu, scene, token):
    f = trace_cpu._build_turbid_field_embree(scene, token, CH, BUDGET)
    with pytest.raises(ValueError, match="outside every field owner"):
        lookup(trace_cpu, scene, f, [[.5, .5, .5], [9, 9, 9]], [[0, 0, 1], [0, 0, 1]])


@pytest.fixture
def overlap(trace_cpu, scene):
    """One domain of two overlapping boxes, [0,2]x[0,1]x[0,1] and [1,3]x[0,1]x[0,1], its relations, a state
    at 300 K on the first owner's samples and 310 K on the second's, and a field on it."""
    v1, t1 = box((0, 0, 0), (2, 1, 1))
    v2, t2 = box((1, 0, 0), (3, 1, 1))
    second = turbid_component(instance_id=3, model_id=6, medium_id=7, geometry_id=10, bounds_min=[1, 0, 0],
                              bounds_max=[3, 1, 1])
    request = {"components": [turbid_component(), second], "vertices": np.concatenate([v1, v2]),
               "triangles": np.concatenate([t1, t2 + 8]), "component_vertex_offsets": [0, 8, 16],
               "component_triangle_offsets": [0, 12, 24]}
    (d,) = trace_cpu._build_turbid_domains_embree(scene, [{"config": K, "request": request}])
    offsets = samples(trace_cpu, scene, d["domain_id"])["owner_offsets"]
    temperatures = np.empty(offsets[-1])
    temperatures[offsets[0]:offsets[1]] = 300.0
    temperatures[offsets[1]:offsets[2]] = 310.0
    t = trace_cpu._build_turbid_state_embree(scene, d["domain_id"], state_of(temperatures))
    f = trace_cpu._build_turbid_field_embree(scene, t, TEMPERATURE, BUDGET)
    return f, trace_cpu._debug_turbid_scene_relations_embree(scene)


def test_overlapping_owners_need_a_selector(trace_cpu, scene, overlap):
    f, relations = overlap
    d = trace_cpu._debug_turbid_field_embree(scene, f)
    assert d["owner_cell_offsets"].size == 3 and d["parent_index"][d["owner_cell_offsets"][1]] == 4294967295
    both = ([[1.5, .5, .5]], [[0, 0, 1]])
    with pytest.raises(ValueError, match="Turbid field lookup is ambiguous without a stable owner/medium selector"):
        lookup(trace_cpu, scene, f, *both)
    # Outside the overlap one owner answers alone.
    assert lookup(trace_cpu, scene, f, [[.5, .5, .5], [2.5, .5, .5]], [[0, 0, 1]] * 2)["values"].tolist() == [
        300.0, 310.0]
    expected = {4: 300.0, 7: 310.0}
    for owner in relations["owners"]:
        r = lookup(trace_cpu, scene, f, *both, "source", [owner["owner_id"]], [owner["medium_id"]], [NO_ALIAS])
        assert r["values"].tolist() == [expected[owner["medium_id"]]]


@pytest.mark.parametrize("change, message", [
    (lambda o, m, a: (o, m, m), "Turbid field owner selection requires stable owner and medium IDs"),
    (lambda o, m, a: (o, m, 0), "requires stable owner and medium IDs"),
    (lambda o, m, a: (0, m, a), "requires stable owner and medium IDs"),
    (lambda o, m, a: (o, NO_ALIAS, a), "requires stable owner and medium IDs"),
    (lambda o, m, a: (o, m + 1, a), "Turbid field owner selector does not belong to this domain"),
    (lambda o, m, a: (o + 100, m, a), "does not belong to this domain"),
    (lambda o, m, a: (o, m, 99), "Turbid field resolved alias does not belong to its owner"),
])
def test_selector_refusals(trace_cpu, scene, overlap, change, message):
    f, relations = overlap
    owner = relations["owners"][0]
    ids = change(owner["owner_id"], owner["medium_id"], NO_ALIAS)
    with pytest.raises(ValueError, match=message):
        lookup(trace_cpu, scene, f, [[1.5, .5, .5]], [[0, 0, 1]], "source", *[[i] for i in ids])


def test_a_selected_owner_must_contain_the_point(trace_cpu, scene, overlap):
    f, relations = overlap
    first = next(o for o in relations["owners"] if o["medium_id"] == 4)
    with pytest.raises(ValueError, match="Turbid field lookup lies outside the selected authoritative part union"):
        lookup(trace_cpu, scene, f, [[2.5, .5, .5]], [[0, 0, 1]], "source", [first["owner_id"]], [4], [NO_ALIAS])
