"""TurbidFields resident on the SceneManager of the host-emulation build of
_trace_nv: the host tree with bins assembled on the device against the CPU
module's host build on the same domain and state, point lookups, the field
commit's checkpoints and counters, refusals, and pruning by a resample.
Each case runs in a child process (see support/nv_emulation.py)."""

import pathlib

import numpy as np
import pytest
from scenes import random_turbid_state, turbid_box_request

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)

SMALL = {"quality": "preview", "sample_budget": 48, "seed": 1, "orientation_theta_bins": 4,
         "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
FUNCTIONS = ["_build_turbid_field_optix", "_lookup_turbid_field_optix", "_debug_turbid_field_optix",
             "_debug_turbid_field_residency_optix", "_build_turbid_thermal_source_optix",
             "_build_turbid_sif_source_optix"]
COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count",
            "device_assembly_count", "device_lookup_count"]
CH = {"source": "temperature", "direct": "absorbed_sw_direct", "diffuse": "apar"}
BUDGET = 10**7
STALE = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
PREFIX = "Injected OptiX Turbid commit failure: "
NO_ANCESTOR = "Turbid field lookup has no populated spatial/orientation ancestor"


def random_state(n, seed=1):
    """Temperatures and every other field within 250-330, all converged."""
    return random_turbid_state(n, seed, values=(250.0, 330.0))


def state_source(state):
    return ("{'p_sun': np.asarray(%r, np.float32), 'sunlit': %s, 'shaded': %s}" %
            (state["p_sun"].tolist(), side_source(state["sunlit"]), side_source(state["shaded"])))


def side_source(side):
    return "{" + ", ".join(f"{k!r}: np.asarray({v.tolist()!r}, np.float32)" for k, v in side.items()) + "}"


def child(config, state):
    return child_geometry(TESTS) + f"""
        import turbid_chain
        CONFIG, CH, BUDGET, COUNTERS = {config!r}, {CH!r}, {BUDGET!r}, {COUNTERS!r}
        ctx = _trace_nv.OptiXContext()
        PTX = turbid_chain.nv_program_path(_trace_nv, "turbid_sampling.ptx")

        def listed(value):
            if isinstance(value, dict):
                return {{k: listed(v) for k, v in value.items()}}
            if isinstance(value, (list, tuple)):
                return [listed(v) for v in value]
            return value.tolist() if hasattr(value, "tolist") else value

        class Nv:
            def __init__(self):
                self.scene = scenes.new_scene(_trace_nv, ctx)
                self.domain_id = self.resample(CONFIG)
                self.token = _trace_nv._build_turbid_state_optix(self.scene, self.domain_id, {state_source(state)})

            def resample(self, config):
                # The batch build makes the scene relations.
                (d,) = _trace_nv._build_turbid_domains_optix(ctx, self.scene, PTX, [
                    {{"config": config, "request": scenes.turbid_box_request()}}])
                return d["domain_id"]

            def build(self, budget=BUDGET, channels=CH):
                return _trace_nv._build_turbid_field_optix(self.scene, self.token, channels, budget)

            def debug(self, f):
                return listed(_trace_nv._debug_turbid_field_optix(self.scene, f))

            def residency(self):
                return listed(_trace_nv._debug_turbid_field_residency_optix(self.scene))

            def counters(self):
                r = self.residency()
                return [r[c] for c in COUNTERS]

            def lookup(self, f, positions, normals, kind="source"):
                return listed(_trace_nv._lookup_turbid_field_optix(
                    self.scene, f, np.asarray(positions, np.float32), np.asarray(normals, np.float32), kind))

            def arm(self, stage):
                _trace_nv._set_turbid_commit_failure_optix(self.scene, stage)

        nv = Nv()
"""


