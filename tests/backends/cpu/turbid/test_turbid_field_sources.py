"""Thermal and SIF sources on TurbidFields from Python, and the leaf
emission that a backward image takes from a resident field source."""

import numpy as np
import pytest

from scenes import box, planck_nm, requirements, turbid_box_request, vegetation_box
from turbid_chain import (AIR, FARQUHAR_OWNER, SAMPLING, STALE_STATE, box_scene, component, energy_balance_request,
                          radiation_owner, radiation_request, static_physiology_request)

BUDGET = 10**7
B300 = 0.0099240  # B(10 um, 300 K)
THERMAL_STAGE = ("Turbid thermal source requires a temperature-bearing static physiology or energy_balance state "
                 "token")
SIF_STAGE = "Turbid SIF source requires a static physiology state token"
CANOPY = ((0, 0, 0), (10, 10, 2))


def canopy(trace_cpu, samples=256):
    """A dense canopy box (density 50) of black leaves at 10 um in thermal mode, no sun or sky, and a
    batch-built domain over its box (instance 0)."""
    scene = vegetation_box(trace_cpu, 50.0, sky=0.0, sun=0.0, hi=CANOPY[1], build=False,
                           record={**requirements(domains=3), "workflow": "thermal_surface", "models": 4})
    # The leaf material's emissivity 1 (at offset 0) makes leaves reflect nothing.
    scene.upload_spectral_params(np.array([1.0, 0.0, 0.0], np.float32))
    scene.build()
    v, t = box(*CANOPY)
    request = turbid_box_request(components=[component(lo=CANOPY[0], hi=CANOPY[1])], vertices=v, triangles=t)
    config = dict(SAMPLING, sample_budget=samples)
    (d,) = trace_cpu._build_turbid_domains_embree(scene, [{"config": config, "request": request}])
    return scene, d["domain_id"]


def radiation(trace_cpu, scene, domain_id):
    request = radiation_request(direct=[100.0], sky=[0.0], wavelengths=[650.0], band_widths=[10.0],
                                owners=[radiation_owner(optics=0.1, bands=1)])
    return trace_cpu._execute_turbid_radiation_field_embree(scene, domain_id, request)["state_token"]


def physiology(trace_cpu, scene, domain_id, sunlit=300.0, shaded=300.0):
    owner = dict(FARQUHAR_OWNER, temperature_sunlit=sunlit, temperature_shaded=shaded)
    request = static_physiology_request(radiation(trace_cpu, scene, domain_id), owners=[owner])
    return trace_cpu._execute_turbid_static_physiology_embree(scene, domain_id, request)["state_token"]


def thermal(trace_cpu, scene, token, wavelengths=(10000.0,), emissivity=(0.97,), budget=BUDGET):
    return trace_cpu._build_turbid_thermal_source_embree(scene, token, np.float32(wavelengths),
                                                         np.float32(emissivity), budget)


def sif(trace_cpu, scene, token, forward=((1.0,),), backward=((1.0,),), override=1.0, excitation=(650.0,)):
    return trace_cpu._build_turbid_sif_source_embree(scene, token, np.float32([740.0]), np.float32(excitation),
                                                     np.float32(forward), np.float32(backward), override, BUDGET)


def thermal_mode(scene, wavelengths=(10000.0,)):
    """The canopy seen at `wavelengths` in thermal mode (the Turbid chain runs before: its radiation stage
    transports the optical bands)."""
    scene.set_thermal_mode(True, list(wavelengths))
    scene.build()


@pytest.fixture
def chain(trace_cpu):
    scene, domain_id = canopy(trace_cpu)
    return scene, domain_id, physiology(trace_cpu, scene, domain_id)


def test_a_thermal_source_on_a_static_physiology_state(trace_cpu, chain):
    scene, domain_id, token = chain
    plain = trace_cpu._build_turbid_field_embree(scene, token, {k: "temperature" for k in ("source", "direct",
                                                                                          "diffuse")}, BUDGET)
    r = thermal(trace_cpu, scene, token)
    assert list(r)[-3:] == ["state_token", "wavelengths", "emissivity"] and r["state_token"] is token
    assert (r["workflow"], r["executor"]) == ("turbid_thermal_source", "embree.cpp.turbid_thermal_source")
    assert (r["field_id"], r["field_revision"]) == (plain["field_id"], plain["field_revision"] + 1)
    assert r["wavelengths"].dtype == np.float32 and r["emissivity"].tolist() == [np.float32(0.97)]
    d = trace_cpu._debug_turbid_field_embree(scene, r)
    assert (d["spectral_band_count"], d["spectral_source_resident"]) == (1, True)
    front, back = d["spectral_source_front"], d["spectral_source_back"]
    assert front.size == 32 * d["cell_count"]
    np.testing.assert_array_equal(front, back)
    populated = front[front > 0]
    assert populated.size > d["cell_count"] and (front == 0).any()
    np.testing.assert_allclose(populated, 0.0096263, rtol=1e-4)
    np.testing.assert_allclose(populated, 0.97 * planck_nm(10000.0, 300.0), rtol=1e-5)

    again = thermal(trace_cpu, scene, token, wavelengths=(8000.0, 10000.0), emissivity=(0.97,))
    assert (again["field_id"], again["field_revision"]) == (r["field_id"], r["field_revision"] + 1)
    assert trace_cpu._debug_turbid_field_embree(scene, again)["spectral_source_front"].size == 64 * d["cell_count"]


