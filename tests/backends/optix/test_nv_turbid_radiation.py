"""_execute_turbid_radiation_field_optix on the host-emulation build of
_trace_nv: the radiation stage on a domain's resident buffers against
Beer-Lambert closed forms and the CPU stage on the same scene and domain, its
commit checkpoint with the device memory it leaves, and its refusals, each
of which changes nothing. Each case runs in a child process (see
support/nv_emulation.py)."""

import math
import pathlib

import numpy as np
import pytest
from stats import compare_estimates
from turbid_chain import STATE_COUNTERS as COUNTERS
from turbid_chain import box_scene, build_domain, radiation_request

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)
P_SUN = 1 - math.exp(-1)  # mean of exp(-G LAD z) over the 2 m depth, G LAD = 0.5
SAMPLES, RAYS, SEEDS = 400, 4, 8
PREFIX = "Injected OptiX Turbid commit failure: "

CHILD = child_geometry(TESTS) + """
        import os, turbid_chain
        from turbid_chain import radiation_request
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)

        def run(scene, domain_id, request):
            return _trace_nv._execute_turbid_radiation_field_optix(sim, scene, domain_id, request)

        def residency(scene):
            return _trace_nv._debug_turbid_state_residency_optix(scene)

        def process_scene(tables=True):
            # The process build uploads the instance lookup tables.
            scene = turbid_chain.box_scene(_trace_nv, context=ctx, build=False)
            scene.set_populate_primitive_soa(tables)
            scene.build()
            return scene

        def stage(samples):
            scene = process_scene()
            return scene, turbid_chain.build_domain(_trace_nv, scene, samples=samples, context=ctx)
"""


def group_values(groups):
    return np.array([[g["p_sun"], *g["absorbed_sw_direct"], *g["absorbed_sw_diffuse"], *g["absorbed_sw_expected"]]
                     for g in groups], np.float64)


def test_black_leaves_follow_beer_lambert_and_the_cpu_stage(nv_emulation, trace_cpu):
    E = [100.0, 50.0]
    result, _ = nv_emulation.run(CHILD + f"""
        scene, d = stage({SAMPLES})
        before = residency(scene)
        runs = [run(scene, d, radiation_request(direct={E!r}, rays_per_sample={RAYS}, seed=s))
                for s in range(1, {SEEDS} + 1)]
        after = residency(scene)
        keys = ("backend", "executor", "workflow", "native")
        result = {{"words": [runs[0][k] for k in keys], "token": runs[-1]["state_token"], "domain": d,
                   "groups": [r["groups"] for r in runs], "states": after["states"],
                   "counters": [[r[c] for c in turbid_chain.STATE_COUNTERS] for r in (before, after)]}}
    """)
    assert result["words"] == ["optix", "optix.cuda.turbid_radiation", "turbid_radiation_field", True]
    token = result["token"]
    assert (token["stage"], token["domain_id"]) == ("radiation", result["domain"])
    [entry] = result["states"]
    assert entry["state_id"] == token["state_id"]
    # Each run allocates its four buffers and frees those of the state it
    # replaces; the shared body counts its aggregate download.
    before, after = result["counters"]
    runs = SEEDS
    assert [b - a for a, b in zip(before, after)] == [4 * runs, 0, 4 * (runs - 1), runs, runs, runs, 0, runs]

    [g] = result["groups"][-1]
    assert (g["instance_id"], g["model_id"], g["support"]) == (2, 5, SAMPLES)
    assert g["leaf_area"] == pytest.approx(128.0, rel=1e-3)  # LAD x the owner's 8 x 8 x 2 m
    assert g["p_sun"] == pytest.approx(P_SUN, rel=0.03)
    assert np.allclose(g["absorbed_sw_direct"], np.array(E) / 2, rtol=0.03)
    assert np.allclose(g["absorbed_sw_diffuse"], 0.0, atol=1e-3)

    scene = box_scene(trace_cpu)
    domain_id = build_domain(trace_cpu, scene, samples=SAMPLES)
    cpu = [trace_cpu._execute_turbid_radiation_field_embree(
        scene, domain_id, radiation_request(direct=E, rays_per_sample=RAYS, seed=s))["groups"]
        for s in range(1, SEEDS + 1)]
    # Leaf area and support come from the samples alone.
    for nv_groups, cpu_groups in zip(result["groups"], cpu):
        ids = [[(x["support"], x["instance_id"]) for x in groups] for groups in (nv_groups, cpu_groups)]
        assert ids[0] == ids[1]
        assert [x["leaf_area"] for x in nv_groups] == pytest.approx([x["leaf_area"] for x in cpu_groups], rel=1e-6)
    a = np.array([group_values(x) for x in result["groups"]])
    b = np.array([group_values(x) for x in cpu])
    mean_a, mean_b = a.mean(axis=0), b.mean(axis=0)
    floor = 1e-5 * np.abs(mean_b) + 1e-9
    se_a = np.maximum(a.std(axis=0, ddof=1) / np.sqrt(SEEDS), floor)
    se_b = np.maximum(b.std(axis=0, ddof=1) / np.sqrt(SEEDS), floor)
    verdict = compare_estimates(mean_a, se_a, mean_b, se_b)
    assert verdict, verdict