class Cpu:
    """The same domain and state on a CPU scene, and its field functions."""

    def __init__(self, trace_cpu, config, state):
        self.cpu = trace_cpu
        self.scene = trace_cpu.EmbreeSceneManager()
        (d,) = trace_cpu._build_turbid_domains_embree(self.scene, [{"config": config,
                                                                   "request": turbid_box_request()}])
        self.token = trace_cpu._build_turbid_state_embree(self.scene, d["domain_id"], state)

    def build(self, budget=BUDGET, channels=CH):
        return self.cpu._build_turbid_field_embree(self.scene, self.token, channels, budget)

    def debug(self, f):
        return self.cpu._debug_turbid_field_embree(self.scene, f)

    def lookup(self, f, position, normal, kind):
        try:
            r = self.cpu._lookup_turbid_field_embree(self.scene, f, np.asarray([position], np.float32),
                                                     np.asarray([normal], np.float32), kind)
        except ValueError as e:
            return str(e)
        return [float(r["values"][0]), int(r["matched_depth"][0]), int(r["fallback_depth"][0])]


def sample_count(trace_cpu, config):
    scene = trace_cpu.EmbreeSceneManager()
    (d,) = trace_cpu._build_turbid_domains_embree(scene, [{"config": config, "request": turbid_box_request()}])
    return len(trace_cpu._debug_turbid_domain_samples_embree(scene, d["domain_id"])["sample_id"])


def delta(before, after):
    return [b - a for a, b in zip(before, after)]


@pytest.mark.parametrize("leaf_cap", [1, 8, 64])
def test_the_device_bins_are_the_cpu_fields(nv_emulation, trace_cpu, leaf_cap):
    config = dict(SMALL, max_samples_per_leaf_cell=leaf_cap)
    state = random_state(sample_count(trace_cpu, config))
    result, _ = nv_emulation.run(child(config, state) + """
        names = [name for name in vars(_trace_nv) if name in """ + repr(FUNCTIONS) + """]
        before = nv.counters()
        f = nv.build()
        after = nv.counters()
        result = {"names": names, "token": listed(f), "debug": nv.debug(f),
                  "counters": [b - a for a, b in zip(before, after)], "residency": nv.residency()["fields"],
                  "again": listed(nv.build()) == listed(f),
                  "again_counters": [b - a for a, b in zip(after, nv.counters())], "domain_id": nv.domain_id}
    """)
    assert result["names"] == FUNCTIONS
    f = result["token"]
    assert (f["backend"], f["executor"], f["workflow"]) == ("optix", "optix.cuda.turbid_field", "turbid_field_assembly")
    cpu = Cpu(trace_cpu, config, state)
    h = cpu.debug(cpu.build())
    d = result["debug"]
    assert list(d) == list(h)
    assert d["cell_count"] == h["cell_count"] > (1 if leaf_cap < 48 else 0)
    for key in ("morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets"):
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    # The host tree, so its statistics are the CPU's.
    for key in ("max_leaf_samples", "ancestor_fallback_count", "resident_bytes", "minimum_resident_bytes",
                "topology_source", "host_plan_cell_count"):
        assert d[key] == h[key], key
    for key in ("fallback_probe_position", "fallback_probe_normal"):
        assert d[key] == list(h[key]), key
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-6)
    # Cells, bounds and bins; the two uploads; one commit and assembly.
    assert result["counters"] == [3, 2, 0, 1, 1, 1, 0]
    assert [d[c] for c in COUNTERS] == [3, 2, 0, 1, 1, 1, 0]
    assert (d["spectral_band_count"], d["spectral_source_resident"], d["spectral_source_front"]) == (0, False, [])
    assert d["buffer_generation_id"] == 1
    assert result["residency"] == [{"field_id": f["field_id"], "domain_id": result["domain_id"],
                                    "field_revision": 1, "buffer_generation_id": 1}]
    # The same request again reuses the field: one more commit, nothing else.
    assert result["again"]
    assert result["again_counters"] == [0, 0, 0, 0, 1, 0, 0]


