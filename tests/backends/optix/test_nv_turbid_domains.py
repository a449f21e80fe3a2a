"""Turbid domains resident on the SceneManager of the host-emulation build of
_trace_nv: the domain functions and the sampling diagnostic against the CPU
module's on the same requests, the generations and counters of the domain
commit, its checkpoints, and driver and runtime failures that must leave the
scene and the device as they were. Each case runs in a child process (see
support/nv_emulation.py)."""

import json
import pathlib

import pytest
from scenes import turbid_box_request, turbid_side_box_request, turbid_two_owner_request

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)

K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
     "max_samples_per_leaf_cell": 64}
SMALL = dict(K, sample_budget=32)
WORDS = {"backend": "optix", "workflow": "_turbid_domain_lifecycle", "executor": "optix.cuda.turbid_domain",
         "native": True, "residency": "optix.cuda.device"}
PREFIX = "Injected OptiX Turbid commit failure: "
COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count"]
NOT_PTX = "this is not a kernel\n"
OTHER_ENTRY_PTX = ".version 7.5\n.target sm_75\n.address_size 64\n\n.visible .entry otherKernel(\n)\n{\n    ret;\n}\n"

CHILD = child_geometry(TESTS) + f"""
        import turbid_chain
        K, SMALL = {K!r}, {SMALL!r}
        ctx = _trace_nv.OptiXContext()
        PTX = turbid_chain.nv_program_path(_trace_nv, "turbid_sampling.ptx")

        def listed(value):
            if isinstance(value, dict):
                return {{k: listed(v) for k, v in value.items()}}
            return value.tolist() if hasattr(value, "tolist") else value

        class Nv:
            def __init__(self):
                self.scene = scenes.new_scene(_trace_nv, ctx)

            def build(self, request, config=SMALL):
                return _trace_nv._build_turbid_domain_optix(ctx, self.scene, PTX, request, config)

            def batch(self, descriptions, relations=None):
                return _trace_nv._build_turbid_domains_optix(ctx, self.scene, PTX, descriptions, relations)

            def extend(self, domain_id, config):
                return _trace_nv._extend_turbid_samples_optix(ctx, self.scene, PTX, domain_id, config)

            def arm(self, stage):
                _trace_nv._set_turbid_commit_failure_optix(self.scene, stage)

            def residency(self):
                return _trace_nv._debug_turbid_residency_optix(self.scene)

            def counters(self):
                return [self.residency()["counters"][k] for k in {COUNTERS!r}]

            def rows(self):
                return self.residency()["domains"]

            def samples(self, domain_id):
                return listed(_trace_nv._debug_turbid_domain_samples_optix(self.scene, domain_id))

            def attempt(self, call):
                try:
                    return {{"ok": listed(call())}}
                except Exception as e:
                    return {{"error": [type(e).__name__, str(e)]}}
"""


def listed(value):
    """A result as the child's JSON brings it back."""
    def plain(v):
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        return v.tolist() if hasattr(v, "tolist") else v
    return json.loads(json.dumps(plain(value)))


def without(d, keys):
    return {k: v for k, v in d.items() if k not in keys}


