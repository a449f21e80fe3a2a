"""TurbidStates resident on the SceneManager of the host-emulation build of
_trace_nv: the state functions against the CPU module's on the same domains
and states, the state commit with its checkpoints and counters, and device
failures that must leave the scene and the device as they were. Each case
runs in a child process (see support/nv_emulation.py)."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest
from scenes import TURBID_STATE_FIELDS as FIELDS, random_turbid_state, turbid_box_request, turbid_two_owner_request
from turbid_chain import STATE_COMMIT_FAILURES, STATE_COUNTERS as COUNTERS, assert_state_groups_agree

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)

SMALL = {"quality": "preview", "sample_budget": 48, "seed": 1, "orientation_theta_bins": 4,
         "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
FUNCTIONS = ["_build_turbid_state_optix", "_aggregate_turbid_state_optix", "_debug_turbid_state_residency_optix",
             "_validate_turbid_state_token_optix", "_test_turbid_weighted_reduction_optix"]
STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
PREFIX = "Injected OptiX Turbid commit failure: "
MOMENTS = ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"]

CHILD = child_geometry(TESTS) + f"""
        import turbid_chain
        SMALL, FIELDS = {SMALL!r}, {FIELDS!r}
        ctx = _trace_nv.OptiXContext()
        PTX = turbid_chain.nv_program_path(_trace_nv, "turbid_sampling.ptx")

        def listed(value):
            if isinstance(value, dict):
                return {{k: listed(v) for k, v in value.items()}}
            if isinstance(value, list):
                return [listed(v) for v in value]
            return value.tolist() if hasattr(value, "tolist") else value

        class Nv:
            def __init__(self, request=None):
                self.scene = scenes.new_scene(_trace_nv, ctx)
                self.domain_id = _trace_nv._build_turbid_domain_optix(
                    ctx, self.scene, PTX, request or scenes.turbid_box_request(), SMALL)["domain_id"]
                self.sample_ids = _trace_nv._debug_turbid_domain_samples_optix(self.scene, self.domain_id)["sample_id"]

            def build(self, state):
                return _trace_nv._build_turbid_state_optix(self.scene, self.domain_id, state)

            def aggregate(self, token, fields=("temperature",), diagnostics="components", requested=None):
                return _trace_nv._aggregate_turbid_state_optix(self.scene, token, list(fields), diagnostics, requested)

            def residency(self):
                return _trace_nv._debug_turbid_state_residency_optix(self.scene)

            def counters(self):
                r = self.residency()
                return [r[c] for c in turbid_chain.STATE_COUNTERS]

            def validate(self, token):
                return _trace_nv._validate_turbid_state_token_optix(self.scene, token)

            def arm(self, stage):
                _trace_nv._set_turbid_commit_failure_optix(self.scene, stage)
