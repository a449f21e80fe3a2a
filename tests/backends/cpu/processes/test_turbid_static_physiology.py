"""_execute_turbid_static_physiology_embree: the second stage of the Turbid
chain, from a radiation token to a static-physiology state, against the leaf
solver per sample, with its refusals and that a failure changes nothing."""

import numpy as np
import pytest

from turbid_chain import (FARQUHAR_OWNER, SCOPE_OWNER, STALE_STATE, box_scene, build_domain, component,
                          environment_fingerprint, radiation_owner, radiation_request, residency, samples,
                          static_physiology_request)

RESULT_KEYS = ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native", "formulation",
               "environment_fingerprint", "fingerprint_schema_version"]
CARRIED = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "apar_total"]
SOLVED = ["an", "gs", "ci", "phi_f"]


def radiate(trace_cpu, scene, domain_id, owners=1):
    request = radiation_request(direct=[600.0, 300.0], sky=[30.0, 10.0],
                                owners=[radiation_owner(k, optics=0.1) for k in range(owners)])
    return trace_cpu._execute_turbid_radiation_field_embree(scene, domain_id, request)["state_token"]


def run(trace_cpu, scene, domain_id, request):
    return trace_cpu._execute_turbid_static_physiology_embree(scene, domain_id, request)


@pytest.fixture
def chain(trace_cpu):
    """A box scene (leaf reflectance 0.1), a one-owner domain of 64 samples and its radiation token."""
    scene = box_scene(trace_cpu, reflectance=0.1)
    domain_id = build_domain(trace_cpu, scene, samples=64)
    return scene, domain_id, radiate(trace_cpu, scene, domain_id)


def test_farquhar_leaves_match_the_leaf_solver_sample_by_sample(trace_cpu, chain):
    scene, domain_id, radiation = chain
    source = samples(trace_cpu, scene, radiation, CARRIED)
    r = run(trace_cpu, scene, domain_id, static_physiology_request(radiation))
    assert list(r) == RESULT_KEYS
    token = r["state_token"]
    assert (token["stage"], token["workflow"], token["executor"]) == (
        "static_physiology", "turbid_static_physiology", "embree.cpp.turbid_static_physiology")
    assert token["scientific_fingerprint"] == r["environment_fingerprint"] == environment_fingerprint(
        [FARQUHAR_OWNER])
    assert r["fingerprint_schema_version"] == 2
    assert r["formulation"].dtype == np.uint8 and r["formulation"].tolist() == [1]
    [group] = r["groups"]
    assert list(group["fields"]) == SOLVED

    produced = samples(trace_cpu, scene, token, CARRIED + SOLVED + ["temperature"])
    np.testing.assert_array_equal(produced["p_sun"], source["p_sun"])
    for field in CARRIED:
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(produced[field][side], source[field][side])
    o = FARQUHAR_OWNER
    for side, temperature in (("sunlit", o["temperature_sunlit"]), ("shaded", o["temperature_shaded"])):
        assert np.all(produced["temperature"][side] == np.float32(temperature))
        apar = source["apar"][side]
        leaf = {key: np.full(len(apar), o[key], np.float32) for key in
                ("co2", "relative_humidity", "pressure", "vcmax25", "jmax25", "rd25", "ball_berry_slope",
                 "ball_berry_intercept", "quantum_yield")}
        leaf.update(apar=apar.reshape(-1, 1), temperature=np.full(len(apar), temperature, np.float32),
                    vpd=np.full(len(apar), 1000.0, np.float32), wind=np.ones(len(apar), np.float32),
                    max_iterations=50, tolerance=1e-4)
        expected = trace_cpu.solve_physiology_cpu(scene, leaf)["payload"]
        for field in SOLVED:
            np.testing.assert_array_equal(produced[field][side], expected[field], err_msg=f"{side} {field}")


def test_an_inactive_owner_keeps_its_temperatures_and_solves_nothing(trace_cpu):
    scene = box_scene(trace_cpu, reflectance=0.1)
    domain_id = build_domain(trace_cpu, scene, [component(0), component(1)], samples=32)
    radiation = radiate(trace_cpu, scene, domain_id, owners=2)
    idle = dict(SCOPE_OWNER, active=0, temperature_sunlit=310.0, temperature_shaded=305.0)
    r = run(trace_cpu, scene, domain_id, static_physiology_request(radiation, [FARQUHAR_OWNER, idle]))
    assert r["formulation"].tolist() == [1, 0]
    produced = samples(trace_cpu, scene, r["state_token"], SOLVED + ["temperature"])
    offsets = trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)["owner_offsets"]
    second = slice(int(offsets[1]), int(offsets[2]))
    for side, temperature in (("sunlit", 310.0), ("shaded", 305.0)):
        assert np.all(produced["temperature"][side][second] == temperature)
        for field in SOLVED:
            assert np.all(produced[field][side][second] == 0.0)
        assert np.all(produced["an"][side][: int(offsets[1])] != 0.0)
    group = r["groups"][1]
    assert group["converged"] == group["support"] == 32
    assert all(m["mean"] == 0.0 for m in group["fields"].values())


def owner_change(**change):
    """A request whose one owner takes the changes, fingerprinted after them."""
    return lambda token: static_physiology_request(token, [dict(FARQUHAR_OWNER, **change)])


