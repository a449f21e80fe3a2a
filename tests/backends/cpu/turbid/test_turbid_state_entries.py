"""TurbidStates built from Python on an EmbreeSceneManager: tokens,
validation and staleness, the per-owner reduction, sample downloads, the
weighted-reduction test, residency, and the state commit."""

import numpy as np
import pytest

from scenes import TURBID_STATE_FIELDS as FIELDS, lambertian_ground, turbid_box_request

# Preview quality: 512 samples in the one owner of the box domain.
K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
     "max_samples_per_leaf_cell": 64}
N = 512
TOKEN_KEYS = ["state_id", "domain_id", "stage", "workflow_revision", "domain_revision", "geometry_revision",
              "transport_revision", "property_revision", "illumination_revision", "microclimate_revision",
              "sampling_revision", "state_revision", "scientific_fingerprint", "backend", "workflow", "executor",
              "native"]
COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count",
            "aggregate_download_count", "sample_download_count", "device_reduction_count"]
FUNCTIONS = ["_build_turbid_state_embree", "_aggregate_turbid_state_embree", "_debug_turbid_state_residency_embree",
             "_validate_turbid_state_token_embree", "_test_turbid_weighted_reduction_embree"]
STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."


def side(temperature, **fields):
    """One side: every field 0 except those given, all converged."""
    d = {name: np.zeros(N, np.float32) for name in FIELDS}
    d["temperature"] = np.full(N, temperature, np.float32)
    d.update(fields)
    d["converged"] = np.ones(N, np.float32)
    return d


