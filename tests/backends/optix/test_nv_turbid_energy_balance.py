"""_execute_turbid_energy_balance_optix on the host-emulation build of
_trace_nv: the leaf temperatures of a resident radiation state against the
resident thermal leaf transport, against the isothermal closed form and the
CPU stage on the same scene, domain and radiation, with its commit
checkpoints, the device memory it leaves and its refusals, each of which
changes nothing. Each case runs in a child process (see
support/nv_emulation.py)."""

import pathlib

import numpy as np
import pytest
from scenes import SIGMA
from stats import compare_estimates
from turbid_chain import STATE_COUNTERS as COUNTERS
from turbid_chain import (AIR, FARQUHAR_OWNER, SAMPLING, STALE_STATE, box_scene, component, energy_balance_owner,
                          energy_balance_request, radiation_owner, radiation_request, static_physiology_request,
                          two_owner_request)
from turbid_chain import samples as state_samples

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)
RESULT_KEYS = ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
GROUP_FIELDS = ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat", "emitted_longwave"]
CARRIED = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "apar_total"]
PREFIX = "Injected OptiX Turbid commit failure: "
EXECUTOR = "optix.cuda.turbid_energy_balance"
NON_FINITE = ("OptiX Turbid energy balance produced non-finite leaf temperatures or fluxes. No fallback was "
              "performed.")
SUN = 300.0
# Two owners side by side (two_owner_request), 48 samples each at this budget.
TWO_SAMPLES = 48

CHILD = child_geometry(TESTS) + """
        import os, turbid_chain
        from turbid_chain import (AIR, SAMPLING, energy_balance_owner, energy_balance_request, radiation_owner,
                                  radiation_request)
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)

        def run(scene, domain_id, request):
            return _trace_nv._execute_turbid_energy_balance_optix(sim, scene, domain_id, request)

        def residency(scene):
            return _trace_nv._debug_turbid_state_residency_optix(scene)

        def process_scene(tables=True, build=True):
            # The process build uploads the instance lookup tables.
            scene = turbid_chain.box_scene(_trace_nv, context=ctx, build=False)
            scene.set_populate_primitive_soa(tables)
            if build:
                scene.build()
            return scene

        def chain(owners=1, samples=64):
            scene = process_scene()
            if owners == 1:
                v, t = scenes.box((1, 1, 0), (9, 9, 2))
                request = scenes.turbid_box_request(components=[turbid_chain.component()], vertices=v, triangles=t)
            else:
                request = turbid_chain.two_owner_request()
            config = dict(SAMPLING, sample_budget=samples)
            sampler = turbid_chain.nv_program_path(_trace_nv, "turbid_sampling.ptx")
            d = _trace_nv._build_turbid_domain_optix(ctx, scene, sampler, request, config)["domain_id"]
            return scene, d

        def radiation(scene, d, owners=1, seed=3, sun=300.0):
            request = radiation_request(direct=[sun, 0.0], owners=[radiation_owner(k) for k in range(owners)],
                                        seed=seed)
            return _trace_nv._execute_turbid_radiation_field_optix(sim, scene, d, request)["state_token"]

        def samples(scene, token, fields):
            s = turbid_chain.samples(_trace_nv, scene, token, fields)
            return {k: (v.tolist() if hasattr(v, "tolist") else
                        {side: x.tolist() for side, x in v.items()} if isinstance(v, dict) else v)
                    for k, v in s.items()}
"""


class CpuChain:
    """The same domain request and sampling on _trace_cpu."""

    def __init__(self, cpu, owners=1, samples=64):
        if owners == 1:
            from scenes import box, turbid_box_request
            v, t = box((1, 1, 0), (9, 9, 2))
            request = turbid_box_request(components=[component()], vertices=v, triangles=t)
        else:
            request = two_owner_request()
        self.cpu, self.owners = cpu, owners
        self.scene = box_scene(cpu)
        self.domain = cpu._build_turbid_domain_embree(self.scene, request, dict(SAMPLING, sample_budget=samples))[
            "domain_id"]

    def radiation(self, seed=3, sun=SUN):
        request = radiation_request(direct=[sun, 0.0], owners=[radiation_owner(k) for k in range(self.owners)],
                                    seed=seed)
        return self.cpu._execute_turbid_radiation_field_embree(self.scene, self.domain, request)["state_token"]

    def run(self, request):
        return self.cpu._execute_turbid_energy_balance_embree(self.scene, self.domain, request)


