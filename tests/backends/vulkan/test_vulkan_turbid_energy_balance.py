"""_execute_turbid_energy_balance_vulkan: the leaf temperatures of a
resident radiation state against the resident longwave leaf transport,
against the isothermal closed form and the CPU stage on the same scene,
domain and radiation, with its state residency, commit checkpoints and
refusals, each of which changes nothing."""

import hashlib

import numpy as np
import pytest
from backend_modules import vulkan_program_digest, vulkan_program_path
from scenes import SIGMA, box, turbid_box_request
from stats import compare_estimates
from turbid_chain import STATE_COUNTERS as COUNTERS
from turbid_chain import residency as state_residency, samples as state_samples, state_counters
from turbid_chain import (AIR, FARQUHAR_OWNER, SAMPLING, STALE_STATE, box_scene, component, energy_balance_owner,
                          energy_balance_request, radiation_owner, radiation_request, static_physiology_request,
                          two_owner_request, vulkan_box_scene)

RESULT_KEYS = ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
GROUP_FIELDS = ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat", "emitted_longwave"]
CARRIED = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "apar_total"]
PREFIX = "Injected Vulkan Turbid commit failure: "
NOT_RESIDENT = "Vulkan Turbid energy balance requires resident source device buffers. No fallback was performed."
NOT_BUILT = "Vulkan Turbid energy balance requires a built optical scene. No fallback was performed."
NON_FINITE = "Vulkan Turbid energy balance produced non-finite"
SUN = 300.0


class Chain:
    """One domain built from the same request and sampling on both modules,
    in the vegetation box of the Turbid chain; each run starts from a
    radiation state of the module it runs on."""

    def __init__(self, vk, cpu, context, owners=1, samples=64, record=False):
        if owners == 1:
            v, t = box((1, 1, 0), (9, 9, 2))
            request = turbid_box_request(components=[component()], vertices=v, triangles=t)
        else:
            request = two_owner_request()
        self.owners = owners
        config = dict(SAMPLING, sample_budget=samples)
        self.vk, self.cpu = vk, cpu
        self.scene = vulkan_box_scene(vk, context, record=record)
        self.domain_id = vk._build_turbid_domain_vulkan(context, self.scene, vulkan_program_path("turbid_sampling.spv"),
                                                        request, config)["domain_id"]
        self.cpu_scene = box_scene(cpu)
        self.cpu_domain = cpu._build_turbid_domain_embree(self.cpu_scene, request, config)["domain_id"]

    def radiation(self, seed=3, sun=SUN, cpu=False):
        request = radiation_request(direct=[sun, 0.0], owners=[radiation_owner(k) for k in range(self.owners)],
                                    seed=seed)
        if cpu:
            return self.cpu._execute_turbid_radiation_field_embree(self.cpu_scene, self.cpu_domain,
                                                                   request)["state_token"]
        return self.vk._execute_turbid_radiation_field_vulkan(self.scene, self.domain_id, request)["state_token"]

    def physiology(self, cpu=False):
        """A static-physiology state of Farquhar owners (sunlit leaves at 300 K, shaded at 296 K) on a
        radiation state."""
        request = static_physiology_request(self.radiation(cpu=cpu), [FARQUHAR_OWNER] * self.owners)
        if cpu:
            return self.cpu._execute_turbid_static_physiology_embree(self.cpu_scene, self.cpu_domain,
                                                                     request)["state_token"]
        return self.vk._execute_turbid_static_physiology_vulkan(self.scene, self.domain_id, request)["state_token"]

    def run(self, request):
        return self.vk._execute_turbid_energy_balance_vulkan(self.scene, self.domain_id, request)

    def run_cpu(self, request):
        return self.cpu._execute_turbid_energy_balance_embree(self.cpu_scene, self.cpu_domain, request)

    def samples(self, token, fields, cpu=False):
        return state_samples(self.cpu, self.cpu_scene, token, fields) if cpu else state_samples(
            self.vk, self.scene, token, fields)

    def residency(self):
        return state_residency(self.vk, self.scene)

    def counters(self):
        return state_counters(self.vk, self.scene)


