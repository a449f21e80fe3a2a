"""_execute_turbid_static_physiology_vulkan: the leaves of a resident
radiation state solved on the device, against the CPU stage on the same
scene, domain, radiation and request; its state residency and commit
checkpoint, and its refusals, each of which changes nothing."""

import numpy as np
import pytest
from backend_modules import vulkan_program_path
from scenes import vegetation_box
from turbid_chain import STATE_COUNTERS as COUNTERS
from turbid_chain import residency as state_residency, samples as state_samples, state_counters
from turbid_chain import (STATIC_PHYSIOLOGY_CARRIED, STATIC_PHYSIOLOGY_SOLVED, FARQUHAR_OWNER, SCOPE_OWNER,
                          SAMPLING, STALE_STATE, assert_static_physiology_agrees,
                          assert_static_physiology_samples_agree, box_scene, radiation_owner, radiation_request,
                          static_physiology_request, two_owner_request)

CARRIED, SOLVED = STATIC_PHYSIOLOGY_CARRIED, STATIC_PHYSIOLOGY_SOLVED
SIDES = ("sunlit", "shaded")
PREFIX = "Injected Vulkan Turbid commit failure: "
IDLE = dict(SCOPE_OWNER, active=0, temperature_sunlit=310.0, temperature_shaded=305.0)


def black_radiation(direct=(600.0, 300.0)):
    """Black leaves under a zenith sun and no sky: every sample's radiation is
    the sun's transmittance, the same on both modules."""
    return radiation_request(direct=list(direct), owners=[radiation_owner(k) for k in range(2)])


class Chain:
    """One two-owner domain sampled alike on a Vulkan and a CPU box scene."""

    def __init__(self, vk, cpu, context, samples=48):
        self.vk, self.cpu = vk, cpu
        request, config = two_owner_request(), dict(SAMPLING, sample_budget=samples)
        self.scene = box_scene(vk, build=False, context=context)
        self.scene.set_thermal_mode(False, [550.0, 650.0])
        self.scene.build()
        self.domain_id = vk._build_turbid_domain_vulkan(context, self.scene, vulkan_program_path("turbid_sampling.spv"),
                                                        request, config)["domain_id"]
        self.cpu_scene = box_scene(cpu)
        self.cpu_domain = cpu._build_turbid_domain_embree(self.cpu_scene, request, config)["domain_id"]

    def radiate(self, request=None):
        return self.vk._execute_turbid_radiation_field_vulkan(self.scene, self.domain_id,
                                                              request or black_radiation())["state_token"]

    def radiate_cpu(self, request=None):
        return self.cpu._execute_turbid_radiation_field_embree(self.cpu_scene, self.cpu_domain,
                                                               request or black_radiation())["state_token"]

    def run(self, request):
        return self.vk._execute_turbid_static_physiology_vulkan(self.scene, self.domain_id, request)

    def run_cpu(self, request):
        return self.cpu._execute_turbid_static_physiology_embree(self.cpu_scene, self.cpu_domain, request)

    def samples(self, token, fields):
        return state_samples(self.vk, self.scene, token, fields)

    def samples_cpu(self, token, fields):
        return state_samples(self.cpu, self.cpu_scene, token, fields)

    def residency(self):
        return state_residency(self.vk, self.scene)

    def counters(self):
        return state_counters(self.vk, self.scene)


@pytest.fixture(scope="module")
def chain(trace_vk, trace_cpu, context):
    return Chain(trace_vk, trace_cpu, context)


@pytest.mark.parametrize("owners", [
    [FARQUHAR_OWNER, dict(FARQUHAR_OWNER, vcmax25=40.0, temperature_sunlit=310.0, fluorescent=0)],
    [SCOPE_OWNER, dict(SCOPE_OWNER, ball_berry_slope=6.0, temperature_shaded=285.0)],
    [FARQUHAR_OWNER, IDLE],
], ids=["farquhar", "scope", "inactive owner"])
def test_the_device_agrees_with_the_cpu_stage(chain, owners):
    radiation, cpu_radiation = chain.radiate(), chain.radiate_cpu()
    source = chain.samples(radiation, CARRIED)
    cpu_source = chain.samples_cpu(cpu_radiation, CARRIED)
    # The same radiation state on both modules, up to float rounding.
    assert np.array_equal(source["sample_id"], cpu_source["sample_id"])
    for side in SIDES:
        np.testing.assert_allclose(source["apar"][side], cpu_source["apar"][side], rtol=1e-5, atol=1e-6)
    assert np.count_nonzero(source["apar"]["sunlit"]) > 0

    before = chain.counters()
    r = chain.run(static_physiology_request(radiation, owners))
    c = chain.run_cpu(static_physiology_request(cpu_radiation, owners))
    assert_static_physiology_agrees(r, c, owners, radiation, "vulkan", "vulkan.slang.turbid_static_physiology")
    assert r["formulation"].dtype == np.uint8
    token = r["state_token"]

    # Two Buffers made and the radiation's two freed (its spectra stay), one
    # device reduction; the shared body counts its aggregate download.
    assert [b - a for a, b in zip(before, chain.counters())] == [2, 0, 2, 1, 1, 1, 0, 1]
    [entry] = chain.residency()["states"]
    assert entry["state_id"] == token["state_id"] and entry["state_revision"] == token["state_revision"]

    # Sample by sample: the radiation carried over, the owner's temperatures,
    # the solved leaves as the CPU solves them (nothing for the idle owner).
    produced = chain.samples(token, CARRIED + SOLVED + ["temperature"])
    cpu_produced = chain.samples_cpu(c["state_token"], CARRIED + SOLVED + ["temperature"])
    assert_static_physiology_samples_agree(produced, source, cpu_produced)