def test_isothermal_leaves_hold_the_air_temperature_and_the_result_is_the_stages(nv_emulation, trace_cpu):
    # No sun, a black-body sky at the air's temperature, no latent or ground
    # heat: every leaf sees the air's radiance wherever it looks, one- and
    # two-sided alike.
    result, _ = nv_emulation.run(CHILD + f"""
        scene, d = chain()
        iso = {{}}
        for sides in (2.0, 1.0):
            owner = energy_balance_owner(emissivity=1.0, sidedness=sides)
            r = run(scene, d, energy_balance_request(radiation(scene, d, sun=0.0), [owner]))
            iso[str(sides)] = r["groups"]
        source = radiation(scene, d)
        carried = samples(scene, source, {CARRIED!r})
        before = residency(scene)
        r = run(scene, d, energy_balance_request(source))
        after = residency(scene)
        fields = {GROUP_FIELDS!r} + {CARRIED!r} + ["an", "gs", "absorbed_lw_bottom"]
        result = {{"iso": iso, "keys": list(r), "words": [r[k] for k in ("backend", "workflow", "executor", "native",
                                                                        "diagnostics")],
                   "token": r["state_token"], "source": source, "domain": d, "groups": r["groups"],
                   "counters": [[x[c] for c in turbid_chain.STATE_COUNTERS] for x in (before, after)],
                   "states": after["states"], "carried": carried, "samples": samples(scene, r["state_token"], fields),
                   "stale": error(lambda: run(scene, d, energy_balance_request(source))),
                   "again": error(lambda: run(scene, d, energy_balance_request(r["state_token"])))}}
    """)
    for sides, groups in result["iso"].items():
        [g] = groups
        assert abs(g["fields"]["temperature"]["mean"] - AIR) <= 0.01, sides
        assert g["converged"] == g["support"] == 64, sides
    cpu = CpuChain(trace_cpu)
    for sides in (2.0, 1.0):
        owner = energy_balance_owner(emissivity=1.0, sidedness=sides)
        [g] = cpu.run(energy_balance_request(cpu.radiation(sun=0.0), [owner]))["groups"]
        assert abs(g["fields"]["temperature"]["mean"] - AIR) <= 0.01, sides

    assert result["keys"] == RESULT_KEYS
    assert result["words"] == ["optix", "turbid_energy_balance", EXECUTOR, True, "components"]
    token, source = result["token"], result["source"]
    assert (token["stage"], token["workflow"], token["executor"], token["domain_id"]) == (
        "energy_balance", "turbid_energy_balance", EXECUTOR, result["domain"])
    assert token["scientific_fingerprint"] == source["scientific_fingerprint"]
    [g] = result["groups"]
    assert list(g["fields"]) == GROUP_FIELDS
    assert (g["instance_id"], g["model_id"], g["support"]) == (2, 5, 64)
    # Two buffers made and adopted in one commit, the source's freed; the
    # body counts its aggregate download.
    before, after = result["counters"]
    assert [b - a for a, b in zip(before, after)] == [2, 0, 2, 1, 1, 1, 0, 1]
    [entry] = result["states"]
    assert entry["state_id"] == token["state_id"]

    s, carried = result["samples"], result["carried"]
    for side in ("sunlit", "shaded"):
        t = np.asarray(s["temperature"][side], np.float64)
        assert np.all((t > 250.0) & (t < 350.0))
        # The fluxes at the published temperatures.
        np.testing.assert_allclose(s["emitted_longwave"][side], 2 * 0.98 * SIGMA * t**4, rtol=1e-5)
        np.testing.assert_allclose(s["sensible_heat"][side], (t - AIR) * 10.0, atol=1e-3)
        np.testing.assert_allclose(s["latent_heat"][side], 0.0)
        for field in ("an", "gs", "absorbed_lw_bottom"):
            assert np.all(np.asarray(s[field][side]) == 0.0)
        for field in CARRIED:
            assert s[field][side] == carried[field][side]
    assert s["p_sun"] == carried["p_sun"]
    assert np.mean(s["temperature"]["sunlit"]) > np.mean(s["temperature"]["shaded"])
    # The result replaced its source; the result is no source.
    assert result["stale"] == ["ValueError", STALE_STATE]
    assert result["again"] == ["ValueError",
                               "TurbidEnergyBalance requires a radiation- or static-physiology-stage token"]