@pytest.fixture(scope="module")
def one(trace_vk, trace_cpu, context):
    return Chain(trace_vk, trace_cpu, context)


@pytest.fixture(scope="module")
def two(trace_vk, trace_cpu, context):
    return Chain(trace_vk, trace_cpu, context, owners=2, samples=48)


@pytest.mark.parametrize("sidedness", [2.0, 1.0])
def test_isothermal_surroundings_hold_black_leaves_at_air_temperature(one, sidedness):
    # No sun, a black-body sky at the air's temperature, no latent or ground
    # heat: every leaf sees the air's radiance whatever it looks at.
    owner = energy_balance_owner(emissivity=1.0, sidedness=sidedness)
    r = one.run(energy_balance_request(one.radiation(sun=0.0), [owner]))
    [group] = r["groups"]
    assert abs(group["fields"]["temperature"]["mean"] - AIR) <= 0.01
    assert group["converged"] == group["support"] == 64


def test_result_token_residency_and_per_sample_fluxes(trace_vk, context, trace_cpu):
    chain = Chain(trace_vk, trace_cpu, context, record=True)
    source = chain.radiation()
    before_samples = chain.samples(source, CARRIED)
    before = chain.counters()
    r = chain.run(energy_balance_request(source))
    assert list(r)[:7] == RESULT_KEYS
    assert (r["backend"], r["workflow"], r["executor"], r["native"], r["diagnostics"]) == (
        "vulkan", "turbid_energy_balance", "vulkan.slang.turbid_energy_balance", True, "components")
    # The identity of the two programs, recomputed from the shipped files.
    digests = vulkan_program_digest("turbid_leaf_rrt.spv") + vulkan_program_digest(
        "turbid_energy_balance_assemble.spv")
    assert r["field_program_source_sha256"] == hashlib.sha256(digests.encode()).hexdigest()
    token = r["state_token"]
    assert (token["stage"], token["workflow"], token["executor"], token["domain_id"]) == (
        "energy_balance", "turbid_energy_balance", "vulkan.slang.turbid_energy_balance", chain.domain_id)
    assert token["scientific_fingerprint"] == source["scientific_fingerprint"]
    [group] = r["groups"]
    assert list(group["fields"]) == GROUP_FIELDS
    assert (group["instance_id"], group["model_id"], group["support"]) == (2, 5, 64)
    # Two Buffers made and adopted in one commit; the source state leaves.
    delta = [b - a for a, b in zip(before, chain.counters())]
    assert delta[0] == 2 and delta[4] == 1 and delta[5] == 1
    [entry] = chain.residency()["states"]
    assert entry["state_id"] == token["state_id"]

    s = chain.samples(token, GROUP_FIELDS + CARRIED + ["an", "absorbed_lw_bottom"])
    for side in ("sunlit", "shaded"):
        t = s["temperature"][side].astype(np.float64)
        assert np.all((t > 250.0) & (t < 350.0))
        np.testing.assert_allclose(s["emitted_longwave"][side], 2 * 0.98 * SIGMA * t**4, rtol=1e-5)
        np.testing.assert_allclose(s["sensible_heat"][side], (t - AIR) * 10.0, atol=1e-3)
        assert np.all(s["an"][side] == 0.0) and np.all(s["absorbed_lw_bottom"][side] == 0.0)
        for field in CARRIED:
            np.testing.assert_array_equal(s[field][side], before_samples[field][side])
    np.testing.assert_array_equal(s["p_sun"], before_samples["p_sun"])
    assert np.mean(s["temperature"]["sunlit"]) > np.mean(s["temperature"]["shaded"])

    # The result replaced the source under its id; the result is no source.
    with pytest.raises(ValueError, match=f"^{STALE_STATE}$"):
        chain.run(energy_balance_request(source))
    with pytest.raises(ValueError, match="^TurbidEnergyBalance requires a radiation- or static-physiology-stage "
                                         "token$"):
        chain.run(energy_balance_request(token))


