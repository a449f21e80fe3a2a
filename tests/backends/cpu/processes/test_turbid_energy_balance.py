"""_execute_turbid_energy_balance_embree: the last stage of the Turbid chain,
sunlit and shaded leaf temperatures against thermal leaf transport in a
vegetation box, per sample and per owner, with its refusals."""

import numpy as np
import pytest

from scenes import NO_NORMALS, SIGMA, box
from turbid_chain import (AIR, FARQUHAR_OWNER, STALE_STATE, box_scene, build_domain, component,
                          energy_balance_owner, energy_balance_request, radiation_owner, radiation_request, residency,
                          samples, static_physiology_request)

RESULT_KEYS = ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
GROUP_FIELDS = ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat", "emitted_longwave"]
CARRIED = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "apar_total"]
ZERO = ["absorbed_lw_bottom", "an", "gs", "ci", "phi_f"]
AT_AIR = dict(FARQUHAR_OWNER, temperature_sunlit=AIR, temperature_shaded=AIR)


def run(trace_cpu, scene, domain_id, request):
    return trace_cpu._execute_turbid_energy_balance_embree(scene, domain_id, request)


def chain_to(trace_cpu, scene, domain_id, sun=0.0, owners=1, physiology=True):
    """The radiation stage (sun W m-2 in band 0) and, if asked, static physiology at air temperature."""
    token = trace_cpu._execute_turbid_radiation_field_embree(scene, domain_id, radiation_request(
        direct=[sun, 0.0], owners=[radiation_owner(k) for k in range(owners)]))["state_token"]
    if not physiology:
        return token
    return trace_cpu._execute_turbid_static_physiology_embree(
        scene, domain_id, static_physiology_request(token, [AT_AIR] * owners))["state_token"]


@pytest.fixture
def box_domain(trace_cpu):
    scene = box_scene(trace_cpu)
    return scene, build_domain(trace_cpu, scene, samples=128)


@pytest.mark.parametrize("sidedness", [2.0, 1.0])
def test_isothermal_surroundings_hold_the_leaves_at_air_temperature(trace_cpu, box_domain, sidedness):
    scene, domain_id = box_domain
    source = chain_to(trace_cpu, scene, domain_id)
    r = run(trace_cpu, scene, domain_id, energy_balance_request(source, [energy_balance_owner(sidedness=sidedness)]))
    [group] = r["groups"]
    assert abs(group["fields"]["temperature"]["mean"] - AIR) < 1.0


def test_result_token_and_per_sample_fluxes(trace_cpu, box_domain):
    scene, domain_id = box_domain
    source = chain_to(trace_cpu, scene, domain_id)
    before = samples(trace_cpu, scene, source, CARRIED)
    r = run(trace_cpu, scene, domain_id, energy_balance_request(source))
    assert list(r) == RESULT_KEYS
    assert list(r["groups"][0]["fields"]) == GROUP_FIELDS
    token = r["state_token"]
    assert (token["stage"], token["workflow"], token["executor"]) == (
        "energy_balance", "turbid_energy_balance", "embree.cpp.turbid_energy_balance")
    assert token["scientific_fingerprint"] == source["scientific_fingerprint"]

    s = samples(trace_cpu, scene, token, GROUP_FIELDS + CARRIED + ZERO)
    for side in ("sunlit", "shaded"):
        t = s["temperature"][side].astype(np.float64)
        np.testing.assert_allclose(s["emitted_longwave"][side], 2 * 0.98 * SIGMA * t**4, rtol=1e-5)
        np.testing.assert_allclose(s["sensible_heat"][side], (t - AIR) * 10.0, atol=1e-3)
        for field in ZERO:
            assert np.all(s[field][side] == 0.0), field
        for field in CARRIED:
            np.testing.assert_array_equal(s[field][side], before[field][side])
    np.testing.assert_array_equal(s["p_sun"], before["p_sun"])

    with pytest.raises(ValueError, match=f"^{STALE_STATE}$"):
        run(trace_cpu, scene, domain_id, energy_balance_request(source))
    with pytest.raises(ValueError, match="^TurbidEnergyBalance requires a radiation- or static-physiology-stage "
                                         "token$"):
        run(trace_cpu, scene, domain_id, energy_balance_request(token))


