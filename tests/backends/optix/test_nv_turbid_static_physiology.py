"""_execute_turbid_static_physiology_optix on the host-emulation build of
_trace_nv: the leaves of a resident radiation state solved by the kernel,
against the CPU stage on the same two-owner domain under black leaves and a
zenith sun (the same radiation on both modules); its state residency and
commit checkpoint; its refusals, each of which changes nothing; and the SIF
sources that read the radiation spectra the state keeps. Each case runs in a
child process (see support/nv_emulation.py)."""

import pathlib

import numpy as np
import pytest
from turbid_chain import (STATIC_PHYSIOLOGY_CARRIED, STATIC_PHYSIOLOGY_SOLVED, FARQUHAR_OWNER, SAMPLING,
                          SCOPE_OWNER, STALE_STATE, assert_static_physiology_agrees,
                          assert_static_physiology_samples_agree, box_scene, radiation_owner, radiation_request,
                          static_physiology_request, two_owner_request)
from turbid_chain import STATE_COUNTERS as COUNTERS
from turbid_chain import samples as state_samples

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)
CARRIED, SOLVED = STATIC_PHYSIOLOGY_CARRIED, STATIC_PHYSIOLOGY_SOLVED
SIDES = ("sunlit", "shaded")
PREFIX = "Injected OptiX Turbid commit failure: "
IDLE = dict(SCOPE_OWNER, active=0, temperature_sunlit=310.0, temperature_shaded=305.0)
CONFIG = dict(SAMPLING, sample_budget=48)
BUDGET = 10**7
EMISSION = [740.0, 760.0]
EXCITATION = [550.0, 650.0]
FORWARD = [[1.0, 0.5], [0.2, 0.3]]
BACKWARD = [[0.4, 0.1], [0.7, 0.2]]
SOURCES = ("spectral_source_front", "spectral_source_back")


def black_radiation(direct=(600.0, 300.0)):
    """Black leaves under a zenith sun and no sky: every sample's absorbed
    PAR is the sun's on its leaf, the same on both modules."""
    return radiation_request(direct=list(direct), owners=[radiation_owner(k) for k in range(2)])


CHILD = child_geometry(TESTS) + f"""
        import os, turbid_chain
        from turbid_chain import *
        from test_nv_turbid_static_physiology import black_radiation, CONFIG, CARRIED, SOLVED
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
        PTX = turbid_chain.nv_program_path(_trace_nv, "turbid_sampling.ptx")

        def process_scene(tables=True):
            # The process build uploads the instance lookup tables.
            scene = turbid_chain.box_scene(_trace_nv, context=ctx, build=False)
            scene.set_populate_primitive_soa(tables)
            scene.build()
            return scene

        def two_owner_domain(scene):
            # The batch build makes the scene relations the fields need.
            (d,) = _trace_nv._build_turbid_domains_optix(ctx, scene, PTX, [{{"config": CONFIG,
                                                                            "request": two_owner_request()}}])
            return d["domain_id"]

        scene = process_scene()
        domain = two_owner_domain(scene)

        def radiate(request=None):
            return _trace_nv._execute_turbid_radiation_field_optix(sim, scene, domain,
                                                                   request or black_radiation())["state_token"]

        def run(request, on=None, domain_id=None):
            return _trace_nv._execute_turbid_static_physiology_optix(sim, on or scene, domain_id or domain, request)

        def residency():
            return _trace_nv._debug_turbid_state_residency_optix(scene)

        def counters():
            r = residency()
            return [r[c] for c in STATE_COUNTERS]

        def samples(token, fields):
            return listed(turbid_chain.samples(_trace_nv, scene, token, fields))
"""


class Cpu:
    """The same two-owner domain on a CPU box scene."""

    def __init__(self, cpu):
        self.cpu = cpu
        self.scene = box_scene(cpu)
        (d,) = cpu._build_turbid_domains_embree(self.scene, [{"config": CONFIG, "request": two_owner_request()}])
        self.domain = d["domain_id"]

    def radiate(self, request=None):
        return self.cpu._execute_turbid_radiation_field_embree(self.scene, self.domain,
                                                               request or black_radiation())["state_token"]

    def run(self, request):
        return self.cpu._execute_turbid_static_physiology_embree(self.scene, self.domain, request)

    def samples(self, token, fields):
        return state_samples(self.cpu, self.scene, token, fields)

    def error(self, call):
        try:
            call()
        except Exception as e:
            return [type(e).__name__, str(e)]
        return None