def group_values(groups):
    return np.array([[g["fields"][f][m] for f in GROUP_FIELDS for m in ("mean", "sunlit_mean", "shaded_mean")]
                     for g in groups], np.float64)


def closure(chain, result, owners, cpu=False):
    """Per group: absorbed shortwave + absorbed longwave - emitted - sensible
    - latent - ground heat, and the absorbed total, from the state's samples
    weighted as the groups are (leaf area, then p_sun between the leaves)."""
    token = result["state_token"]
    s = chain.samples(token, GROUP_FIELDS + ["absorbed_sw_direct"], cpu=cpu)
    m = chain.cpu if cpu else chain.vk
    suffix = "embree" if cpu else "vulkan"
    pool = getattr(m, "_debug_turbid_domain_samples_" + suffix)(chain.cpu_scene if cpu else chain.scene,
                                                                token["domain_id"])
    w, p = pool["weight"].astype(np.float64), s["p_sun"].astype(np.float64)
    ends = np.cumsum([0] + [g["support"] for g in result["groups"]])
    out = []
    for k, o in enumerate(owners):
        at = slice(ends[k], ends[k + 1])
        residual, absorbed = 0.0, 0.0
        for side, share in (("sunlit", p), ("shaded", 1 - p)):
            v = {f: s[f][side].astype(np.float64)[at] for f in GROUP_FIELDS + ["absorbed_sw_direct"]}
            gain = v["absorbed_sw_direct"] + v["absorbed_lw_top"]
            rn = gain - v["emitted_longwave"]
            r = rn - v["sensible_heat"] - v["latent_heat"] - (o["ground_heat_fraction"] * rn + o["ground_heat"])
            weights = w[at] * share[at]
            residual += np.sum(weights * r)
            absorbed += np.sum(weights * gain)
        out.append((residual / np.sum(w[at]), absorbed / np.sum(w[at])))
    return out


def test_two_owners_in_the_sun_agree_with_the_cpu_and_close_their_balance(two):
    owners = [energy_balance_owner(ground_heat=5.0, ground_heat_fraction=0.1, latent_coefficient=0.01),
              energy_balance_owner(sidedness=1.0, sensible_derivative=20.0)]
    runs = {"vk": [], "cpu": []}
    for seed in range(1, 9):
        request = dict(damping=0.7, max_iterations=40, convergence_tolerance=1e-3)
        vk = two.run(energy_balance_request(two.radiation(seed), owners, **request))
        cpu = two.run_cpu(energy_balance_request(two.radiation(seed, cpu=True), owners, **request))
        runs["vk"].append(group_values(vk["groups"]))
        runs["cpu"].append(group_values(cpu["groups"]))
        for result, on_cpu in ((vk, False), (cpu, True)):
            assert [g["converged"] for g in result["groups"]] == [48, 48]
            for residual, absorbed in closure(two, result, owners, cpu=on_cpu):
                assert abs(residual) <= 1e-3 * absorbed
    a, b = np.array(runs["vk"]), np.array(runs["cpu"])
    mean_a, mean_b = a.mean(axis=0), b.mean(axis=0)
    se_a, se_b = a.std(axis=0, ddof=1) / np.sqrt(8), b.std(axis=0, ddof=1) / np.sqrt(8)
    # Temperatures: the first three columns.
    assert np.all(np.abs(mean_a[:, :3] - mean_b[:, :3]) <= 0.05)
    floor = 1e-5 * np.abs(mean_b)
    se_a, se_b = np.maximum(se_a, floor), np.maximum(se_b, floor)
    verdict = compare_estimates(mean_a, se_a, mean_b, se_b)
    assert verdict, verdict
    assert np.all(np.abs(mean_a - mean_b) <= 3 * np.hypot(se_a, se_b))