def state(sunlit=300.0, shaded=290.0):
    """p_sun alternating 1, 0, ...; temperature sunlit and shaded, all else 0."""
    return {"p_sun": np.tile(np.array([1, 0], np.float32), N // 2), "sunlit": side(sunlit), "shaded": side(shaded)}


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


@pytest.fixture
def domain_id(trace_cpu, scene):
    return trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K)["domain_id"]


@pytest.fixture
def token(trace_cpu, scene, domain_id):
    return trace_cpu._build_turbid_state_embree(scene, domain_id, state())


def residency(trace_cpu, scene):
    return trace_cpu._debug_turbid_state_residency_embree(scene)


def aggregate(trace_cpu, scene, token, fields=("temperature",), diagnostics="components", requested=None):
    return trace_cpu._aggregate_turbid_state_embree(scene, token, list(fields), diagnostics, requested)


def test_the_functions_are_registered_in_order(trace_cpu):
    assert [name for name in vars(trace_cpu) if name in FUNCTIONS] == FUNCTIONS


def test_a_fresh_scene_holds_no_states(trace_cpu, scene):
    r = residency(trace_cpu, scene)
    assert list(r) == ["states"] + COUNTERS + ["state_field_catalog_snapshot_hash",
                                               "state_field_catalog_resource_count"]
    assert r["states"] == [] and all(r[c] == 0 for c in COUNTERS)
    assert r["state_field_catalog_resource_count"] == 0


def test_a_built_state_is_committed_with_its_token(trace_cpu, scene, domain_id):
    before = residency(trace_cpu, scene)
    t = trace_cpu._build_turbid_state_embree(scene, domain_id, state())
    assert list(t) == TOKEN_KEYS
    assert t["state_id"] != 0 and t["domain_id"] == domain_id
    assert (t["stage"], t["workflow_revision"], t["state_revision"], t["scientific_fingerprint"]) == (
        "generic", 1, 1, 0)
    assert (t["backend"], t["workflow"], t["executor"], t["native"]) == (
        "embree", "turbid_state_residency", "embree.cpp.turbid_state", True)
    domain = trace_cpu._turbid_domain_revisions_embree(scene, domain_id)
    assert all(t[k] == domain[k] for k in TOKEN_KEYS[4:11]), "the domain's revisions"

    r = residency(trace_cpu, scene)
    assert r["states"] == [{"state_id": t["state_id"], "domain_id": domain_id, "state_revision": 1,
                            "buffer_generation_id": 1}]
    assert (r["generation_count"], r["commit_count"]) == (before["generation_count"] + 1, before["commit_count"] + 1)
    assert all(r[c] == 0 for c in COUNTERS if c not in ("generation_count", "commit_count"))
    assert r["state_field_catalog_resource_count"] > 0
    assert r["state_field_catalog_snapshot_hash"] != before["state_field_catalog_snapshot_hash"]


def test_a_token_stays_valid_until_the_values_change(trace_cpu, scene, domain_id, token):
    v = trace_cpu._validate_turbid_state_token_embree(scene, token)
    assert list(v) == TOKEN_KEYS
    assert v == dict(token, workflow="turbid_state_validation", executor="embree.cpp.turbid_state_validation")

    # Identical values: the same token, committed again without a new generation.
    r = residency(trace_cpu, scene)
    assert trace_cpu._build_turbid_state_embree(scene, domain_id, state()) == token
    again = residency(trace_cpu, scene)
    assert again == dict(r, commit_count=r["commit_count"] + 1)

    changed = trace_cpu._build_turbid_state_embree(scene, domain_id, state(sunlit=301.0))
    assert (changed["state_id"], changed["state_revision"]) == (token["state_id"], 2)
    assert trace_cpu._validate_turbid_state_token_embree(scene, changed)["state_revision"] == 2
    with pytest.raises(ValueError, match=f"^{STALE}$"):
        trace_cpu._validate_turbid_state_token_embree(scene, token)
    r = residency(trace_cpu, scene)
    assert r["states"] == [{"state_id": token["state_id"], "domain_id": domain_id, "state_revision": 2,
                            "buffer_generation_id": 2}]
    assert (r["generation_count"], r["commit_count"]) == (again["generation_count"] + 1, again["commit_count"] + 1)


def test_components_give_exact_per_owner_moments(trace_cpu, scene, domain_id, token):
    result = aggregate(trace_cpu, scene, token)
    assert list(result) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    assert result["state_token"] is token
    assert (result["diagnostics"], result["backend"], result["workflow"], result["executor"], result["native"]) == (
        "components", "embree", "turbid_state_aggregation", "embree.cpp.turbid_state_reduction", True)
    [group] = result["groups"]
    assert list(group) == ["instance_id", "model_id", "leaf_area", "support", "converged", "p_sun", "fields"]
    assert (group["instance_id"], group["model_id"]) == (2, 5)
    assert (group["support"], group["converged"], group["p_sun"]) == (N, N, 0.5)
    weights = trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)["weight"]
    area = 0.0
    for w in weights:  # in sample order, in double
        area += float(w)
    assert group["leaf_area"] == area
    # Half the samples at 300, half at 290, equal weights: every moment exact.
    assert group["fields"] == {"temperature": {"mean": 295.0, "sunlit_mean": 300.0, "shaded_mean": 290.0,
                                               "second_moment": 87050.0, "variance": 25.0}}
    r = residency(trace_cpu, scene)
    assert (r["aggregate_download_count"], r["sample_download_count"]) == (1, 0)

    # Fields come back in the order asked, each with its own moments.
    result = aggregate(trace_cpu, scene, token, ["apar", "temperature", "gs"])
    assert list(result["groups"][0]["fields"]) == ["apar", "temperature", "gs"]
    assert result["groups"][0]["fields"]["apar"] == dict.fromkeys(
        ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"], 0.0)
    assert residency(trace_cpu, scene)["aggregate_download_count"] == 2


def test_samples_come_back_in_the_order_asked(trace_cpu, scene, domain_id, token):
    ids = trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)["sample_id"]
    asked = [int(ids[3]), int(ids[3]), int(ids[0])]
    result = aggregate(trace_cpu, scene, token, ["temperature", "apar"], "samples", asked)
    assert list(result) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native",
                            "samples"]
    assert result["groups"] == aggregate(trace_cpu, scene, token, ["temperature", "apar"])["groups"]
    s = result["samples"]
    assert list(s) == ["sample_id", "p_sun", "temperature", "apar"]
    assert s["sample_id"].dtype == np.uint64 and s["sample_id"].tolist() == asked
    assert s["p_sun"].dtype == np.float32 and s["p_sun"].tolist() == [0.0, 0.0, 1.0]
    assert s["temperature"]["sunlit"].tolist() == [300.0] * 3 and s["temperature"]["shaded"].tolist() == [290.0] * 3
    assert s["apar"]["sunlit"].dtype == np.float32 and s["apar"]["shaded"].tolist() == [0.0] * 3
    r = residency(trace_cpu, scene)
    assert (r["aggregate_download_count"], r["sample_download_count"]) == (1, 1)

    empty = aggregate(trace_cpu, scene, token, ["gs"], "samples", [])["samples"]
    assert empty["sample_id"].shape == (0,) and empty["gs"]["sunlit"].shape == (0,)