def test_domains_and_the_diagnostic_draw_the_cpus_samples(nv_emulation, trace_cpu):
    result, _ = nv_emulation.run(CHILD + f"""
        nv = Nv()
        d = nv.build(scenes.turbid_box_request(), K)
        result = {{"build": [list(d.items()), nv.samples(d["domain_id"]), nv.residency()]}}
        e = nv.extend(d["domain_id"], dict(K, sample_budget=640))
        result["extend"] = [list(e.items()), nv.samples(d["domain_id"]), nv.residency()]
        two = Nv()
        (t,) = two.batch([{{"config": SMALL, "request": scenes.turbid_two_owner_request()}}])
        result["two"] = [list(t.items()), two.samples(t["domain_id"]),
                         _trace_nv._debug_turbid_scene_relations_optix(two.scene)]
        result["debug"] = listed(_trace_nv._debug_turbid_samples_optix(
            ctx, nv.scene, PTX, scenes.turbid_two_owner_request(), "preview", 3, 40))
    """)
    cpu = trace_cpu.EmbreeSceneManager()
    c = trace_cpu._build_turbid_domain_embree(cpu, turbid_box_request(), K)
    items, samples, residency = result["build"]
    d = dict(items)
    assert [k for k, _ in items] == list(c)
    assert {k: d[k] for k in WORDS} == WORDS
    assert without(d, set(WORDS) | {"domain_id"}) == without(c, set(WORDS) | {"domain_id"})
    assert d["sample_count"] == 512
    # Positions and normals to the bit: the kernel runs the CPU's body.
    assert samples == listed(trace_cpu._debug_turbid_domain_samples_embree(cpu, c["domain_id"]))
    assert residency == {"domains": [{"domain_id": d["domain_id"], "resident_revision": 1,
                                      "buffer_generation_id": 1}],
                         "counters": dict(zip(COUNTERS, [2, 2, 0, 1, 1]))}

    # The extension advances the resident revision, so the device copy is
    # replaced by the extended pool.
    c = trace_cpu._extend_turbid_samples_embree(cpu, c["domain_id"], dict(K, sample_budget=640))
    items, samples, residency = result["extend"]
    e = dict(items)
    assert (e["extension_count"], e["sample_count"], e["resident_revision"]) == (1, 640, 2)
    assert without(e, set(WORDS) | {"domain_id"}) == without(c, set(WORDS) | {"domain_id"})
    assert samples == listed(trace_cpu._debug_turbid_domain_samples_embree(cpu, c["domain_id"]))
    assert residency["domains"] == [{"domain_id": e["domain_id"], "resident_revision": 2,
                                     "buffer_generation_id": 2}]
    assert [residency["counters"][k] for k in COUNTERS] == [4, 4, 2, 2, 2]

    cpu = trace_cpu.EmbreeSceneManager()
    (c,) = trace_cpu._build_turbid_domains_embree(cpu, [{"config": SMALL, "request": turbid_two_owner_request()}])
    items, samples, relations = result["two"]
    assert dict(items)["owner_count"] == 2 and dict(items)["sample_count"] == 64
    assert samples == listed(trace_cpu._debug_turbid_domain_samples_embree(cpu, c["domain_id"]))
    assert relations == listed(trace_cpu._debug_turbid_scene_relations_embree(cpu))

    expected = listed(trace_cpu._debug_turbid_samples_embree(cpu, turbid_two_owner_request(), "preview", 3, 40))
    assert result["debug"]["payload"] == expected["payload"]
    assert result["debug"]["_execution"] == {"backend": "optix", "workflow": "_turbid_sampling_debug",
                                             "executor": "optix.cuda.turbid_sampling", "native": True}


def test_generations_ascend_with_the_ids_on_both_modules(nv_emulation, trace_cpu):
    result, _ = nv_emulation.run(CHILD + """
        nv = Nv()
        box, side = scenes.turbid_box_request(), scenes.turbid_side_box_request()
        a, b = nv.batch([{"config": SMALL, "request": box}, {"config": SMALL, "request": side}])
        result = {"ids": [a["domain_id"], b["domain_id"]], "first": [nv.rows(), nv.counters()]}
        nv.batch([{"config": SMALL, "request": box}, {"config": SMALL, "request": side}])
        result["same"] = [nv.rows(), nv.counters()]
        # Both resampled, listed against their id order.
        nv.batch([{"config": dict(SMALL, seed=5), "request": side}, {"config": dict(SMALL, seed=6), "request": box}])
        result["reversed"] = [nv.rows(), nv.counters()]
    """)
    a, b = result["ids"]
    assert a < b
    rows = lambda generations: [{"domain_id": i, "resident_revision": r, "buffer_generation_id": g}
                                for i, (r, g) in zip((a, b), generations)]
    assert result["first"] == [rows([(1, 1), (1, 2)]), [4, 4, 0, 2, 1]]
    # Nothing changed: no buffer, the generations kept, one more commit.
    assert result["same"] == [rows([(1, 1), (1, 2)]), [4, 4, 0, 2, 2]]
    assert result["reversed"] == [rows([(2, 3), (2, 4)]), [8, 8, 4, 4, 3]]

    # The batch body is shared: the CPU module numbers them the same way.
    cpu = trace_cpu.EmbreeSceneManager()
    box, side = turbid_box_request(), turbid_side_box_request()
    ca, cb = trace_cpu._build_turbid_domains_embree(cpu, [{"config": SMALL, "request": box},
                                                          {"config": SMALL, "request": side}])
    trace_cpu._build_turbid_domains_embree(cpu, [{"config": dict(SMALL, seed=5), "request": side},
                                                 {"config": dict(SMALL, seed=6), "request": box}])
    assert [r["buffer_generation_id"] for r in trace_cpu._debug_turbid_residency_embree(cpu)["domains"]] == [3, 4]