@pytest.mark.parametrize("physiology", [False, True], ids=["radiation", "static_physiology"])
def test_an_inactive_owner_keeps_the_temperatures_of_its_source(two, physiology):
    # A radiation state holds no temperatures: the air's stands in for them,
    # also for the leaves that are not solved and for what they radiate. A
    # static-physiology state holds its own, one per leaf.
    owners = [energy_balance_owner(), energy_balance_owner(active=0)]
    source = two.physiology() if physiology else two.radiation()
    r = two.run(energy_balance_request(source, owners))
    cpu_source = two.physiology(cpu=True) if physiology else two.radiation(cpu=True)
    cpu = two.run_cpu(energy_balance_request(cpu_source, owners))
    s = two.samples(r["state_token"], GROUP_FIELDS)
    idle = slice(48, 96)
    for side, kept in (("sunlit", 300.0), ("shaded", 296.0)):
        assert np.all(s["temperature"][side][idle] == np.float32(kept if physiology else AIR))
        for field in ("sensible_heat", "latent_heat", "emitted_longwave"):
            assert np.all(s[field][side][idle] == 0.0)
        assert np.all(s["absorbed_lw_top"][side][idle] > 0.0)
    assert r["groups"][1]["converged"] == 48
    for g, c in zip(r["groups"], cpu["groups"]):
        assert g["fields"]["temperature"]["mean"] == pytest.approx(c["fields"]["temperature"]["mean"], abs=0.05)


def test_one_iteration_still_takes_the_final_step_and_commits(one):
    # The step of iteration 1 moves the leaves off the air's temperature; the
    # final step must then write the planes at the moved temperatures.
    source = one.radiation()
    r = one.run(energy_balance_request(source, max_iterations=1, convergence_tolerance=1e-30))
    s = one.samples(r["state_token"], ["temperature", "emitted_longwave"])
    t = s["temperature"]["sunlit"].astype(np.float64)
    assert np.all(t != np.float32(AIR)) and np.mean(t) > AIR + 1.0
    np.testing.assert_allclose(s["emitted_longwave"]["sunlit"], 2 * 0.98 * SIGMA * t**4, rtol=1e-5)
    assert one.residency()["states"][0]["state_id"] == r["state_token"]["state_id"]
    # Converging at once: a loose tolerance stops after the first test.
    loose = one.run(energy_balance_request(one.radiation(), convergence_tolerance=1e3))
    assert loose["groups"][0]["fields"]["temperature"]["mean"] == pytest.approx(
        r["groups"][0]["fields"]["temperature"]["mean"], abs=1e-3)


def test_a_failed_commit_keeps_the_previous_state(one):
    source = one.radiation()
    resident = one.residency()
    for stage in ("state_removal", "state_packaging"):
        one.vk._set_turbid_commit_failure_vulkan(one.scene, stage)
        with pytest.raises(RuntimeError, match=PREFIX + stage):
            one.run(energy_balance_request(source))
        now = one.residency()
        assert now["states"] == resident["states"]
        assert [now[c] for c in COUNTERS if c != "free_count"] == [resident[c] for c in COUNTERS if c != "free_count"]
    r = one.run(energy_balance_request(source))
    assert one.residency()["states"][0]["state_id"] == r["state_token"]["state_id"]


def test_a_non_finite_result_of_the_device_commits_nothing(one):
    # A latent-heat coefficient at the top of the float range overflows the
    # balance: the run ends with an error instead of publishing it.
    source = one.radiation()
    before = one.residency()
    with pytest.raises(RuntimeError, match=NON_FINITE):
        one.run(energy_balance_request(source, owners=[energy_balance_owner(latent_coefficient=3e38)],
                                       max_iterations=3))
    assert one.residency() == before
    r = one.run(energy_balance_request(source))
    assert np.isfinite(r["groups"][0]["fields"]["absorbed_lw_top"]["mean"])