def test_a_thermal_source_mixes_sunlit_and_shaded_leaves(trace_cpu):
    scene, domain_id = canopy(trace_cpu)
    token = physiology(trace_cpu, scene, domain_id, sunlit=310.0, shaded=290.0)
    d = trace_cpu._debug_turbid_field_embree(scene, thermal(trace_cpu, scene, token))
    ids = trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)["sample_id"]
    p = trace_cpu._aggregate_turbid_state_embree(scene, token, ["temperature"], "samples", ids.tolist())
    p_sun = p["samples"]["p_sun"]
    blend = 0.97 * (p_sun * planck_nm(10000.0, 310.0) + (1 - p_sun) * planck_nm(10000.0, 290.0))
    root = d["spectral_source_front"][:32]
    assert root.max() <= blend.max() * (1 + 1e-5) and root[root > 0].min() >= blend.min() * (1 - 1e-5)


@pytest.mark.parametrize("wavelengths, emissivity, message", [
    ([500.0, 600.0, 700.0], [0.9, 0.9], "thermal emissivity must be scalar or match wavelength count"),
    ([500.0, 500.0], [0.9], "thermal wavelengths must be strictly increasing"),
    ([10000.0], [1.01], "thermal emissivity contains a value outside its domain"),
    ([10000.0], [0.0], "thermal emissivity contains a value outside its domain"),
    ([], [0.9], "thermal wavelengths must be a non-empty one-dimensional array"),
    ([[10000.0]], [0.9], "thermal wavelengths must be a non-empty one-dimensional array"),
])
def test_thermal_argument_refusals(trace_cpu, chain, wavelengths, emissivity, message):
    scene, _, token = chain
    with pytest.raises(ValueError, match=message):
        thermal(trace_cpu, scene, token, wavelengths, emissivity)
    assert trace_cpu._debug_turbid_field_residency_embree(scene)["fields"] == []


def test_stage_refusals(trace_cpu):
    scene, domain_id = canopy(trace_cpu)
    radiated = radiation(trace_cpu, scene, domain_id)
    for call, message in [(lambda: thermal(trace_cpu, scene, radiated), THERMAL_STAGE),
                          (lambda: sif(trace_cpu, scene, radiated), SIF_STAGE)]:
        with pytest.raises(ValueError, match=message):
            call()


def test_sif_sources(trace_cpu, chain):
    scene, _, token = chain
    r = sif(trace_cpu, scene, token)
    assert list(r)[-4:] == ["state_token", "emission_wavelengths", "excitation_wavelengths", "static_yield_override"]
    assert (r["workflow"], r["executor"], r["static_yield_override"]) == ("turbid_sif_source",
                                                                         "embree.cpp.turbid_sif_source", 1.0)
    d = trace_cpu._debug_turbid_field_embree(scene, r)
    assert d["spectral_source_front"].size == d["spectral_source_back"].size == 32 * d["cell_count"]
    zero = trace_cpu._debug_turbid_field_embree(scene, sif(trace_cpu, scene, token, override=0.0))
    assert not zero["spectral_source_front"].any() and not zero["spectral_source_back"].any()
    for kwargs, message in [
        ({"forward": ((1.0, 1.0),)}, r"SIF matrices must have shape \[emission, excitation\]"),
        ({"backward": ((-1.0,),)}, "SIF matrices must be finite and non-negative"),
        ({"override": 1.5}, r"static SIF yield override must be -1 or in \[0, 1\]"),
        ({"excitation": (650.0, 700.0), "forward": ((1.0, 1.0),), "backward": ((1.0, 1.0),)},
         "Turbid SIF source requires matching resident radiation bands"),
    ]:
        with pytest.raises(ValueError, match=message):
            sif(trace_cpu, scene, token, **kwargs)