def test_armed_checkpoints(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        box, side = scenes.turbid_box_request(), scenes.turbid_side_box_request()
        result = {}

        def failing(stage, call, nv):
            before = [nv.rows(), nv.counters(), live()]
            nv.arm(stage)
            failed = nv.attempt(call)
            after = [nv.rows(), nv.counters(), live()]
            ok = "ok" in nv.attempt(call)
            return {"failed": failed, "rows_kept": after[0] == before[0], "live_kept": after[2] == before[2],
                    "change": [y - x for x, y in zip(before[1], after[1])], "next": ok}

        def live():
            return seam.live_allocations()[0]

        # Two changed domains fail at the second one's sample allocation.
        nv = Nv()
        nv.batch([{"config": SMALL, "request": box}, {"config": SMALL, "request": side}])
        two = lambda: nv.batch([{"config": dict(SMALL, seed=2), "request": box},
                                {"config": dict(SMALL, seed=2), "request": side}])
        result["allocation:3"] = failing("allocation:3", two, nv)
        for stage in ["packaging", "derived_prune_stage", "allocation:1", "allocation:2", "upload:1", "upload:2",
                      "table_stage", "table_replace", "removal"]:
            nv = Nv()
            result[stage] = failing(stage, lambda: nv.build(box), nv)

        # Names that no checkpoint of these commits reaches stay armed.
        nv = Nv()
        nv.build(box)
        stays = []
        for stage in ["allocation:0", "ALLOCATION:1", "allocation:3"]:
            nv.arm(stage)
            stays.append("ok" in nv.attempt(lambda: nv.build(box, dict(SMALL, seed=len(stays) + 2))))
        # allocation:3 is still armed for a commit that changes two domains.
        stays.append(nv.attempt(lambda: nv.batch([{"config": dict(SMALL, seed=9), "request": box},
                                                  {"config": SMALL, "request": side}])))
        nv.arm("removal")
        nv.arm("")
        stays.append("ok" in nv.attempt(lambda: nv.build(box, dict(SMALL, seed=11))))
        result["stays"] = stays
    """)
    # (stage, counter change of the failed call)
    table = {"allocation:3": [2, 2, 2, 0, 0], "packaging": [0, 0, 0, 0, 0], "derived_prune_stage": [0, 0, 0, 0, 0],
             "allocation:1": [0, 0, 0, 0, 0], "allocation:2": [1, 0, 1, 0, 0], "upload:1": [2, 0, 2, 0, 0],
             "upload:2": [2, 1, 2, 0, 0], "table_stage": [2, 2, 2, 0, 0], "table_replace": [2, 2, 2, 0, 0],
             "removal": [2, 2, 2, 0, 0]}
    for stage, change in table.items():
        row = result[stage]
        assert row["failed"] == {"error": ["RuntimeError", PREFIX + stage]}, stage
        assert (row["change"], row["rows_kept"], row["live_kept"], row["next"]) == (change, True, True, True), stage
    assert result["stays"] == [True, True, True, {"error": ["RuntimeError", PREFIX + "allocation:3"]}, True]


# (seam kind, calls of that kind to let pass, the message's start) for a
# sampling batch (the driver calls) and the commit (the runtime's).
FAULTS = [
    ("cuMemAlloc", 0, "OptiX CUDA Turbid sampling: cuMemAlloc failed (CUDA_ERROR_OUT_OF_MEMORY: "),
    ("cuMemAlloc", 4, "OptiX CUDA Turbid sampling: cuMemAlloc failed (CUDA_ERROR_OUT_OF_MEMORY: "),
    ("cuMemcpyHtoDAsync", 0, "OptiX CUDA Turbid sampling: upload closed triangles failed (CUDA_ERROR_"),
    ("cuLaunchKernel", 0, "OptiX CUDA Turbid sampling: cuLaunchKernel(turbidSamplingCandidates) failed "
                          "(CUDA_ERROR_LAUNCH_FAILED: "),
    ("cuMemcpyDtoHAsync", 3, "OptiX CUDA Turbid sampling: download Turbid candidate status failed (CUDA_ERROR_"),
    ("cuStreamSynchronize", 0, "OptiX CUDA Turbid sampling: synchronize Turbid sampling failed (CUDA_ERROR_"),
    ("cudaMalloc", 0, "CUDA: persistent Turbid sample buffer alloc - "),
    ("cudaMalloc", 1, "CUDA: persistent Turbid owner-offset buffer alloc - "),
]


def test_device_faults_leave_the_scene_and_the_device_as_they_were(nv_emulation):
    result, _ = nv_emulation.run(CHILD + f"""
        nv = Nv()
        box = scenes.turbid_box_request()
        d = nv.build(box)
        result = []
        for seed, (kind, after, _) in enumerate({[(k, a, None) for k, a, _ in FAULTS]!r}, start=2):
            before = [nv.residency(), nv.samples(d["domain_id"]), seam.live_allocations()[0], seam.live_modules()]
            seam.reset()
            seam.fail_next(kind, after)
            failed = nv.attempt(lambda: nv.build(box, dict(SMALL, seed=seed)))
            after_run = [nv.residency(), nv.samples(d["domain_id"]), seam.live_allocations()[0],
                         seam.live_modules()]
            in_flight = seam.counters()["release_in_flight"]
            result.append({{"failed": failed, "changes": [b != a for b, a in zip(before, after_run)],
                            "counters": [y - x for x, y in zip(
                                [before[0]["counters"][k] for k in {COUNTERS!r}],
                                [after_run[0]["counters"][k] for k in {COUNTERS!r}])],
                            "in_flight": in_flight,
                            "next": "ok" in nv.attempt(lambda: nv.build(box, dict(SMALL, seed=seed)))}})
    """)
    for (kind, after, start), row in zip(FAULTS, result):
        name, message = row["failed"]["error"]
        assert name == "RuntimeError" and message.startswith(start), (kind, message)
        # Freed only once the stream was idle, and nothing left behind.
        assert row["in_flight"] == 0, kind
        assert row["next"], kind
        if kind == "cudaMalloc":
            # The commit's rollback: what it allocated is freed and counted.
            assert row["counters"] == [after, 0, after, 0, 0], kind
            assert row["changes"][1:] == [False, False, False], kind
        else:
            assert row["changes"] == [False, False, False, False], kind


def test_sampling_program_failures(nv_emulation, tmp_path):
    files = {"not_ptx": NOT_PTX, "empty": "", "other_entry": OTHER_ENTRY_PTX}
    for name, text in files.items():
        (tmp_path / f"{name}.ptx").write_text(text)
    result, _ = nv_emulation.run(CHILD + f"""
        nv = Nv()
        request = scenes.turbid_box_request()
        result = {{}}
        for name in ["missing"] + {list(files)!r}:
            path = "missing.ptx" if name == "missing" else {str(tmp_path)!r} + "/" + name + ".ptx"
            result[name] = [nv.attempt(lambda: _trace_nv._debug_turbid_samples_optix(ctx, nv.scene, path, request,
                                                                                     "preview", 1, 8)),
                            nv.attempt(lambda: _trace_nv._build_turbid_domain_optix(ctx, nv.scene, path, request,
                                                                                    SMALL))]
        result["after"] = [nv.residency(), seam.live_modules()]
    """)
    feature = "Backend 'optix' private feature '_turbid_sampling_debug' "
    load = "OptiX CUDA Turbid sampling: cuModuleLoadDataEx(turbid_sampling.ptx) failed ({})"
    expected = {
        "missing": "OptiX Turbid sampling PTX is missing: missing.ptx. No fallback was performed.",
        "not_ptx": feature + f"could not load artifact '{tmp_path}/not_ptx.ptx': " + load.format(
            "CUDA_ERROR_INVALID_PTX: a PTX JIT compilation failed") + ". No fallback was performed.",
        "empty": feature + f"could not load artifact '{tmp_path}/empty.ptx': " + load.format(
            "CUDA_ERROR_INVALID_IMAGE: device kernel image is invalid") + ". No fallback was performed.",
        "other_entry": feature + f"artifact '{tmp_path}/other_entry.ptx' is missing symbol "
                                 "'turbidSamplingCandidates': OptiX CUDA Turbid sampling: "
                                 "cuModuleGetFunction(turbidSamplingCandidates) failed (CUDA_ERROR_NOT_FOUND: "
                                 "named symbol not found). No fallback was performed.",
    }
    for name, message in expected.items():
        assert result[name] == [{"error": ["RuntimeError", message]}] * 2, name
    assert result["after"] == [{"domains": [], "counters": dict.fromkeys(COUNTERS, 0)}, 0]


def test_registration_order_and_arguments(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        nv = Nv()
        names = [n for n in vars(_trace_nv) if "turbid" in n]
        d = nv.build(scenes.turbid_box_request())
        calls = {
            "scene as context": lambda: _trace_nv._build_turbid_domain_optix(nv.scene, nv.scene, PTX,
                                                                             scenes.turbid_box_request(), SMALL),
            "None as scene": lambda: _trace_nv._debug_turbid_samples_optix(ctx, None, PTX,
                                                                           scenes.turbid_box_request(), "preview", 1),
            "float seed": lambda: _trace_nv._debug_turbid_samples_optix(ctx, nv.scene, PTX,
                                                                        scenes.turbid_box_request(), "preview", 1.0),
            "keyword stage": lambda: _trace_nv._set_turbid_commit_failure_optix(nv.scene, stage="packaging"),
        }
        result = {"names": names, "errors": {k: error(c)[0] for k, c in calls.items()},
                  "revisions": _trace_nv._turbid_domain_revisions_optix(nv.scene, d["domain_id"]) == d,
                  "preflight": _trace_nv._preflight_turbid_sampling_optix(nv.scene, SMALL),
                  "budget": _trace_nv.TURBID_MAX_SAMPLE_BUDGET}
    """)
    # The native bindings by id ("process.turbid_radiation",
    # "process.turbid_static_physiology", "transport.turbid_domain",
    # "transport.turbid_field", then "transport.turbid_state"), then the
    # sampling diagnostic with the classes.
    assert result["names"][:24] == [
        "_execute_turbid_radiation_field_optix", "_execute_turbid_static_physiology_optix",
        "_test_turbid_domain_id_exhaustion", "_preflight_turbid_sampling_optix", "_set_turbid_commit_failure_optix",
        "_debug_turbid_residency_optix", "_build_turbid_domains_optix", "_build_turbid_domain_optix",
        "_extend_turbid_samples_optix", "_turbid_domain_revisions_optix", "_debug_turbid_domain_samples_optix",
        "_debug_turbid_scene_relations_optix", "_build_turbid_field_optix", "_lookup_turbid_field_optix",
        "_debug_turbid_field_optix", "_debug_turbid_field_residency_optix", "_build_turbid_thermal_source_optix",
        "_build_turbid_sif_source_optix", "_build_turbid_state_optix", "_aggregate_turbid_state_optix",
        "_debug_turbid_state_residency_optix", "_validate_turbid_state_token_optix",
        "_test_turbid_weighted_reduction_optix", "_debug_turbid_samples_optix"]
    assert result["errors"] == dict.fromkeys(["scene as context", "None as scene", "float seed", "keyword stage"],
                                             "TypeError")
    assert (result["revisions"], result["preflight"], result["budget"]) == (True, 4194303, 4194303)