"""


def cpu_pair(trace_cpu, request):
    """A CPU scene with the same domain; its scene, domain id and sample ids."""
    scene = trace_cpu.EmbreeSceneManager()
    domain_id = trace_cpu._build_turbid_domain_embree(scene, request, SMALL)["domain_id"]
    return scene, domain_id, trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)["sample_id"]


def assert_groups_agree(nv_groups, cpu_groups):
    # f64 moments on both modules, the same sums in the same order.
    assert_state_groups_agree(nv_groups, cpu_groups, rel=1e-9, abs=1e-9)


def test_the_weighted_test_is_the_cpus(nv_emulation, trace_cpu):
    rng = np.random.default_rng(7)
    # 40 pairs of 1 to 50 samples: values across a temperature range,
    # weights positive.
    pairs = []
    for _ in range(40):
        k = int(rng.integers(1, 51))
        pairs.append((rng.uniform(-50.0, 400.0, k).astype(np.float32).tolist(),
                      rng.uniform(0.01, 5.0, k).astype(np.float32).tolist()))
    result, _ = nv_emulation.run(CHILD + f"""
        scene = scenes.new_scene(_trace_nv, ctx)
        test = _trace_nv._test_turbid_weighted_reduction_optix
        result = {{"closed": test(scene, [10, 20], [1, 3]),
                   "refused": [error(lambda: test(scene, [1, 2], [1])), error(lambda: test(scene, [], [])),
                               error(lambda: test(scene, [1, 2], [1, 0])),
                               error(lambda: test(scene, [float("nan")], [1]))],
                   "pairs": [test(scene, v, w) for v, w in {pairs!r}]}}
    """)
    assert result["closed"] == {"mean": 17.5, "sunlit_mean": 17.5, "shaded_mean": 17.5, "second_moment": 325.0,
                                "variance": 18.75, "backend": "optix",
                                "workflow": "turbid_state_weighted_reduction_test",
                                "executor": "optix.cuda.turbid_state_weighted_test", "native": True}
    unequal = ["ValueError", "weighted Turbid reduction requires equally-sized values/weights"]
    positive = ["ValueError", "weighted Turbid reduction input must be finite and positive"]
    assert result["refused"] == [unequal, unequal, positive, positive]
    for (values, weights), nv in zip(pairs, result["pairs"]):
        cpu = trace_cpu._test_turbid_weighted_reduction_embree(trace_cpu.EmbreeSceneManager(), values, weights)
        for key in MOMENTS:
            assert nv[key] == pytest.approx(cpu[key], rel=1e-9, abs=1e-9), key


HASH_CHILD = """
import numpy as np
from backend_modules import import_backend
from scenes import turbid_box_request
cpu = import_backend("_trace_cpu")
scene = cpu.EmbreeSceneManager()
d = cpu._build_turbid_domain_embree(scene, turbid_box_request(), {config!r})["domain_id"]
n = len(cpu._debug_turbid_domain_samples_embree(scene, d)["sample_id"])
cpu._build_turbid_state_embree(scene, d, {state!s})
r = cpu._debug_turbid_state_residency_embree(scene)
print("catalogue", r["state_field_catalog_snapshot_hash"], r["state_field_catalog_resource_count"])
"""


def test_a_built_state_is_resident_with_the_cpus_token_and_catalogue(nv_emulation, trace_cpu):
    """The nv child and a fresh CPU process hand out the same ids, so their
    catalogue hashes compare."""
    state_source = "__import__('scenes').random_turbid_state(n, 1)"
    result, _ = nv_emulation.run(CHILD + f"""
        nv = Nv()
        n = len(nv.sample_ids)
        fresh = nv.residency()
        state = {state_source}
        t = nv.build(state)
        result = {{"fresh": fresh, "token": list(t.items()), "after": nv.residency()}}
        result["same"] = [nv.build(state) == t, nv.residency(), listed(nv.validate(t))]
        changed = nv.build(scenes.random_turbid_state(n, 2))
        result["changed"] = [listed(changed), nv.residency(),
                             [error(lambda: nv.validate(t)), error(lambda: nv.aggregate(t))]]
        result["n"] = n
    """)
    n = result["n"]
    cpu, cpu_domain, _ = cpu_pair(trace_cpu, turbid_box_request())
    c = trace_cpu._build_turbid_state_embree(cpu, cpu_domain, random_turbid_state(n, 1))
    items = result["token"]
    t = dict(items)
    assert [k for k, _ in items] == list(c)
    assert (t["backend"], t["workflow"], t["executor"], t["native"]) == (
        "optix", "turbid_state_residency", "optix.cuda.turbid_state", True)
    same = [k for k in c if k not in ("state_id", "domain_id", "backend", "executor")]
    assert {k: t[k] for k in same} == {k: c[k] for k in same}

    fresh = result["fresh"]
    assert fresh == dict(dict.fromkeys(COUNTERS, 0), states=[], **{
        "state_field_catalog_snapshot_hash": fresh["state_field_catalog_snapshot_hash"],
        "state_field_catalog_resource_count": 0})
    r = result["after"]
    assert r["states"] == [{"state_id": t["state_id"], "domain_id": t["domain_id"], "state_revision": 1,
                            "buffer_generation_id": 1}]
    assert [r[k] for k in COUNTERS] == [2, 2, 0, 1, 1, 0, 0, 0]
    code = HASH_CHILD.format(config=SMALL, state="__import__('scenes').random_turbid_state(n, 1)")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    [line] = [line for line in run.stdout.splitlines() if line.startswith("catalogue ")]
    cpu_hash, cpu_count = (int(x) for x in line.split()[1:])
    assert (r["state_field_catalog_snapshot_hash"], r["state_field_catalog_resource_count"]) == (cpu_hash, cpu_count)
    assert cpu_count == 30

    # The same values again: the same token, a commit and nothing allocated.
    equal, again, validated = result["same"]
    assert equal
    assert again == dict(r, commit_count=2)
    assert validated == dict(t, workflow="turbid_state_validation", executor="optix.cuda.turbid_state_validation")

    # Other values: revision 2 in new buffers under generation 2, the old
    # pair freed, the old token stale.
    changed, residency, refused = result["changed"]
    assert (changed["state_id"], changed["state_revision"]) == (t["state_id"], 2)
    assert residency["states"] == [{"state_id": t["state_id"], "domain_id": t["domain_id"], "state_revision": 2,
                                    "buffer_generation_id": 2}]
    assert [residency[k] for k in COUNTERS] == [4, 4, 2, 2, 3, 0, 0, 0]
    assert refused == [["ValueError", STALE]] * 2


@pytest.mark.parametrize("request_of", [turbid_box_request, turbid_two_owner_request], ids=["one", "two"])
def test_components_and_samples_agree_with_the_cpu(nv_emulation, trace_cpu, request_of):
    fields = ["gs", "temperature", "absorbed_sw_top"]
    result, _ = nv_emulation.run(CHILD + f"""
        nv = Nv(scenes.{request_of.__name__}())
        n = len(nv.sample_ids)
        t = nv.build(scenes.random_turbid_state(n, 3, converged=0.8))
        out = {{"n": n, "all": nv.aggregate(t, FIELDS), "some": nv.aggregate(t, {fields!r})}}
        out["counters"] = nv.counters()
        positions = [n - 1, 0, n - 1, n // 2]
        asked = [int(nv.sample_ids[k]) for k in positions]
        out["samples"] = listed(nv.aggregate(t, ["latent_heat", "apar"], "samples", asked))
        out["counters_after"] = nv.counters()
        out["word"] = [t is out["all"]["state_token"], out["all"]["executor"], out["all"]["diagnostics"]]
        del out["all"]["state_token"], out["some"]["state_token"], out["samples"]["state_token"]
        result = listed(out)
    """)
    n = result["n"]
    cpu, cpu_domain, cpu_ids = cpu_pair(trace_cpu, request_of())
    state = random_turbid_state(n, 3, converged=0.8)
    c = trace_cpu._build_turbid_state_embree(cpu, cpu_domain, state)
    assert result["word"] == [True, "optix.cuda.turbid_state_reduction", "components"]
    assert len(result["all"]["groups"]) == (2 if request_of is turbid_two_owner_request else 1)
    assert_groups_agree(result["all"]["groups"],
                        trace_cpu._aggregate_turbid_state_embree(cpu, c, FIELDS, "components", None)["groups"])
    assert_groups_agree(result["some"]["groups"],
                        trace_cpu._aggregate_turbid_state_embree(cpu, c, fields, "components", None)["groups"])
    # Two reductions, two aggregate downloads; then one of each kind more.
    assert result["counters"][5:] == [2, 0, 2]
    assert result["counters_after"][5:] == [2, 1, 3]

    positions = [n - 1, 0, n - 1, n // 2]
    s = result["samples"]["samples"]
    assert list(s) == ["sample_id", "p_sun", "latent_heat", "apar"]
    assert s["p_sun"] == state["p_sun"][positions].tolist()
    for name in ("latent_heat", "apar"):
        for side in ("sunlit", "shaded"):
            assert s[name][side] == state[side][name][positions].tolist(), (name, side)
    cpu_samples = trace_cpu._aggregate_turbid_state_embree(cpu, c, ["latent_heat", "apar"], "samples",
                                                           cpu_ids[positions].tolist())["samples"]
    assert cpu_samples["apar"]["shaded"].tolist() == s["apar"]["shaded"]


@pytest.mark.parametrize("fields, diagnostics, requested, message", [
    (["temperature"], "component", None, "Turbid diagnostics must be 'components' or 'samples'"),
    (["temperature"], "samples", None, "sample diagnostics require explicit requested sample IDs"),
    (["apar", "apar"], "components", None, "duplicate Turbid aggregation field"),
    ([], "components", None, "Turbid aggregation fields cannot be empty"),
    (["temperature"], "samples", [1], "requested Turbid diagnostic sample ID is not resident"),
])
def test_refused_aggregations_are_the_cpus(nv_emulation, trace_cpu, fields, diagnostics, requested, message):
    result, _ = nv_emulation.run(CHILD + f"""
        nv = Nv()
        t = nv.build(scenes.random_turbid_state(len(nv.sample_ids)))
        before = nv.counters()
        refused = error(lambda: nv.aggregate(t, {fields!r}, {diagnostics!r}, {requested!r}))
        result = [refused, [b - a for a, b in zip(before, nv.counters())]]
    """)
    cpu, cpu_domain, ids = cpu_pair(trace_cpu, turbid_box_request())
    c = trace_cpu._build_turbid_state_embree(cpu, cpu_domain, random_turbid_state(len(ids)))
    with pytest.raises(ValueError) as cpu_raised:
        trace_cpu._aggregate_turbid_state_embree(cpu, c, fields, diagnostics, requested)
    refused, change = result
    assert refused == ["ValueError", message] and str(cpu_raised.value) == message
    # The unknown sample is found after the reduction ran: that is counted.
    assert change == [0] * 7 + [1 if message.startswith("requested Turbid") else 0]


def test_armed_checkpoints_leave_the_live_state_as_it_was(nv_emulation):
    result, _ = nv_emulation.run(CHILD + f"""
        result = []
        for stage, _ in {STATE_COMMIT_FAILURES!r}:
            nv = Nv()
            n = len(nv.sample_ids)
            t = nv.build(scenes.random_turbid_state(n))
            before, counters = nv.residency(), nv.counters()
            live = seam.live_allocations()
            nv.arm(stage)
            refused = error(lambda: nv.build(scenes.random_turbid_state(n, 5)))
            after = nv.residency()
            row = {{"refused": refused, "change": [b - a for a, b in zip(counters, nv.counters())],
                    "same": {{k: after[k] for k in after if k not in turbid_chain.STATE_COUNTERS}} ==
                            {{k: before[k] for k in before if k not in turbid_chain.STATE_COUNTERS}},
                    "live": seam.live_allocations() == live,
                    "revision": nv.validate(t)["state_revision"],
                    "value": float(nv.aggregate(t, ["an"], "samples", [int(nv.sample_ids[0])])["samples"]["an"]
                                   ["sunlit"][0]) == float(scenes.random_turbid_state(n)["sunlit"]["an"][0])}}
            again = nv.build(scenes.random_turbid_state(n, 5))
            r = nv.residency()
            row["retry"] = [again["state_revision"], r["states"][0]["buffer_generation_id"],
                            r["allocation_count"] - r["free_count"]]
            result.append(row)
    """)
    for (stage, change), row in zip(STATE_COMMIT_FAILURES, result):
        assert row["refused"] == ["RuntimeError", PREFIX + stage], stage
        assert row["change"] == change + [0, 0, 0], stage
        assert row["same"] and row["live"] and row["value"], stage
        assert row["revision"] == 1, stage
        assert row["retry"] == [2, 2, 2], stage


def test_device_faults_leave_the_scene_and_the_device_as_they_were(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        nv = Nv()
        n = len(nv.sample_ids)
        t = nv.build(scenes.random_turbid_state(n))
        out = {}
        # A refused allocation in the commit: the checkpoint rollback.
        counters, live = nv.counters(), seam.live_allocations()
        seam.fail_next("cudaMalloc", 1)
        out["malloc"] = [error(lambda: nv.build(scenes.random_turbid_state(n, 2))),
                         [b - a for a, b in zip(counters, nv.counters())], seam.live_allocations() == live,
                         nv.validate(t)["state_revision"]]
        # A refused moments download: temporaries freed, nothing counted.
        counters, live = nv.counters(), seam.live_allocations()
        seam.reset()
        seam.fail_next("cudaMemcpy", 1)
        out["download"] = [error(lambda: nv.aggregate(t, ["temperature", "apar"])), nv.counters() == counters,
                           seam.live_allocations() == live]
        # A refused 4-byte read of the sample download.
        seam.fail_next("cudaMemcpy", 2 + 1)
        out["sample"] = [error(lambda: nv.aggregate(t, ["apar"], "samples", [int(nv.sample_ids[0])])),
                         [b - a for a, b in zip(counters, nv.counters())], seam.live_allocations() == live]
        out["after"] = nv.aggregate(t, ["apar"])["groups"][0]["support"] == n
        result = out
    """)
    malloc, change, live, revision = result["malloc"]
    assert malloc[0] == "RuntimeError" and malloc[1].startswith("CUDA: persistent Turbid convergence alloc - ")
    assert change == [1, 0, 1, 0, 0, 0, 0, 0] and live and revision == 1
    download, unchanged, live = result["download"]
    assert download[0] == "RuntimeError"
    assert download[1].startswith("CUDA Turbid state reduction: aggregate download failed: ")
    assert unchanged and live
    sample, change, live = result["sample"]
    assert sample[0] == "RuntimeError"
    assert sample[1].startswith("CUDA: requested Turbid state diagnostic download - ")
    # The reduction before the download ran and is counted; the download is not.
    assert change == [0] * 7 + [1] and live
    assert result["after"]