def test_injected_source_failures_change_nothing(trace_cpu, chain):
    scene, _, token = chain
    before = trace_cpu._debug_turbid_field_residency_embree(scene)
    for stage, call in [("thermal_source_packaging", lambda: thermal(trace_cpu, scene, token)),
                        ("sif_source_packaging", lambda: sif(trace_cpu, scene, token))]:
        trace_cpu._set_turbid_commit_failure_embree(scene, stage)
        with pytest.raises(RuntimeError, match=f"Injected Embree Turbid commit failure: {stage}"):
            call()
        assert trace_cpu._debug_turbid_field_residency_embree(scene) == before


def test_a_backward_image_emits_from_the_resident_thermal_source(trace_cpu, chain):
    scene, domain_id, token = chain
    thermal_mode(scene)
    without = trace_cpu.simulate_cpu(scene, spp=2)["payload"]
    # Without a resident source the leaf material's own 300 K at emissivity 1.
    np.testing.assert_allclose(without, B300, rtol=1e-4)
    thermal(trace_cpu, scene, token)
    image = trace_cpu.simulate_cpu(scene, spp=2)["payload"]
    np.testing.assert_allclose(image, 0.0096263, rtol=1e-4)
    # Republishing the state prunes the field: the leaves' own path again.
    scene.set_thermal_mode(False, [])
    scene.build()
    physiology(trace_cpu, scene, domain_id, sunlit=301.0, shaded=301.0)
    thermal_mode(scene)
    assert trace_cpu._debug_turbid_field_residency_embree(scene)["fields"] == []
    np.testing.assert_array_equal(trace_cpu.simulate_cpu(scene, spp=2)["payload"], without)


def test_a_source_with_fewer_bands_than_the_scene_fails_the_run(trace_cpu, chain):
    scene, _, token = chain
    thermal(trace_cpu, scene, token)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([1.0, 1.0, 0.0, 0.0, 0.0, 0.0], np.float32))
    thermal_mode(scene, (10000.0, 11000.0))
    with pytest.raises(ValueError, match="Turbid collision has no compatible resident spectral source"):
        trace_cpu.simulate_cpu(scene, spp=1)
    # The module keeps working.
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([1.0, 0.0, 0.0], np.float32))
    thermal_mode(scene)
    np.testing.assert_allclose(trace_cpu.simulate_cpu(scene, spp=1)["payload"], 0.0096263, rtol=1e-4)


def test_an_energy_balance_state_carries_a_thermal_source_but_no_sif(trace_cpu):
    scene = box_scene(trace_cpu)
    lo, hi = (1, 1, 0), (9, 9, 2)
    v, t = box(lo, hi)
    request = turbid_box_request(components=[component(lo=lo, hi=hi)], vertices=v, triangles=t)
    (d,) = trace_cpu._build_turbid_domains_embree(
        scene, [{"config": dict(SAMPLING, sample_budget=128), "request": request}])
    domain_id = d["domain_id"]
    source = trace_cpu._execute_turbid_radiation_field_embree(
        scene, domain_id, radiation_request(direct=[0.0, 0.0], owners=[radiation_owner()]))["state_token"]
    token = trace_cpu._execute_turbid_energy_balance_embree(scene, domain_id,
                                                            energy_balance_request(source))["state_token"]
    assert token["stage"] == "energy_balance"
    with pytest.raises(ValueError, match=SIF_STAGE):
        sif(trace_cpu, scene, token)
    r = thermal(trace_cpu, scene, token)
    front = trace_cpu._debug_turbid_field_embree(scene, r)["spectral_source_front"]
    ids = trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)["sample_id"]
    s = trace_cpu._aggregate_turbid_state_embree(scene, token, ["temperature"], "samples", ids.tolist())["samples"]
    p = s["p_sun"].astype(np.float64)
    per_sample = 0.97 * np.array([pi * planck_nm(10000.0, ts) + (1 - pi) * planck_nm(10000.0, th) for pi, ts, th in
                                  zip(p, s["temperature"]["sunlit"], s["temperature"]["shaded"])])
    populated = front[front > 0]
    assert populated.min() >= per_sample.min() * (1 - 1e-5) and populated.max() <= per_sample.max() * (1 + 1e-5)
    np.testing.assert_allclose(populated, 0.97 * planck_nm(10000.0, AIR), rtol=0.05)


# Tokens edited after they were issued: (change, message). A change of None
# removes the key. "{workflow}" and "{executor}" stand for the edited token's.
# The module's words are not keys a token needs: a token without them is read.
MODULE_WORDS = ("backend", "workflow", "executor", "native", "orientation_theta_bins", "orientation_phi_bins")
NOT_ISSUED = "Turbid {kind} token workflow '{workflow}' and executor '{executor}' are not those of a Turbid {kind} " \
             "token this module issues"