@pytest.fixture(scope="module")
def cpu(trace_cpu):
    return Cpu(trace_cpu)


OWNER_SETS = {
    "farquhar": [FARQUHAR_OWNER, dict(FARQUHAR_OWNER, vcmax25=40.0, temperature_sunlit=310.0, fluorescent=0)],
    "scope": [SCOPE_OWNER, dict(SCOPE_OWNER, ball_berry_slope=6.0, temperature_shaded=285.0)],
    "inactive owner": [FARQUHAR_OWNER, IDLE],
}


@pytest.fixture(scope="module")
def device_runs(nv_emulation):
    """Per owner set: the radiation samples, the result, the counters
    around the run, the residency and the produced samples."""
    result, _ = nv_emulation.run(CHILD + f"""
        result = {{}}
        for name, owners in {OWNER_SETS!r}.items():
            radiation = radiate()
            source = samples(radiation, CARRIED)
            before = counters()
            r = listed(run(static_physiology_request(radiation, owners)))
            after = counters()
            produced = samples(r["state_token"], CARRIED + SOLVED + ["temperature"])
            result[name] = {{"radiation": radiation, "source": source, "result": r, "counters": [before, after],
                            "states": residency()["states"], "produced": produced}}
    """)
    return result


@pytest.mark.parametrize("name", list(OWNER_SETS))
def test_the_device_agrees_with_the_cpu_stage(device_runs, cpu, name):
    owners = OWNER_SETS[name]
    run = device_runs[name]
    radiation, source, r = run["radiation"], run["source"], run["result"]
    cpu_radiation = cpu.radiate()
    cpu_source = cpu.samples(cpu_radiation, CARRIED)
    # The same radiation on both modules, up to float rounding.
    assert source["sample_id"] == cpu_source["sample_id"].tolist()
    for side in SIDES:
        np.testing.assert_allclose(source["apar"][side], cpu_source["apar"][side], rtol=1e-5, atol=1e-6)
    assert np.count_nonzero(source["apar"]["sunlit"]) > 0

    c = cpu.run(static_physiology_request(cpu_radiation, owners))
    assert_static_physiology_agrees(r, c, owners, radiation, "optix", "optix.cuda.turbid_static_physiology")
    token = r["state_token"]

    # Two buffers made and the radiation's two freed (its spectra stay), one
    # device reduction; the shared body counts its aggregate download.
    before, after = run["counters"]
    assert [b - a for a, b in zip(before, after)] == [2, 0, 2, 1, 1, 1, 0, 1]
    [entry] = run["states"]
    assert (entry["state_id"], entry["state_revision"]) == (token["state_id"], token["state_revision"])

    # Sample by sample: the radiation carried over, the owner's temperatures,
    # the solved leaves as the CPU solves them (nothing for the idle owner).
    produced = run["produced"]
    cpu_produced = cpu.samples(c["state_token"], CARRIED + SOLVED + ["temperature"])
    assert_static_physiology_samples_agree(produced, source, cpu_produced)
    if name == "inactive owner":
        idle = slice(r["groups"][0]["support"], None)
        for side in SIDES:
            for field in SOLVED:
                assert not np.any(np.asarray(produced[field][side])[idle]), (side, field)


def test_dark_leaves_respire_with_stomata_at_their_minimum(nv_emulation, cpu):
    at_reference = {name: dict(owner, temperature_sunlit=298.15, temperature_shaded=298.15)
                    for name, owner in (("farquhar", FARQUHAR_OWNER), ("scope", SCOPE_OWNER))}
    result, _ = nv_emulation.run(CHILD + f"""
        result = {{}}
        for name, owner in {at_reference!r}.items():
            radiation = radiate(black_radiation(direct=(0.0, 0.0)))
            result[name] = listed(run(static_physiology_request(radiation, [owner, owner]))["groups"])
    """)
    for name, owner in at_reference.items():
        cpu_groups = cpu.run(static_physiology_request(cpu.radiate(black_radiation(direct=(0.0, 0.0))),
                                                       [owner, owner]))["groups"]
        for groups in (result[name], cpu_groups):
            for g in groups:
                m = {field: g["fields"][field]["mean"] for field in ("an", "gs", "ci")}
                assert m["an"] == pytest.approx(-owner["rd25"], rel=0.02), name
                assert m["gs"] == pytest.approx(owner["ball_berry_intercept"], rel=1e-5), name
                if owner["formulation"] == 1:
                    # Nothing assimilated: no gradient across the stomata.
                    assert m["ci"] == pytest.approx(owner["co2"], rel=1e-5), name