@pytest.mark.parametrize("fields, diagnostics, requested, error, message", [
    (["temperature"], "component", None, ValueError, "Turbid diagnostics must be 'components' or 'samples'"),
    (["temperature"], "samples", None, ValueError, "sample diagnostics require explicit requested sample IDs"),
    (["temperature"], "components", [1], ValueError, "requested sample IDs require diagnostics='samples'"),
    (["apar", "apar"], "components", None, ValueError, "duplicate Turbid aggregation field"),
    (["apar", "Apar"], "components", None, ValueError, "unknown Turbid state field: Apar"),
    ([], "components", None, ValueError, "Turbid aggregation fields cannot be empty"),
    ([], "samples", [1], ValueError, "Turbid aggregation fields cannot be empty"),
    (["temperature"], "samples", [1], ValueError, "requested Turbid diagnostic sample ID is not resident"),
])
def test_refused_aggregations_count_nothing(trace_cpu, scene, token, fields, diagnostics, requested, error,
                                            message):
    before = residency(trace_cpu, scene)
    with pytest.raises(error, match=f"^{message}$"):
        aggregate(trace_cpu, scene, token, fields, diagnostics, requested)
    assert residency(trace_cpu, scene) == before


def test_stale_and_broken_tokens_are_refused(trace_cpu, scene, domain_id, token):
    trace_cpu._build_turbid_state_embree(scene, domain_id, state(shaded=280.0))
    for call in [lambda t: aggregate(trace_cpu, scene, t), lambda t: aggregate(trace_cpu, scene, t, ["gs"], "samples", []),
                 lambda t: trace_cpu._validate_turbid_state_token_embree(scene, t)]:
        with pytest.raises(ValueError, match=f"^{STALE}$"):
            call(token)
        with pytest.raises(ValueError, match="^state revision must be non-zero$"):
            call(dict(token, state_revision=0))
        with pytest.raises(KeyError):
            call({k: v for k, v in token.items() if k != "sampling_revision"})
    assert residency(trace_cpu, scene)["aggregate_download_count"] == 0


@pytest.mark.parametrize("values, weights, expected", [
    ([2.0, 6.0], [3.0, 1.0], (3.0, 3.0, 3.0, 12.0, 3.0)),
    ([1.0, 3.0], [1.0, 1.0], (2.0, 2.0, 2.0, 5.0, 1.0)),
    # One value on both sides: second moment and mean squared cancel to 0, never below.
    ([0.1, 0.1, 0.1], [1.0, 1.0, 1.0], None),
])
def test_the_weighted_reduction(trace_cpu, scene, values, weights, expected):
    r = trace_cpu._test_turbid_weighted_reduction_embree(scene, values, weights)
    assert list(r) == ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance", "backend", "workflow",
                       "executor", "native"]
    assert (r["backend"], r["workflow"], r["executor"], r["native"]) == (
        "embree", "turbid_state_weighted_reduction_test", "embree.cpp.turbid_state_weighted_test", True)
    if expected is None:
        assert r["variance"] == 0.0 and r["mean"] == r["sunlit_mean"] == r["shaded_mean"]
    else:
        assert tuple(r[k] for k in list(r)[:5]) == expected