STATE_TOKEN_EDITS = [
    ({"backend": "vulkan"}, "Turbid state token backend must be 'embree', the module reading it"),
    ({"workflow": "turbid_field_assembly"}, NOT_ISSUED),
    ({"executor": "embree.cpp.turbid_field"}, NOT_ISSUED),
    ({"executor": "embree.cpp.turbid_field", "workflow": None},
     "Turbid state token executor 'embree.cpp.turbid_field' is not that of a Turbid state token this module issues"),
    ({"native": False}, "Turbid state token native must be True"),
]
FIELD_TOKEN_EDITS = [
    ({"orientation_theta_bins": 5}, "Turbid field token orientation_theta_bins must be 4"),
    ({"orientation_phi_bins": 8.0}, "Turbid field token orientation_phi_bins must be 8"),
    ({"backend": "optix"}, "Turbid field token backend must be 'embree', the module reading it"),
    ({"workflow": "turbid_state_residency"}, NOT_ISSUED),
    ({"native": 1}, "Turbid field token native must be True"),
    ({"scientific_fingerprint": 0}, "static-physiology state token scientific fingerprint is zero"),
]


def edited(token, change):
    t = dict(token)
    for key, value in change.items():
        if value is None:
            del t[key]
        else:
            t[key] = value
    return t


def token_readers(trace_cpu, scene, domain_id):
    """Each function that reads a token back: (kind of token, stage of the issued one, call)."""
    channels = {k: "temperature" for k in ("source", "direct", "diffuse")}
    return {
        "aggregate": ("state", "static_physiology",
                      lambda t: trace_cpu._aggregate_turbid_state_embree(scene, t, ["temperature"], "components", None)),
        "validate": ("state", "static_physiology", lambda t: trace_cpu._validate_turbid_state_token_embree(scene, t)),
        "field build": ("state", "static_physiology",
                        lambda t: trace_cpu._build_turbid_field_embree(scene, t, channels, BUDGET)),
        "thermal source": ("state", "static_physiology", lambda t: thermal(trace_cpu, scene, t)),
        "sif source": ("state", "static_physiology", lambda t: sif(trace_cpu, scene, t)),
        "static physiology": ("state", "radiation", lambda t: trace_cpu._execute_turbid_static_physiology_embree(
            scene, domain_id, static_physiology_request(t))),
        "energy balance": ("state", "static_physiology", lambda t: trace_cpu._execute_turbid_energy_balance_embree(
            scene, domain_id, energy_balance_request(t))),
        "lookup": ("field", "static_physiology", lambda t: trace_cpu._lookup_turbid_field_embree(
            scene, t, np.float32([[5, 5, 1]]), np.float32([[0, 0, 1]]), "source")),
        "debug": ("field", "static_physiology", lambda t: trace_cpu._debug_turbid_field_embree(scene, t)),
    }


TOKEN_READERS = ["aggregate", "validate", "field build", "thermal source", "sif source", "static physiology",
                 "energy balance", "lookup", "debug"]


@pytest.mark.parametrize("reader", TOKEN_READERS)
def test_every_token_reader_refuses_a_token_this_module_did_not_issue(trace_cpu, reader):
    scene, domain_id = canopy(trace_cpu)
    kind, stage, call = token_readers(trace_cpu, scene, domain_id)[reader]

    def issue():
        token = radiation(trace_cpu, scene, domain_id)
        if stage == "static_physiology":
            request = static_physiology_request(token)
            token = trace_cpu._execute_turbid_static_physiology_embree(scene, domain_id, request)["state_token"]
        if kind == "field":
            token = token_readers(trace_cpu, scene, domain_id)["field build"][2](token)
        return token

    issued = issue()
    before = trace_cpu._debug_turbid_state_residency_embree(scene)
    cases = list(STATE_TOKEN_EDITS if kind == "state" else FIELD_TOKEN_EDITS)
    # The fingerprint: one the state was not published with is stale; a
    # missing one reads as 0, which a static-physiology token may not carry.
    cases.append(({"scientific_fingerprint": issued["scientific_fingerprint"] ^ 1}, STALE_STATE))
    if kind == "state" and stage == "static_physiology":
        cases.append(({"scientific_fingerprint": None}, "static-physiology state token scientific fingerprint is zero"))
    for change, message in cases:
        token = edited(issued, change)
        expected = message.format(kind=kind, workflow=token.get("workflow"), executor=token.get("executor"))
        with pytest.raises(ValueError) as info:
            call(token)
        assert str(info.value) == expected, change
    assert trace_cpu._debug_turbid_state_residency_embree(scene) == before
    # The token as issued is read, and so is one without the module's words
    # (issued anew: a stage that publishes supersedes the state it read).
    call(issued)
    fresh = issue()
    call(edited(fresh, {key: None for key in MODULE_WORDS if key in fresh}))