def test_a_failed_commit_changes_nothing_and_the_next_call_succeeds(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        radiation = radiate()
        before, live = residency(), seam.live_allocations()
        _trace_nv._set_turbid_commit_failure_optix(scene, "state_packaging")
        failed = error(lambda: run(static_physiology_request(radiation, [FARQUHAR_OWNER] * 2)))
        after, live_after = residency(), seam.live_allocations()
        valid = error(lambda: _trace_nv._validate_turbid_state_token_optix(scene, radiation))
        retry = listed(run(static_physiology_request(radiation, [FARQUHAR_OWNER, SCOPE_OWNER])))
        consumed = error(lambda: run(static_physiology_request(radiation, [FARQUHAR_OWNER] * 2)))
        result = {"failed": failed, "before": before, "after": after, "live": [live, live_after], "valid": valid,
                  "retry": retry["formulation"], "consumed": consumed}
    """)
    assert result["failed"] == ["RuntimeError", PREFIX + "state_packaging"]
    before, after = result["before"], result["after"]
    assert after["states"] == before["states"]
    assert [after[c] for c in COUNTERS if c != "free_count"] == [before[c] for c in COUNTERS if c != "free_count"]
    # The two buffers of the refused run are freed.
    assert result["live"][0] == result["live"][1]
    assert result["valid"] is None
    assert result["retry"] == [1, 0]
    # The radiation token is consumed: its state now has the next revision.
    assert result["consumed"] == ["ValueError", STALE_STATE]


# Request edits as source text over the radiation token t, run on both
# modules; the errors must be the CPU's.
REQUEST_ERRORS = {
    "bool formulation": "static_physiology_request(t, [dict(FARQUHAR_OWNER, formulation=True)] * 2)",
    "scope with jmax": "static_physiology_request(t, [dict(FARQUHAR_OWNER, formulation=0, jmax25=0.0001)] * 2)",
    "humidity": "static_physiology_request(t, [dict(FARQUHAR_OWNER, relative_humidity=1.5)] * 2)",
    "scope iterations": "static_physiology_request(t, [SCOPE_OWNER] * 2, max_iterations=101)",
    "no fingerprint": "static_physiology_request(t, [FARQUHAR_OWNER] * 2, environment_fingerprint=0)",
    "one owner": "static_physiology_request(t, [FARQUHAR_OWNER])",
    "no iterations": "static_physiology_request(t, [FARQUHAR_OWNER] * 2, max_iterations=0)",
    "infinite tolerance": "static_physiology_request(t, [FARQUHAR_OWNER] * 2, tolerance=float('inf'))",
    "NaN sunlit temperature": "static_physiology_request(t, [dict(FARQUHAR_OWNER, temperature_sunlit=float('nan'))] * 2)",
    "zero pressure": "static_physiology_request(t, [dict(FARQUHAR_OWNER, pressure=0.0)] * 2)",
    "infinite oxygen": "static_physiology_request(t, [dict(FARQUHAR_OWNER, oxygen=float('inf'))] * 2)",
    "another stage": "static_physiology_request(dict(t, stage='static_physiology', scientific_fingerprint=5), "
                     "owners=5)",
    "stale": "static_physiology_request(dict(t, state_revision=t['state_revision'] + 1), [FARQUHAR_OWNER] * 2)",
    "missing key": "{k: v for k, v in static_physiology_request(t, [FARQUHAR_OWNER] * 2).items() "
                   "if k != 'tolerance'}",
}
NOT_CONVERGED = "static_physiology_request(t, [FARQUHAR_OWNER] * 2, max_iterations=1, tolerance=1e-6)"


def test_refusals_change_nothing_and_request_errors_are_the_cpus(nv_emulation, cpu):
    result, _ = nv_emulation.run(CHILD + f"""
        t = radiate()
        unbuilt = turbid_chain.box_scene(_trace_nv, context=ctx, build=False)
        plain = process_scene(tables=False)
        plain_domain = two_owner_domain(plain)
        before, live = residency(), seam.live_allocations()
        refused = {{name: error(lambda: run(eval(edit))) for name, edit in {REQUEST_ERRORS!r}.items()}}
        refused["not converged"] = error(lambda: run(eval({NOT_CONVERGED!r})))
        request = static_physiology_request(t, [FARQUHAR_OWNER] * 2)
        refused["unbuilt"] = error(lambda: run(request, on=unbuilt, domain_id=12345))
        refused["tables"] = error(lambda: run(request, on=plain, domain_id=plain_domain))
        refused["domain"] = error(lambda: run(request, domain_id=12345))
        refused["named"] = error(lambda: _trace_nv._execute_turbid_static_physiology_optix(
            simulator=sim, scene=scene, domain_id=domain, request=request))
        same = residency() == before and seam.live_allocations() == live
        valid = error(lambda: _trace_nv._validate_turbid_state_token_optix(scene, t))
        result = {{"refused": refused, "same": same, "valid": valid}}
    """)
    refused = result["refused"]
    t = cpu.radiate()
    namespace = dict(globals(), t=t)
    for name, edit in REQUEST_ERRORS.items():
        assert refused[name] is not None, name
        assert refused[name] == cpu.error(lambda: cpu.run(eval(edit, namespace))), name
    assert refused["not converged"] == [
        "RuntimeError", "OptiX Turbid static physiology did not converge. No fallback was performed."]
    assert cpu.error(lambda: cpu.run(eval(NOT_CONVERGED, namespace)))[1].endswith("did not converge. "
                                                                                 "No fallback was performed.")
    assert refused["unbuilt"] == [
        "RuntimeError", "OptiX Turbid static physiology requires a built optical scene. No fallback was performed."]
    assert refused["tables"] == [
        "RuntimeError", "OptiX Turbid static physiology requires resident instance lookup tables prepared by the "
        "process scene build. No fallback was performed."]
    assert refused["domain"] is not None
    assert refused["named"][0] == "TypeError"
    assert result["same"] and result["valid"] is None


# --- SIF sources after the static physiology ---------------------------------------------------


def sif_source(call, token, excitation=EXCITATION, override=0.5):
    """The source text (or the call on the CPU module) of a SIF source on token."""
    shape = (len(EMISSION), len(excitation))
    forward, backward = (FORWARD, BACKWARD) if shape == (2, 2) else ([[1.0] * shape[1]] * shape[0],) * 2
    return call(token, np.float32(EMISSION), np.float32(excitation), np.float32(forward), np.float32(backward),
                override, BUDGET)


SIF_CHILD = CHILD + """
        from test_nv_turbid_static_physiology import sif_source
        radiation = radiate()
        token = run(static_physiology_request(radiation, [FARQUHAR_OWNER, FARQUHAR_OWNER]))["state_token"]

        def sif(**change):
            return sif_source(lambda *a: _trace_nv._build_turbid_sif_source_optix(scene, *a), token, **change)

        def fields():
            return _trace_nv._debug_turbid_field_residency_optix(scene)
"""


def test_sif_sources_read_the_radiation_spectra_the_state_keeps(nv_emulation, cpu):
    result, _ = nv_emulation.run(SIF_CHILD + """
        spectra = {}
        for name, override in (("static yield", 0.5), ("own yields", -1.0)):
            f = sif(override=override)
            d = _trace_nv._debug_turbid_field_optix(scene, f)
            spectra[name] = {"executor": f["executor"], "revision": f["field_revision"],
                             **{k: listed(d[k]) for k in ("spectral_source_front", "spectral_source_back")}}
        before = fields()
        refused = {"fewer": error(lambda: sif(excitation=[550.0])),
                   "more": error(lambda: sif(excitation=[500.0, 550.0, 650.0]))}
        same = fields() == before
        again = sif()["field_revision"]
        result = {"spectra": spectra, "refused": refused, "same": same, "again": again,
                  "last": before["fields"][0]["field_revision"]}
    """)
    cpu_token = cpu.run(static_physiology_request(cpu.radiate(), [FARQUHAR_OWNER, FARQUHAR_OWNER]))["state_token"]
    for name, override in (("static yield", 0.5), ("own yields", -1.0)):
        f = sif_source(lambda *a: cpu.cpu._build_turbid_sif_source_embree(cpu.scene, *a), cpu_token,
                       override=override)
        h = cpu.cpu._debug_turbid_field_embree(cpu.scene, f)
        got = result["spectra"][name]
        assert got["revision"] == f["field_revision"], name
        assert got["executor"].startswith("optix."), name
        for key in SOURCES:
            assert np.count_nonzero(h[key]) > 0, (name, key)
            np.testing.assert_allclose(got[key], h[key], rtol=1e-5, err_msg=f"{name} {key}")
    message = ["ValueError", "Turbid SIF source requires matching resident radiation bands"]
    assert result["refused"] == {"fewer": message, "more": message}
    assert result["same"]
    assert result["again"] == result["last"] + 1