def test_converged_leaves_close_their_energy_balance_in_the_sun(trace_cpu, box_domain):
    scene, domain_id = box_domain
    source = chain_to(trace_cpu, scene, domain_id, sun=300.0)
    owner = energy_balance_owner(ground_heat=5.0, ground_heat_fraction=0.1, latent_coefficient=0.01)
    r = run(trace_cpu, scene, domain_id, energy_balance_request(source, [owner], damping=0.7, max_iterations=40))
    s = samples(trace_cpu, scene, r["state_token"], GROUP_FIELDS + ["absorbed_sw_direct"])
    converged = 0
    for side in ("sunlit", "shaded"):
        rn = s["absorbed_sw_direct"][side] + s["absorbed_lw_top"][side] - s["emitted_longwave"][side]
        residual = rn - s["sensible_heat"][side] - s["latent_heat"][side] - (0.1 * rn + 5.0)
        # Converged samples only; the flag is not downloaded, so every sample
        # must have converged for the group to say so.
        converged += np.count_nonzero(np.abs(residual) < 0.5)
    assert r["groups"][0]["converged"] == 128
    assert converged == 2 * 128
    assert r["groups"][0]["fields"]["temperature"]["sunlit_mean"] > r["groups"][0]["fields"]["temperature"][
        "shaded_mean"] > AIR - 1


@pytest.mark.parametrize("physiology", [True, False])
def test_an_inactive_owner_keeps_its_source_temperature(trace_cpu, physiology):
    scene = box_scene(trace_cpu)
    domain_id = build_domain(trace_cpu, scene, [component(0), component(1)], samples=32)
    source = chain_to(trace_cpu, scene, domain_id, owners=2, physiology=physiology)
    owners = [energy_balance_owner(), energy_balance_owner(active=0)]
    r = run(trace_cpu, scene, domain_id, energy_balance_request(source, owners))
    s = samples(trace_cpu, scene, r["state_token"], GROUP_FIELDS)
    idle = slice(32, 64)
    for side in ("sunlit", "shaded"):
        # A radiation source holds no temperatures: the air's stands in for them.
        assert np.all(s["temperature"][side][idle] == AIR)
        for field in ("sensible_heat", "latent_heat", "emitted_longwave"):
            assert np.all(s[field][side][idle] == 0.0)
        assert np.all(s["absorbed_lw_top"][side][idle] > 0.0)
    assert r["groups"][1]["converged"] == 32


@pytest.mark.parametrize("medium, instance", [(-1, 0), (1, 0), (0, -1), (0, 7)])
def test_owner_ids_outside_the_scene_reach_no_table(trace_cpu, box_domain, medium, instance):
    scene, domain_id = box_domain
    source = chain_to(trace_cpu, scene, domain_id)
    owner = energy_balance_owner(transport_medium_id=medium, transport_instance_id=instance)
    r = run(trace_cpu, scene, domain_id, energy_balance_request(source, [owner]))
    # Without its instance the owner's leaves emit nothing: they may cool,
    # but every sample is still solved.
    t = r["groups"][0]["fields"]["temperature"]
    assert np.isfinite(t["mean"]) and 200.0 < t["mean"] < AIR + 5.0
    assert r["groups"][0]["converged"] == 128


def test_a_source_of_another_domain_is_stale(trace_cpu):
    scene = box_scene(trace_cpu)
    first = build_domain(trace_cpu, scene, samples=32, lo=(1, 1, 0), hi=(4, 4, 2), key=1)
    second = build_domain(trace_cpu, scene, samples=32, lo=(5, 5, 0), hi=(8, 8, 2), key=2)
    source = chain_to(trace_cpu, scene, first)
    before = residency(trace_cpu, scene)
    with pytest.raises(ValueError, match=f"^{STALE_STATE}$"):
        run(trace_cpu, scene, second, energy_balance_request(source))
    assert residency(trace_cpu, scene) == before


def test_an_unbuilt_scene_changes_nothing(trace_cpu, box_domain):
    scene, domain_id = box_domain
    source = chain_to(trace_cpu, scene, domain_id)
    v, t = box((20, 20, 0), (21, 21, 1))
    scene.add_mesh(v, NO_NORMALS, t)
    before = residency(trace_cpu, scene)
    with pytest.raises(RuntimeError, match="^Embree Turbid energy balance requires a built optical scene. No "
                                           "fallback was performed.$"):
        run(trace_cpu, scene, domain_id, energy_balance_request(source))
    assert residency(trace_cpu, scene) == before
    trace_cpu._validate_turbid_state_token_embree(scene, source)