def group_values(groups):
    return np.array([[g["fields"][f][m] for f in GROUP_FIELDS for m in ("mean", "sunlit_mean", "shaded_mean")]
                     for g in groups], np.float64)


def closure(s, supports, owners):
    """Per owner and side, over its converged samples: the largest |absorbed
    - emitted - sensible - latent - ground heat| divided by the Newton slope
    there, in K; and per owner the largest difference of the stored sensible,
    latent and emitted fluxes from those at the stored temperature."""
    ends = np.cumsum([0] + supports)
    out = []
    for k, o in enumerate(owners):
        at = slice(ends[k], ends[k + 1])
        worst, flux = 0.0, 0.0
        for side in ("sunlit", "shaded"):
            v = {f: np.asarray(s[f][side], np.float64)[at] for f in GROUP_FIELDS + ["absorbed_sw_direct"]}
            t = v["temperature"]
            k_rad = o["sidedness"] * o["emissivity"] * SIGMA
            tc = t - 273.15
            es = 610.78 * np.exp(17.27 * tc / (tc + 237.3))
            rn = v["absorbed_sw_direct"] + v["absorbed_lw_top"] - k_rad * t**4
            h, le = o["sensible_derivative"] * (t - AIR), o["latent_coefficient"] * (es - 1000.0)
            r = rn - h - le - (o["ground_heat_fraction"] * rn + o["ground_heat"])
            slope = ((1 - o["ground_heat_fraction"]) * 4 * k_rad * t**3 + o["sensible_derivative"]
                     + o["latent_coefficient"] * es * 17.27 * 237.3 / (tc + 237.3) ** 2)
            worst = max(worst, float(np.max(np.abs(r) / slope)))
            flux = max(flux, float(np.max(np.abs(v["sensible_heat"] - h))), float(np.max(np.abs(v["latent_heat"] - le))),
                       float(np.max(np.abs(v["emitted_longwave"] - k_rad * t**4) / (k_rad * t**4))))
        out.append((worst, flux))
    return out


TWO_OWNERS = [energy_balance_owner(ground_heat=5.0, ground_heat_fraction=0.1, latent_coefficient=0.01),
              energy_balance_owner(sidedness=1.0, sensible_derivative=20.0)]
TWO_SETTINGS = dict(damping=0.7, max_iterations=40, convergence_tolerance=1e-3)
SEEDS = 8


def tolerance_slopes(means):
    """Per owner and group column (group_values' order), how much the value
    changes per kelvin of its leaves' temperature (absorbed longwave: per
    kelvin of every emitter it sees)."""
    out = np.zeros_like(means)
    for k, o in enumerate(TWO_OWNERS):
        t = means[k, 0]
        tc = t - 273.15
        es_slope = 610.78 * np.exp(17.27 * tc / (tc + 237.3)) * 17.27 * 237.3 / (tc + 237.3) ** 2
        emitted = 4 * o["sidedness"] * o["emissivity"] * SIGMA * t**3
        slopes = [1.0, 2 * 4 * SIGMA * t**3, o["sensible_derivative"], o["latent_coefficient"] * es_slope, emitted]
        out[k] = np.repeat(slopes, 3)
    return out