@pytest.mark.parametrize("values, weights, message", [
    ([1.0, 2.0], [1.0, 0.0], "weighted Turbid reduction input must be finite and positive"),
    ([1.0, 2.0], [1.0, -1.0], "weighted Turbid reduction input must be finite and positive"),
    ([float("nan")], [1.0], "weighted Turbid reduction input must be finite and positive"),
    ([1.0], [float("inf")], "weighted Turbid reduction input must be finite and positive"),
    ([1.0], [1.0, 1.0], "weighted Turbid reduction requires equally-sized values/weights"),
    ([], [], "weighted Turbid reduction requires equally-sized values/weights"),
])
def test_the_weighted_reduction_refuses_bad_input(trace_cpu, scene, values, weights, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        trace_cpu._test_turbid_weighted_reduction_embree(scene, values, weights)


def broken(**change):
    s = state()
    for path, value in change.items():
        if path in s:
            s[path] = value
        else:
            side_name, field = path.split("__")
            if value is None:
                del s[side_name][field]
            else:
                s[side_name][field] = value
    return s


@pytest.mark.parametrize("bad, message", [
    (broken(sunlit__converged=None), "sunlit Turbid state is missing converged"),
    (broken(shaded__gs=np.zeros((N, 1), np.float32)), "shaded.gs must be a one-dimensional sample array"),
    (broken(p_sun=np.full(N, 1.0000001, np.float32)), r"p_sun must be within \[0, 1\]"),
    (broken(sunlit__converged=np.full(N, 2.0)), "Turbid convergence flag must be zero or one"),
    (broken(shaded__apar=np.full(N, np.nan, np.float32)), "non-finite Turbid state field: apar"),
    (broken(p_sun=np.zeros(N - 1, np.float32)), "p_sun must be a one-dimensional sample array"),
    ({"p_sun": np.zeros(N, np.float32), "sunlit": side(1.0)}, "Turbid state requires p_sun, sunlit, and shaded SoA values"),
])
def test_bad_state_dictionaries_change_nothing(trace_cpu, scene, domain_id, token, bad, message):
    before = residency(trace_cpu, scene)
    with pytest.raises(ValueError, match=f"^{message}$"):
        trace_cpu._build_turbid_state_embree(scene, domain_id, bad)
    assert residency(trace_cpu, scene) == before
    assert trace_cpu._validate_turbid_state_token_embree(scene, token)["state_revision"] == 1


def test_an_unknown_domain_is_stale(trace_cpu, scene, domain_id):
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle belongs to another scene/domain. No fallback "
                                         "was performed.$"):
        trace_cpu._build_turbid_state_embree(scene, domain_id + 1, state())
    assert residency(trace_cpu, scene)["commit_count"] == 0


@pytest.mark.parametrize("stage", ["state_packaging", "derived_prune_stage"])
def test_a_failed_commit_changes_nothing(trace_cpu, scene, domain_id, token, stage):
    before = residency(trace_cpu, scene)
    trace_cpu._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Embree Turbid commit failure: {stage}$"):
        trace_cpu._build_turbid_state_embree(scene, domain_id, state(sunlit=310.0))
    assert residency(trace_cpu, scene) == before
    assert trace_cpu._validate_turbid_state_token_embree(scene, token) == dict(
        token, workflow="turbid_state_validation", executor="embree.cpp.turbid_state_validation")
    # The checkpoint fired once; the same build now goes through.
    assert trace_cpu._build_turbid_state_embree(scene, domain_id, state(sunlit=310.0))["state_revision"] == 2


def test_a_domain_commit_prunes_the_states_it_leaves_stale(trace_cpu, scene, domain_id, token):
    before = residency(trace_cpu, scene)
    trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), dict(K, seed=2))
    with pytest.raises(ValueError, match=f"^{STALE}$"):
        trace_cpu._validate_turbid_state_token_embree(scene, token)
    r = residency(trace_cpu, scene)
    assert r["states"] == [] and r["state_field_catalog_resource_count"] == 0
    assert r["state_field_catalog_snapshot_hash"] == residency(trace_cpu, trace_cpu.EmbreeSceneManager())[
        "state_field_catalog_snapshot_hash"]
    # The domain commit is not a state commit.
    assert (r["generation_count"], r["commit_count"]) == (before["generation_count"], before["commit_count"])

    rebuilt = trace_cpu._build_turbid_state_embree(scene, domain_id, state())
    assert rebuilt["state_id"] not in (0, token["state_id"]) and rebuilt["state_revision"] == 1
    assert rebuilt["sampling_revision"] == token["sampling_revision"] + 1


def test_an_unchanged_domain_keeps_its_state(trace_cpu, scene, domain_id, token):
    trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K)
    assert trace_cpu._validate_turbid_state_token_embree(scene, token)["state_id"] == token["state_id"]
    assert residency(trace_cpu, scene)["state_field_catalog_resource_count"] > 0


def test_a_build_from_a_running_simulation_is_refused(trace_cpu):
    """A state commit swaps tables a run may read: refused until the run returns."""
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    domain_id = trace_cpu._build_turbid_domain_embree(scene, turbid_box_request(), K)["domain_id"]
    token = trace_cpu._build_turbid_state_embree(scene, domain_id, state())
    before = residency(trace_cpu, scene)
    with pytest.raises(RuntimeError, match="in use by a running query"):
        trace_cpu.simulate_cpu(scene, spp=2,
                               progress=lambda *a: trace_cpu._build_turbid_state_embree(scene, domain_id, state(1.0)))
    assert residency(trace_cpu, scene) == before
    assert trace_cpu._validate_turbid_state_token_embree(scene, token)["state_revision"] == 1