@pytest.mark.parametrize("owner", [FARQUHAR_OWNER, SCOPE_OWNER], ids=["farquhar", "scope"])
def test_dark_leaves_respire_with_stomata_at_their_minimum(chain, owner):
    radiation = chain.radiate(black_radiation(direct=(0.0, 0.0)))
    at_reference = dict(owner, temperature_sunlit=298.15, temperature_shaded=298.15)
    r = chain.run(static_physiology_request(radiation, [at_reference, at_reference]))
    for g in r["groups"]:
        assert g["fields"]["an"]["mean"] == pytest.approx(-owner["rd25"], rel=0.02)
        assert g["fields"]["gs"]["mean"] >= owner["ball_berry_intercept"] * (1 - 1e-6)


def test_a_failed_commit_changes_nothing_and_the_next_call_succeeds(chain):
    radiation = chain.radiate()
    before = chain.residency()
    chain.vk._set_turbid_commit_failure_vulkan(chain.scene, "state_packaging")
    with pytest.raises(RuntimeError, match=PREFIX + "state_packaging"):
        chain.run(static_physiology_request(radiation, [FARQUHAR_OWNER] * 2))
    now = chain.residency()
    assert now["states"] == before["states"]
    assert [now[c] for c in COUNTERS if c != "free_count"] == [before[c] for c in COUNTERS if c != "free_count"]
    chain.vk._validate_turbid_state_token_vulkan(chain.scene, radiation)
    r = chain.run(static_physiology_request(radiation, [FARQUHAR_OWNER, SCOPE_OWNER]))
    assert r["formulation"].tolist() == [1, 0]
    # The radiation token is consumed: its state now has the next revision.
    with pytest.raises(ValueError, match=f"^{STALE_STATE}$"):
        chain.run(static_physiology_request(radiation, [FARQUHAR_OWNER] * 2))


def owner_change(**change):
    """Both owners take the change, fingerprinted after it."""
    return lambda token: static_physiology_request(token, [dict(FARQUHAR_OWNER, **change)] * 2)


@pytest.mark.parametrize("make", [
    owner_change(formulation=True),
    owner_change(formulation=2),
    owner_change(formulation=0, jmax25=0.0001),
    owner_change(relative_humidity=1.5),
    lambda t: static_physiology_request(t, [SCOPE_OWNER] * 2, max_iterations=101),
    lambda t: static_physiology_request(t, [FARQUHAR_OWNER] * 2, environment_fingerprint=0),
    lambda t: static_physiology_request(t, [FARQUHAR_OWNER]),
    lambda t: static_physiology_request(t, [FARQUHAR_OWNER] * 2, tolerance=0.0),
    lambda t: static_physiology_request(t, [FARQUHAR_OWNER] * 2, tolerance=float("inf")),
    owner_change(temperature_sunlit=float("nan")),
    owner_change(pressure=0.0),
    owner_change(oxygen=float("inf")),
    lambda t: static_physiology_request(t, [FARQUHAR_OWNER] * 2, max_iterations=0),
    lambda t: static_physiology_request(t, [FARQUHAR_OWNER] * 2, contract_revision=3),
    lambda t: static_physiology_request(dict(t, stage="static_physiology", scientific_fingerprint=5), owners=5),
    lambda t: static_physiology_request(dict(t, state_revision=t["state_revision"] + 1), [FARQUHAR_OWNER] * 2),
    lambda t: {k: v for k, v in static_physiology_request(t, [FARQUHAR_OWNER] * 2).items() if k != "tolerance"},
], ids=["bool formulation", "formulation 2", "scope with jmax", "humidity", "scope iterations", "no fingerprint",
        "one owner", "tolerance", "infinite tolerance", "NaN sunlit temperature", "zero pressure",
        "infinite oxygen", "no iterations", "contract", "another stage", "stale", "missing key"])
def test_request_errors_are_the_cpus_and_change_nothing(chain, make):
    radiation, cpu_radiation = chain.radiate(), chain.radiate_cpu()
    before = chain.residency()
    errors = []
    for run, token in ((chain.run, radiation), (chain.run_cpu, cpu_radiation)):
        with pytest.raises(Exception) as raised:
            run(make(token))
        errors.append((type(raised.value), str(raised.value)))
    assert errors[0] == errors[1]
    assert chain.residency() == before
    chain.vk._validate_turbid_state_token_vulkan(chain.scene, radiation)


def test_a_scene_without_media_is_refused_before_the_domain(trace_vk, context):
    scene = vegetation_box(trace_vk, 1.0, bands=2, record=False, build=False, context=context)
    scene.set_optical_turbid_media([], [], [], [], [-1])
    scene.build()
    with pytest.raises(RuntimeError, match="^Vulkan Turbid static physiology requires a built optical scene. "
                                           "No fallback was performed.$"):
        trace_vk._execute_turbid_static_physiology_vulkan(scene, 12345, static_physiology_request({}))


def test_arguments_are_positional(trace_vk, chain):
    with pytest.raises(TypeError):
        trace_vk._execute_turbid_static_physiology_vulkan(chain.scene, -1, {})
    with pytest.raises(TypeError):
        trace_vk._execute_turbid_static_physiology_vulkan(scene=chain.scene, domain_id=chain.domain_id, request={})