def set_owner(index, **change):
    return lambda r: r["owners"][index].update(change)


def set_key(key, value):
    return lambda r: r.update({key: value})


# Request errors: the CPU function's types and messages.
REQUEST_ERRORS = [
    (set_key("contract_revision", 3), ValueError, "unsupported Turbid energy-balance contract revision"),
    (set_key("workflow_revision", 0), ValueError, "workflow revision must be non-zero"),
    (set_key("damping", 0.0), ValueError, "invalid TurbidEnergyBalance convergence scalars"),
    (set_key("max_iterations", 0), ValueError, "TurbidEnergyBalance ray/depth/iteration budgets must be positive"),
    (set_key("air_temperature", float("nan")), ValueError, "TurbidEnergyBalance microclimate must be finite"),
    (set_key("pressure", 0.0), ValueError, "TurbidEnergyBalance microclimate is outside its domain"),
    (set_owner(0, sidedness=2.5), ValueError, "invalid TurbidEnergyBalance owner parameters"),
    (lambda r: r["owners"].pop(), ValueError, "TurbidEnergyBalance owners must match domain components"),
    (set_key("owners", 5), TypeError, "is not an instance of 'sequence'"),
    (lambda r: r.pop("wind"), KeyError, "wind"),
]


@pytest.mark.parametrize("edit, error, message", REQUEST_ERRORS)
def test_request_errors_are_the_cpus_and_change_nothing(two, edit, error, message):
    owners = [energy_balance_owner(), energy_balance_owner()]
    for run, source in ((two.run, two.radiation()), (two.run_cpu, two.radiation(cpu=True))):
        request = energy_balance_request(source, owners)
        edit(request)
        before = two.residency()
        with pytest.raises(error, match=message):
            run(request)
        assert two.residency() == before


@pytest.mark.parametrize("owners, error, message", [
    # One medium cannot absorb as 0.1 and emit as 0.8 at once.
    ([energy_balance_owner(emissivity=0.9), energy_balance_owner(emissivity=0.8)], ValueError,
     "^shared Turbid transport medium has conflicting optics$"),
    ([energy_balance_owner(), energy_balance_owner(transport_instance_id=5)], ValueError,
     "Vulkan Turbid radiation owner instance is not resident"),
])
def test_owners_the_transport_cannot_carry_are_refused(two, owners, error, message):
    source = two.radiation()
    before = two.residency()
    with pytest.raises(error, match=message):
        two.run(energy_balance_request(source, owners))
    assert two.residency() == before
    two.run(energy_balance_request(source, [energy_balance_owner()] * 2))


def test_a_source_that_was_never_resident_is_refused(one):
    source = dict(one.radiation(), state_id=2**40)
    before = one.residency()
    with pytest.raises(RuntimeError, match=f"^{NOT_RESIDENT}$"):
        one.run(energy_balance_request(source))
    assert one.residency() == before


def test_a_scene_changed_after_its_build_is_refused(trace_vk, trace_cpu, context):
    chain = Chain(trace_vk, trace_cpu, context, samples=16)
    source = chain.radiation()
    v, t = box((20, 20, 0), (21, 21, 1))
    chain.scene.add_mesh(v, np.zeros((0, 3), np.float32), t)
    before = chain.residency()
    with pytest.raises(RuntimeError, match=f"^{NOT_BUILT}$"):
        chain.run(energy_balance_request(source))
    assert chain.residency() == before


def test_arguments_are_positional(trace_vk, one):
    with pytest.raises(TypeError):
        trace_vk._execute_turbid_energy_balance_vulkan(one.scene, -1, {})
    with pytest.raises(TypeError):
        trace_vk._execute_turbid_energy_balance_vulkan(scene=one.scene, domain_id=one.domain_id, request={})