def test_two_owners_in_the_sun_agree_with_the_cpu_and_close_their_balance(nv_emulation, trace_cpu):
    fields = GROUP_FIELDS + ["absorbed_sw_direct"]
    result, _ = nv_emulation.run(CHILD + f"""
        scene, d = chain(owners=2, samples={TWO_SAMPLES})
        runs, last = [], None
        for seed in range(1, {SEEDS} + 1):
            r = run(scene, d, energy_balance_request(radiation(scene, d, owners=2, seed=seed), {TWO_OWNERS!r},
                                                     **{TWO_SETTINGS!r}))
            runs.append(r["groups"])
            last = r
        result = {{"runs": runs, "samples": samples(scene, last["state_token"], {fields!r})}}
    """)
    cpu = CpuChain(trace_cpu, owners=2, samples=TWO_SAMPLES)
    cpu_runs = [cpu.run(energy_balance_request(cpu.radiation(seed), TWO_OWNERS, **TWO_SETTINGS))
                for seed in range(1, SEEDS + 1)]
    for groups in result["runs"]:
        assert [g["converged"] for g in groups] == [TWO_SAMPLES, TWO_SAMPLES]
    last = cpu_runs[-1]
    cpu_samples = state_samples(trace_cpu, cpu.scene, last["state_token"], GROUP_FIELDS + ["absorbed_sw_direct"])
    supports = [TWO_SAMPLES, TWO_SAMPLES]
    # Newton tolerance 1e-3 K: the residual left at a converged leaf, over the
    # slope, is the step a further Newton iteration would take.
    for s in (result["samples"], cpu_samples):
        for worst, flux in closure(s, supports, TWO_OWNERS):
            assert worst <= 1e-3
            assert flux <= 1e-3

    a = np.array([group_values(g) for g in result["runs"]])
    b = np.array([group_values(r["groups"]) for r in cpu_runs])
    mean_a, mean_b = a.mean(axis=0), b.mean(axis=0)
    # Temperatures: the first three columns.
    assert np.all(np.abs(mean_a[:, :3] - mean_b[:, :3]) <= 0.05)
    # The CPU publishes the temperatures of its last test, this stage one
    # damped step further: both lie within the convergence tolerance of the
    # fixed point, and every group value within what a move of that size
    # changes it by. The thermal transport draws the same rays in every run,
    # so the seeds vary the groups too little to cover that.
    floor = TWO_SETTINGS["convergence_tolerance"] * tolerance_slopes(mean_b)
    se_a, se_b = a.std(axis=0, ddof=1) / np.sqrt(SEEDS), b.std(axis=0, ddof=1) / np.sqrt(SEEDS)
    verdict = compare_estimates(mean_a, np.maximum(se_a, floor), mean_b, np.maximum(se_b, floor))
    assert verdict, verdict


@pytest.mark.parametrize("physiology", [False, True], ids=["radiation", "static_physiology"])
def test_an_inactive_owner_keeps_the_temperatures_of_its_source(nv_emulation, trace_cpu, physiology):
    # A radiation state holds no temperatures: the air's stands in for them,
    # also for the leaves that are not solved and for what they radiate. A
    # static-physiology state holds its own, one per leaf.
    owners = [energy_balance_owner(), energy_balance_owner(active=0)]
    result, _ = nv_emulation.run(CHILD + f"""
        scene, d = chain(owners=2, samples={TWO_SAMPLES})
        source = radiation(scene, d, owners=2)
        if {physiology!r}:
            request = turbid_chain.static_physiology_request(source, [turbid_chain.FARQUHAR_OWNER] * 2)
            source = _trace_nv._execute_turbid_static_physiology_optix(sim, scene, d, request)["state_token"]
        r = run(scene, d, energy_balance_request(source, {owners!r}))
        result = {{"groups": r["groups"], "samples": samples(scene, r["state_token"], {GROUP_FIELDS!r})}}
    """)
    s = result["samples"]
    idle = slice(TWO_SAMPLES, 2 * TWO_SAMPLES)
    for side, kept in (("sunlit", FARQUHAR_OWNER["temperature_sunlit"]),
                       ("shaded", FARQUHAR_OWNER["temperature_shaded"])):
        assert np.all(np.asarray(s["temperature"][side])[idle] == np.float32(kept if physiology else AIR))
        for field in ("sensible_heat", "latent_heat", "emitted_longwave"):
            assert np.all(np.asarray(s[field][side])[idle] == 0.0)
        assert np.all(np.asarray(s["absorbed_lw_top"][side])[idle] > 0.0)
    assert result["groups"][1]["converged"] == TWO_SAMPLES
    cpu = CpuChain(trace_cpu, owners=2, samples=TWO_SAMPLES)
    source = cpu.radiation()
    if physiology:
        request = static_physiology_request(source, [FARQUHAR_OWNER] * 2)
        source = trace_cpu._execute_turbid_static_physiology_embree(cpu.scene, cpu.domain, request)["state_token"]
    expected = cpu.run(energy_balance_request(source, owners))["groups"]
    for g, c in zip(result["groups"], expected):
        assert g["fields"]["temperature"]["mean"] == pytest.approx(c["fields"]["temperature"]["mean"], abs=0.05)