@pytest.mark.parametrize("make, error, message", [
    (owner_change(formulation=True), ValueError, "formulation must contain exact integer enum values"),
    (owner_change(formulation=1.0), ValueError, "formulation must contain exact integer enum values"),
    (owner_change(formulation=2), ValueError, "formulation enum is outside [0, 1]"),
    (owner_change(formulation=-1), ValueError, "formulation enum is outside [0, 1]"),
    (owner_change(formulation=0, jmax25=0.0001), ValueError, "invalid StaticPhysiology owner parameters"),
    (owner_change(formulation=0, jmax25=0.0, max_iterations=None), None, None),
    (lambda t: static_physiology_request(t, tolerance=float("inf")), ValueError,
     "StaticPhysiology tolerance must be finite and positive"),
    (owner_change(temperature_sunlit=float("nan")), ValueError, "invalid StaticPhysiology owner parameters"),
    (owner_change(temperature_shaded=-1.0), ValueError, "invalid StaticPhysiology owner parameters"),
    (owner_change(pressure=0.0), ValueError, "invalid StaticPhysiology scalar input"),
    (owner_change(oxygen=float("inf")), ValueError, "invalid StaticPhysiology scalar input"),
    (owner_change(vapor_pressure=-0.0), ValueError, "invalid StaticPhysiology scalar input"),
    (lambda t: static_physiology_request(t, [SCOPE_OWNER], max_iterations=101), ValueError,
     "StaticPhysiology Scope max_iterations exceeds 100"),
    (lambda t: static_physiology_request(t, max_iterations=101), None, None),
    (lambda t: static_physiology_request(t, environment_fingerprint=0), ValueError,
     "StaticPhysiology scientific environment fingerprint mismatch"),
    (lambda t: static_physiology_request(t, environment_fingerprint=environment_fingerprint(
        [dict(FARQUHAR_OWNER, oxygen=210.0)])), ValueError,
     "StaticPhysiology scientific environment fingerprint mismatch"),
    (lambda t: static_physiology_request(dict(t, stage="static_physiology", scientific_fingerprint=5), owners=5),
     ValueError, "StaticPhysiology requires a radiation-stage token"),
    (lambda t: static_physiology_request(t, owners=5), TypeError,
     "Object of type 'int' is not an instance of 'sequence'"),
    (lambda t: static_physiology_request(dict(t, state_revision=t["state_revision"] + 1)), ValueError, STALE_STATE),
    (lambda t: {k: v for k, v in static_physiology_request(t).items() if k != "tolerance"}, KeyError, "tolerance"),
])
def test_refused_requests_change_nothing(trace_cpu, chain, make, error, message):
    scene, domain_id, radiation = chain
    request = make(radiation)
    for o in request["owners"] if isinstance(request["owners"], list) else []:
        o.pop("max_iterations", None)
    before = residency(trace_cpu, scene)
    if error is None:
        run(trace_cpu, scene, domain_id, request)
        return
    with pytest.raises(error) as raised:
        run(trace_cpu, scene, domain_id, request)
    assert raised.value.args[0] == message
    assert residency(trace_cpu, scene) == before
    trace_cpu._validate_turbid_state_token_embree(scene, radiation)


def test_an_unconverged_leaf_refuses_the_whole_run(trace_cpu, chain):
    scene, domain_id, radiation = chain
    lit_scope = static_physiology_request(radiation, [SCOPE_OWNER], max_iterations=1)
    before = residency(trace_cpu, scene)
    with pytest.raises(RuntimeError, match="^Turbid static physiology did not converge. No fallback was performed.$"):
        run(trace_cpu, scene, domain_id, lit_scope)
    assert residency(trace_cpu, scene) == before
    trace_cpu._validate_turbid_state_token_embree(scene, radiation)
    r = run(trace_cpu, scene, domain_id, dict(lit_scope, max_iterations=50))
    assert r["formulation"].tolist() == [0]
    assert residency(trace_cpu, scene)["aggregate_download_count"] == before["aggregate_download_count"] + 1


def test_the_consumed_radiation_token_is_stale(trace_cpu, chain):
    scene, domain_id, radiation = chain
    run(trace_cpu, scene, domain_id, static_physiology_request(radiation))
    with pytest.raises(ValueError, match=f"^{STALE_STATE}$"):
        run(trace_cpu, scene, domain_id, static_physiology_request(radiation))


def test_a_radiation_token_of_another_domain_is_stale(trace_cpu):
    # Two domains of equal size: the other's radiation must not be published
    # as this domain's state.
    scene = box_scene(trace_cpu, reflectance=0.1)
    first = build_domain(trace_cpu, scene, samples=32, lo=(1, 1, 0), hi=(4, 4, 2), key=1)
    second = build_domain(trace_cpu, scene, samples=32, lo=(5, 5, 0), hi=(8, 8, 2), key=2)
    radiation_first = radiate(trace_cpu, scene, first)
    assert first != second
    second_owner = [dict(FARQUHAR_OWNER)]
    before = residency(trace_cpu, scene)
    with pytest.raises(ValueError, match=f"^{STALE_STATE}$"):
        run(trace_cpu, scene, second, static_physiology_request(radiation_first, second_owner))
    assert residency(trace_cpu, scene) == before


def test_an_unbuilt_scene_is_refused(trace_cpu, chain):
    from scenes import NO_NORMALS, box
    scene, domain_id, radiation = chain
    v, t = box((20, 20, 0), (21, 21, 1))
    scene.add_mesh(v, NO_NORMALS, t)
    with pytest.raises(RuntimeError, match="^Embree StaticPhysiology requires a built optical scene. No fallback "
                                           "was performed.$"):
        run(trace_cpu, scene, domain_id, static_physiology_request(radiation))