def test_lookups_are_the_cpu_lookups_once_per_point(nv_emulation, trace_cpu):
    config = dict(SMALL, max_samples_per_leaf_cell=8)
    state = random_state(sample_count(trace_cpu, config))
    rng = np.random.default_rng(110)
    # Inside the owner box (0, 0, 0)-(2, 1, 1), off its faces.
    positions = (rng.uniform(0.01, 0.99, (50, 3)) * [2.0, 1.0, 1.0]).astype(np.float32)
    normals = rng.normal(size=(50, 3)).astype(np.float32)
    result, _ = nv_emulation.run(child(config, state) + f"""
        f = nv.build()
        probe = nv.debug(f)
        positions = np.asarray({positions.tolist()!r}, np.float32)
        normals = np.asarray({normals.tolist()!r}, np.float32)
        rows = []
        for kind in ("source", "direct", "diffuse"):
            for i in range(50):
                before = nv.counters()
                failed = error(lambda: rows.append(nv.lookup(f, positions[i:i + 1], normals[i:i + 1], kind)))
                if failed:
                    rows.append(failed[1])
                rows.append([b - a for a, b in zip(before, nv.counters())])
        fallback = nv.lookup(f, [probe["fallback_probe_position"]], [probe["fallback_probe_normal"]])
        result = {{"token": listed(f), "rows": rows, "fallback": fallback,
                  "probe": [probe["fallback_probe_position"], probe["fallback_probe_normal"]],
                  "empty": nv.lookup(f, positions[:0], normals[:0])}}
    """)
    cpu = Cpu(trace_cpu, config, state)
    c = cpu.build()
    rows = iter(result["rows"])
    refused = 0
    for kind in ("source", "direct", "diffuse"):
        for i in range(50):
            nv, counted = next(rows), next(rows)
            expected = cpu.lookup(c, positions[i], normals[i], kind)
            if isinstance(expected, str):
                # The CPU's words for a bin empty up to the root.
                assert expected == "Turbid field orientation has no populated ancestor"
                assert nv == NO_ANCESTOR
                assert counted == [0] * 7
                refused += 1
                continue
            assert (nv["backend"], nv["executor"], nv["workflow"]) == ("optix", "optix.cuda.turbid_field_lookup",
                                                                       "turbid_field_lookup")
            assert nv["values"][0] == pytest.approx(expected[0], rel=1e-6), (kind, i)
            assert [nv["matched_depth"][0], nv["fallback_depth"][0]] == expected[1:], (kind, i)
            assert counted == [0, 0, 0, 0, 0, 0, 1]
    assert refused < 150
    # The probe's leaf bin is empty, an ancestor's is not.
    position, normal = result["probe"]
    expected = cpu.lookup(c, position, normal, "source")
    fallback = result["fallback"]
    assert fallback["values"][0] == pytest.approx(expected[0], rel=1e-6)
    assert [fallback["matched_depth"][0], fallback["fallback_depth"][0]] == expected[1:]
    assert fallback["fallback_depth"][0] < fallback["matched_depth"][0]
    assert (result["empty"]["values"], result["empty"]["matched_depth"]) == ([], [])