def test_failed_commits_and_non_finite_results_leave_the_store_and_device_memory(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene, d = chain(samples=32)
        source = radiation(scene, d)
        run(scene, d, energy_balance_request(radiation(scene, d)))  # the launch tables exist from here
        source = radiation(scene, d)
        failed = {}
        for stage in ("state_removal", "state_packaging"):
            before, live = residency(scene), seam.live_allocations()
            _trace_nv._set_turbid_commit_failure_optix(scene, stage)
            message = error(lambda: run(scene, d, energy_balance_request(source)))
            failed[stage] = [message, before, residency(scene), live, seam.live_allocations()]
        # A latent-heat coefficient at the top of the float range overflows the balance.
        before, live = residency(scene), seam.live_allocations()
        overflow = error(lambda: run(scene, d, energy_balance_request(
            source, owners=[energy_balance_owner(latent_coefficient=3e38)], max_iterations=3)))
        non_finite = [overflow, before == residency(scene), live == seam.live_allocations()]
        retry = run(scene, d, energy_balance_request(source))
        result = {"failed": failed, "non_finite": non_finite, "retry": retry["state_token"],
                  "states": residency(scene)["states"]}
    """)
    for stage, (message, before, after, live, live_after) in result["failed"].items():
        assert message == ["RuntimeError", PREFIX + stage]
        assert after["states"] == before["states"]
        assert [after[c] for c in COUNTERS if c != "free_count"] == [before[c] for c in COUNTERS if c != "free_count"]
        assert live_after == live, stage
    assert result["non_finite"] == [["RuntimeError", NON_FINITE], True, True]
    [entry] = result["states"]
    assert entry["state_id"] == result["retry"]["state_id"]


def test_allocation_failures_leave_nothing_behind(nv_emulation):
    # The state, its convergence words and the eight working buffers fail
    # in turn; each refused run frees what it made and publishes nothing.
    result, _ = nv_emulation.run(CHILD + """
        scene, d = chain(samples=16)
        run(scene, d, energy_balance_request(radiation(scene, d)))
        source = radiation(scene, d)
        failures = []
        for after in range(10):
            before, live = residency(scene), seam.live_allocations()
            seam.reset()
            seam.fail_next("cudaMalloc", after)
            failed = error(lambda: run(scene, d, energy_balance_request(source)))
            seam.reset()
            failures.append([failed, residency(scene) == before, seam.live_allocations() == live])
        result = {"failures": failures, "done": run(scene, d, energy_balance_request(source))["state_token"]}
    """)
    tags = ["energy-balance state alloc", "energy-balance convergence alloc", "EB T sunlit", "EB T shaded",
            "EB longwave", "EB sample change", "EB instance source", "EB instance emissivity", "EB RRT top",
            "EB RRT bottom"]
    for tag, (failed, same, freed) in zip(tags, result["failures"]):
        assert failed[0] == "RuntimeError" and failed[1].startswith(f"OptiX resident Turbid radiation: {tag} failed: ")
        assert same and freed, tag
    assert result["done"]["stage"] == "energy_balance"


def set_owner(index, **change):
    return lambda r: r["owners"][index].update(change)


def set_key(key, value):
    return lambda r: r.update({key: value})


# Request errors: the CPU function's types and messages, before device work.
REQUEST_ERRORS = [
    (set_key("contract_revision", 3), "ValueError", "unsupported Turbid energy-balance contract revision"),
    (set_key("workflow_revision", 0), "ValueError", "workflow revision must be non-zero"),
    (set_key("damping", 0.0), "ValueError", "invalid TurbidEnergyBalance convergence scalars"),
    (set_key("max_iterations", 0), "ValueError", "TurbidEnergyBalance ray/depth/iteration budgets must be positive"),
    (set_key("air_temperature", float("nan")), "ValueError", "TurbidEnergyBalance microclimate must be finite"),
    (set_key("pressure", 0.0), "ValueError", "TurbidEnergyBalance microclimate is outside its domain"),
    (set_owner(0, sidedness=2.5), "ValueError", "invalid TurbidEnergyBalance owner parameters"),
    (lambda r: r["owners"].pop(), "ValueError", "TurbidEnergyBalance owners must match domain components"),
    (set_key("owners", 5), "TypeError", "is not an instance of 'sequence'"),
    (lambda r: r.pop("wind"), "KeyError", "wind"),
    # The device tables: one medium cannot absorb as 0.1 and emit as 0.8,
    # and no source may be written past the instance table.
    (lambda r: r.update(owners=[energy_balance_owner(emissivity=0.9), energy_balance_owner(emissivity=0.8)]),
     "ValueError", "shared Turbid transport medium has conflicting optics"),
    (set_owner(1, transport_instance_id=5), "ValueError", "OptiX Turbid energy balance owner instance is not resident"),
]


def test_refusals_come_before_device_work_and_change_nothing(nv_emulation, trace_cpu):
    requests = []
    for edit, _, _ in REQUEST_ERRORS:
        r = energy_balance_request("SOURCE", [energy_balance_owner(), energy_balance_owner()])
        edit(r)
        requests.append(r)
    result, _ = nv_emulation.run(CHILD + f"""
        import math
        nan = math.nan
        scene, d = chain(owners=2, samples=16)
        source = radiation(scene, d, owners=2)
        changed, changed_domain = chain(samples=16)
        changed_source = radiation(changed, changed_domain)
        v, t = scenes.box((20, 20, 0), (21, 21, 1))
        changed.add_mesh(v, NO, t)
        plain = process_scene(tables=False)
        plain_domain = turbid_chain.build_domain(_trace_nv, plain, samples=16, context=ctx)
        before, live, calls = residency(scene), seam.live_allocations(), dict(seam.counters())
        refused = []
        for request in {requests!r}:
            if "source_token" in request:
                request["source_token"] = source
            refused.append(error(lambda: run(scene, d, request)))
        two = [energy_balance_owner(), energy_balance_owner()]
        named = error(lambda: _trace_nv._execute_turbid_energy_balance_optix(
            simulator=sim, scene=scene, domain_id=d, request=energy_balance_request(source, two)))
        never = error(lambda: run(scene, d, energy_balance_request(dict(source, state_id=2**40), two)))
        unbuilt_run = error(lambda: run(changed, changed_domain, energy_balance_request(changed_source)))
        tables = error(lambda: run(plain, plain_domain, energy_balance_request(source)))
        device_calls = {{k: v - calls.get(k, 0) for k, v in seam.counters().items()
                         if k in ("cudaMalloc", "cudaLaunchKernel", "optixLaunch")}}
        same = [residency(scene) == before, seam.live_allocations() == live]
        ok = run(scene, d, energy_balance_request(source, two))["state_token"]["stage"]
        result = {{"refused": refused, "named": named, "never": never, "unbuilt": unbuilt_run, "tables": tables,
                   "same": same, "calls": device_calls, "ok": ok}}
    """)
    for (_, kind, message), got in zip(REQUEST_ERRORS, result["refused"]):
        assert got is not None and got[0] == kind and message in got[1], (message, got)
    assert result["named"][0] == "TypeError"
    assert result["never"] == ["ValueError", STALE_STATE]
    assert result["unbuilt"] == ["RuntimeError",
                                 "OptiX Turbid energy balance requires a built optical scene. No fallback was performed."]
    assert result["tables"] == ["RuntimeError", "OptiX Turbid energy balance requires resident instance lookup tables "
                                "prepared by the process scene build. No fallback was performed."]
    assert result["same"] == [True, True]
    assert all(v == 0 for v in result["calls"].values()), result["calls"]
    assert result["ok"] == "energy_balance"