def test_a_failed_packaging_keeps_the_previous_state_and_frees_the_run(nv_emulation):
    result, _ = nv_emulation.run(CHILD + f"""
        scene, d = stage(64)
        kept = run(scene, d, radiation_request(rays_per_sample=2))
        before, live = residency(scene), seam.live_allocations()
        _trace_nv._set_turbid_commit_failure_optix(scene, "state_packaging")
        failed = error(lambda: run(scene, d, radiation_request(rays_per_sample=2, workflow_revision=7)))
        after, live_after = residency(scene), seam.live_allocations()
        retry = run(scene, d, radiation_request(rays_per_sample=2, workflow_revision=7))
        result = {{"failed": failed, "before": before, "after": after, "live": [live, live_after],
                   "kept": kept["state_token"], "retry": retry["state_token"], "states": residency(scene)["states"]}}
    """)
    assert result["failed"] == ["RuntimeError", PREFIX + "state_packaging"]
    before, after = result["before"], result["after"]
    assert after["states"] == before["states"]
    assert [after[c] for c in COUNTERS if c != "free_count"] == [before[c] for c in COUNTERS if c != "free_count"]
    # The four buffers of the refused run are freed.
    assert result["live"][0] == result["live"][1]
    assert result["retry"]["workflow_revision"] == 7
    assert result["retry"]["state_id"] == result["kept"]["state_id"]
    [entry] = result["states"]
    assert entry["buffer_generation_id"] == before["states"][0]["buffer_generation_id"] + 1


REFUSALS = [
    ("sun", "request['sun_direction'] = [0.0, 0.0, 2.0]", "ValueError",
     "Turbid radiation sun direction must be normalized"),
    ("wavelengths", "request['wavelengths'] = [550.0, 550.0]", "ValueError", "invalid Turbid radiation spectral input"),
    ("seed", "request.pop('seed')", "KeyError", "'seed'"),
]


def test_refusals_come_in_order_and_change_nothing(nv_emulation):
    edits = "\n".join(f"        request = radiation_request(rays_per_sample=2)\n        {edit}\n"
                      f"        refused[{name!r}] = error(lambda: run(scene, d, request))"
                      for name, edit, _, _ in REFUSALS)
    result, _ = nv_emulation.run(CHILD + """
        scene, d = stage(64)
        run(scene, d, radiation_request(rays_per_sample=2))
        unbuilt = turbid_chain.box_scene(_trace_nv, context=ctx, build=False)
        plain = process_scene(tables=False)
        plain_domain = turbid_chain.build_domain(_trace_nv, plain, samples=16, context=ctx)
        before, live = residency(scene), seam.live_allocations()
        refused = {}
""" + edits + """
        refused["unbuilt"] = error(lambda: run(unbuilt, 12345, radiation_request()))
        refused["tables"] = error(lambda: run(plain, plain_domain, radiation_request()))
        refused["domain"] = error(lambda: run(scene, 12345, radiation_request()))
        refused["named"] = error(lambda: _trace_nv._execute_turbid_radiation_field_optix(
            simulator=sim, scene=scene, domain_id=d, request=radiation_request()))
        result = {"refused": refused, "same": residency(scene) == before, "live": seam.live_allocations() == live}
    """)
    refused = result["refused"]
    for name, _, kind, message in REFUSALS:
        assert refused[name][0] == kind and message in refused[name][1], refused[name]
    assert refused["unbuilt"] == ["RuntimeError",
                                  "OptiX Turbid radiation requires a built optical scene. No fallback was performed."]
    assert refused["tables"] == ["RuntimeError", "OptiX Turbid radiation requires resident instance lookup tables "
                                 "prepared by the process scene build. No fallback was performed."]
    assert refused["domain"] is not None
    assert refused["named"][0] == "TypeError"
    assert result["same"] and result["live"]


def test_device_allocation_failures_leave_nothing_behind(nv_emulation):
    # Each device allocation of a run fails in turn, until a run gets through.
    result, _ = nv_emulation.run(CHILD + """
        scene, d = stage(64)
        failures, done = [], []
        for after in range(1, 20):
            # A clean run first: the Simulator's launch tables exist again.
            run(scene, d, radiation_request(rays_per_sample=2))
            before, live = residency(scene), seam.live_allocations()
            seam.reset()
            seam.fail_next("cudaMalloc", after)
            request = radiation_request(rays_per_sample=2, workflow_revision=9)
            failed = error(lambda: done.append(run(scene, d, request)["state_token"]))
            seam.reset()
            if failed is None:
                break
            failures.append([failed, residency(scene)["states"] == before["states"],
                             seam.live_allocations() == live, [live, seam.live_allocations()]])
        result = {"failures": failures, "committed": done[0]["workflow_revision"]}
    """)
    failures = result["failures"]
    assert failures and all(kind == "RuntimeError" for (kind, _), _, _, _ in failures)
    assert all(same for _, same, _, _ in failures)
    messages = [message for (_, message), _, _, _ in failures]
    # Nothing of a failed run survives; a failure while the Simulator
    # rebuilds its shader binding table leaves that table to the next launch.
    for (_, message), _, same_live, (live, now) in failures:
        assert same_live or (message.startswith("CUDA: sbt ") and all(b <= a for a, b in zip(live, now))), message
    for tag in ("state", "convergence", "direct-spectrum", "diffuse-spectrum"):
        assert any(m.startswith(f"OptiX resident Turbid radiation: {tag} allocation failed: ") for m in messages), tag
    assert result["committed"] == 9