def test_failures_leave_the_previous_field_and_the_retry_succeeds(nv_emulation, trace_cpu):
    state = random_state(sample_count(trace_cpu, SMALL))
    result, _ = nv_emulation.run(child(SMALL, state) + """
        f = nv.build()
        other = dict(CH, source="apar")
        attempts = {}
        for stage in ("field_packaging", "field_allocation:2", "field_upload:1", "field_assembly", "field_removal"):
            nv.arm(stage)
            before = nv.counters()
            attempts[stage] = [error(lambda: nv.build(channels=other)), [b - a for a, b in zip(before, nv.counters())],
                               nv.residency()["fields"], nv.debug(f)["cell_count"] > 0]
        retry = nv.build(channels=other)
        result = {"token": listed(f), "attempts": attempts, "retry": listed(retry),
                  "stale": error(lambda: nv.debug(f)), "residency": nv.residency()}
    """)
    f = result["token"]
    live = [{"field_id": f["field_id"], "domain_id": f["domain_id"], "field_revision": 1, "buffer_generation_id": 1}]
    # allocations, uploads, frees, generations, commits, assemblies, lookups
    expected = {"field_packaging": [0, 0, 0, 0, 0, 0, 0], "field_allocation:2": [1, 0, 1, 0, 0, 0, 0],
                "field_upload:1": [3, 0, 3, 0, 0, 0, 0], "field_assembly": [3, 2, 3, 0, 0, 0, 0],
                "field_removal": [3, 2, 3, 0, 0, 1, 0]}
    for stage, (failed, counted, residency, resolvable) in result["attempts"].items():
        assert failed == ["RuntimeError", PREFIX + stage], stage
        assert counted == expected[stage], stage
        assert (residency, resolvable) == (live, True), stage
    retry = result["retry"]
    assert (retry["field_id"], retry["field_revision"]) == (f["field_id"], 2)
    assert result["stale"] == ["ValueError", STALE]
    assert result["residency"]["fields"] == [dict(live[0], field_revision=2, buffer_generation_id=2)]


def test_refusals_and_a_resampled_domain_leave_no_stale_field(nv_emulation, trace_cpu):
    state = random_state(sample_count(trace_cpu, SMALL))
    result, _ = nv_emulation.run(child(SMALL, state) + """
        f = nv.build()
        before = nv.counters()
        inside = [[1.0, 0.5, 0.5]]
        up = [[0.0, 0.0, 1.0]]
        refused = {
            "channels": error(lambda: nv.build(channels={"source": "apar", "direct": "apar"})),
            "budget": error(lambda: nv.build(budget=0)),
            "nan position": error(lambda: nv.lookup(f, [[float("nan"), 0.5, 0.5]], up)),
            "infinite normal": error(lambda: nv.lookup(f, inside, [[float("inf"), 0.0, 1.0]])),
            "zero normal": error(lambda: nv.lookup(f, inside, [[0.0, 0.0, 0.0]])),
            "kind": error(lambda: nv.lookup(f, inside, up, "emitted")),
            "outside": error(lambda: nv.lookup(f, [[5.0, 0.5, 0.5]], up)),
            "thermal stage": error(lambda: _trace_nv._build_turbid_thermal_source_optix(
                nv.scene, nv.token, np.asarray([10000.0], np.float32), np.asarray([1.0], np.float32), BUDGET)),
        }
        unchanged = [b - a for a, b in zip(before, nv.counters())]
        # A resample commits the domain anew: its state and field go with it.
        nv.resample(dict(CONFIG, seed=2))
        result = {"refused": refused, "unchanged": unchanged, "stale lookup": error(lambda: nv.lookup(f, inside, up)),
                  "stale debug": error(lambda: nv.debug(f)), "residency": nv.residency()}
    """)
    refused = result["refused"]
    assert refused["channels"] == ["ValueError", "Turbid field channels are missing diffuse"]
    assert refused["budget"] == ["ValueError", "Turbid field memory budget must be positive"]
    for key in ("nan position", "infinite normal"):
        assert refused[key] == ["ValueError", "Turbid field lookup position/normal must be finite"], key
    assert refused["zero normal"] == ["ValueError", "Turbid field lookup normal must be non-zero"]
    assert refused["kind"] == ["ValueError", "unknown Turbid field source kind: emitted"]
    assert refused["outside"] == ["ValueError", "Turbid field lookup is outside every field owner"]
    assert refused["thermal stage"][0] == "ValueError"
    assert result["unchanged"] == [0] * 7
    # The field over the replaced state is gone: never read with old sample offsets.
    assert result["stale lookup"][0] == "ValueError"
    assert "Stale" in result["stale lookup"][1]
    assert result["stale debug"][0] == "ValueError"
    r = result["residency"]
    assert r["fields"] == []
    # Its three buffers were freed by the domain commit.
    assert (r["allocation_count"], r["free_count"]) == (3, 3)