def test_registration_order_and_arguments(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        nv = Nv()
        state = scenes.random_turbid_state(len(nv.sample_ids))
        m, scene = _trace_nv, nv.scene
        result = {"order": [name for name in vars(m) if name.startswith(("_build_turbid_state", "_aggregate_turbid_state",
                  "_debug_turbid_state_residency", "_validate_turbid_state_token", "_test_turbid_weighted_reduction"))],
                  "types": [error(lambda: m._build_turbid_state_optix(scene, -1, state))[0],
                            error(lambda: m._build_turbid_state_optix(None, nv.domain_id, state))[0],
                            error(lambda: m._debug_turbid_state_residency_optix(None))[0]],
                  "stale": error(lambda: m._build_turbid_state_optix(scene, nv.domain_id + 1000, state)),
                  "counters": nv.counters()}
        cpu_token = dict(nv.build(state), backend="embree", executor="embree.cpp.turbid_state")
        result["foreign"] = error(lambda: nv.aggregate(cpu_token))
    """)
    assert result["order"] == FUNCTIONS
    assert result["types"] == ["TypeError"] * 3
    assert result["stale"] == ["ValueError",
                               "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."]
    assert result["counters"] == [0] * 8
    assert result["foreign"][0] == "ValueError" and "backend" in result["foreign"][1]
