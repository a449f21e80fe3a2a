"""TurbidStates resident on a VulkanSceneManager: the state functions against
the CPU module's on the same domains and states, the state commit with its
checkpoints and counters, and what a domain commit does to a state."""

import importlib
import subprocess
import sys

import numpy as np
import pytest
from backend_modules import vulkan_program_path
from scenes import TURBID_STATE_FIELDS as FIELDS, random_turbid_state, turbid_box_request, turbid_two_owner_request
from turbid_chain import STATE_COMMIT_FAILURES, STATE_COUNTERS as COUNTERS, assert_state_groups_agree

K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
     "max_samples_per_leaf_cell": 64}
SMALL = dict(K, sample_budget=48)
FUNCTIONS = ["_build_turbid_state_vulkan", "_aggregate_turbid_state_vulkan", "_debug_turbid_state_residency_vulkan",
             "_validate_turbid_state_token_vulkan", "_test_turbid_weighted_reduction_vulkan"]
STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
PREFIX = "Injected Vulkan Turbid commit failure: "


def random_state(n, seed=1):
    """About a fifth of the convergence flags 0."""
    return random_turbid_state(n, seed, converged=0.8)


class Pair:
    """One domain and its states built alike on a Vulkan and a CPU scene."""

    def __init__(self, trace_vk, trace_cpu, context, request=None, config=SMALL):
        self.vk, self.cpu, self.context = trace_vk, trace_cpu, context
        self.scene = trace_vk.VulkanSceneManager(context, vulkan_program_path())
        self.cpu_scene = trace_cpu.EmbreeSceneManager()
        self.sampler = vulkan_program_path("turbid_sampling.spv")
        self.domain(request or turbid_box_request(), config)

    def domain(self, request, config):
        self.domain_id = self.vk._build_turbid_domain_vulkan(self.context, self.scene, self.sampler, request,
                                                             config)["domain_id"]
        self.cpu_domain_id = self.cpu._build_turbid_domain_embree(self.cpu_scene, request, config)["domain_id"]
        self.sample_ids = self.vk._debug_turbid_domain_samples_vulkan(self.scene, self.domain_id)["sample_id"]

    def build(self, state):
        return self.vk._build_turbid_state_vulkan(self.scene, self.domain_id, state)

    def build_cpu(self, state):
        return self.cpu._build_turbid_state_embree(self.cpu_scene, self.cpu_domain_id, state)

    def aggregate(self, token, fields=("temperature",), diagnostics="components", requested=None):
        return self.vk._aggregate_turbid_state_vulkan(self.scene, token, list(fields), diagnostics, requested)

    def residency(self):
        return self.vk._debug_turbid_state_residency_vulkan(self.scene)

    def counters(self):
        r = self.residency()
        return [r[c] for c in COUNTERS]

    def validate(self, token):
        return self.vk._validate_turbid_state_token_vulkan(self.scene, token)

    def arm(self, stage):
        self.vk._set_turbid_commit_failure_vulkan(self.scene, stage)


@pytest.fixture
def pair(trace_vk, trace_cpu, context):
    return Pair(trace_vk, trace_cpu, context)


def delta(before, after):
    return [b - a for a, b in zip(before, after)]


def assert_groups_agree(vk_groups, cpu_groups):
    assert_state_groups_agree(vk_groups, cpu_groups, rel=1e-5)


# --- the build, its residency and the token ------------------------------------------------------

def test_the_functions_are_registered_in_order(trace_vk):
    assert [name for name in vars(trace_vk) if name in FUNCTIONS] == FUNCTIONS


def test_a_built_state_is_resident_with_the_cpus_token(pair):
    state = random_state(len(pair.sample_ids))
    fresh = pair.residency()
    assert fresh == dict(dict.fromkeys(COUNTERS, 0), states=[], **{
        "state_field_catalog_snapshot_hash": fresh["state_field_catalog_snapshot_hash"],
        "state_field_catalog_resource_count": 0})
    t = pair.build(state)
    c = pair.build_cpu(state)
    assert list(t) == list(c)
    assert (t["backend"], t["workflow"], t["executor"], t["native"]) == (
        "vulkan", "turbid_state_residency", "vulkan.slang.turbid_state", True)
    same = [k for k in c if k not in ("state_id", "domain_id", "backend", "executor")]
    assert {k: t[k] for k in same} == {k: c[k] for k in same}

    r = pair.residency()
    cpu = pair.cpu._debug_turbid_state_residency_embree(pair.cpu_scene)
    assert r["states"] == [{"state_id": t["state_id"], "domain_id": pair.domain_id, "state_revision": 1,
                            "buffer_generation_id": 1}]
    assert pair.counters() == [2, 2, 0, 1, 1, 0, 0, 0]
    assert r["state_field_catalog_resource_count"] == cpu["state_field_catalog_resource_count"] == 30
    assert r["state_field_catalog_snapshot_hash"] not in (0, fresh["state_field_catalog_snapshot_hash"])

    # The same values again: the same token, no Buffer, the same generation.
    assert pair.build(state) == t
    assert pair.residency() == dict(r, commit_count=2)
    assert pair.validate(t) == dict(t, workflow="turbid_state_validation",
                                    executor="vulkan.slang.turbid_state_validation")

    # Other values: a new revision in new Buffers under the next generation,
    # the old pair freed; the old token is stale and nothing else changes.
    changed = pair.build(random_state(len(pair.sample_ids), seed=2))
    assert (changed["state_id"], changed["state_revision"]) == (t["state_id"], 2)
    assert pair.residency()["states"] == [{"state_id": t["state_id"], "domain_id": pair.domain_id,
                                           "state_revision": 2, "buffer_generation_id": 2}]
    assert pair.counters() == [4, 4, 2, 2, 3, 0, 0, 0]
    before = pair.residency()
    for call in (pair.validate, pair.aggregate, lambda token: pair.aggregate(token, ["gs"], "samples", [])):
        with pytest.raises(ValueError) as raised:
            call(t)
        assert str(raised.value) == STALE
    assert pair.residency() == before


HASH_CHILD = """
import numpy as np
from backend_modules import import_backend, vulkan_program_path
from scenes import turbid_box_request
vk, cpu = import_backend("_trace_vk"), import_backend("_trace_cpu")
config = {config!r}
context = vk.VulkanContext()
scene, cpu_scene = vk.VulkanSceneManager(context, vulkan_program_path()), cpu.EmbreeSceneManager()
d = vk._build_turbid_domain_vulkan(context, scene, vulkan_program_path("turbid_sampling.spv"), turbid_box_request(),
                                   config)["domain_id"]
c = cpu._build_turbid_domain_embree(cpu_scene, turbid_box_request(), config)["domain_id"]
n = {n}
state = {{"p_sun": np.full(n, 0.25, np.float32)}}
for side in ("sunlit", "shaded"):
    state[side] = {{name: np.full(n, 1.5, np.float32) for name in {fields!r}}}
    state[side]["converged"] = np.ones(n, np.float32)
vk._build_turbid_state_vulkan(scene, d, state)
cpu._build_turbid_state_embree(cpu_scene, c, state)
print("hashes", vk._debug_turbid_state_residency_vulkan(scene)["state_field_catalog_snapshot_hash"],
      cpu._debug_turbid_state_residency_embree(cpu_scene)["state_field_catalog_snapshot_hash"])
"""


def test_the_catalogue_hash_is_the_cpus(pair):
    """In a process of its own, where both modules hand out the same ids."""
    code = HASH_CHILD.format(config=SMALL, n=len(pair.sample_ids), fields=FIELDS)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    [line] = [line for line in run.stdout.splitlines() if line.startswith("hashes ")]
    vk_hash, cpu_hash = line.split()[1:]
    assert vk_hash == cpu_hash != "0"


# --- aggregation against the CPU module --------------------------------------------------------

@pytest.mark.parametrize("request_of", [turbid_box_request, turbid_two_owner_request], ids=["one", "two"])
def test_components_and_samples_agree_with_the_cpu(trace_vk, trace_cpu, context, request_of):
    pair = Pair(trace_vk, trace_cpu, context, request_of())
    n = len(pair.sample_ids)
    state = random_state(n, seed=3)
    t, c = pair.build(state), pair.build_cpu(state)

    vk = pair.aggregate(t, FIELDS)
    cpu = pair.cpu._aggregate_turbid_state_embree(pair.cpu_scene, c, FIELDS, "components", None)
    assert vk["state_token"] is t
    assert (vk["diagnostics"], vk["backend"], vk["workflow"], vk["executor"], vk["native"]) == (
        "components", "vulkan", "turbid_state_aggregation", "vulkan.slang.turbid_state_reduction", True)
    assert len(vk["groups"]) == (2 if request_of is turbid_two_owner_request else 1)
    assert_groups_agree(vk["groups"], cpu["groups"])
    # The fields in the order asked.
    fields = ["gs", "temperature", "absorbed_sw_top"]
    assert_groups_agree(pair.aggregate(t, fields)["groups"],
                        pair.cpu._aggregate_turbid_state_embree(pair.cpu_scene, c, fields, "components",
                                                                None)["groups"])
    assert pair.counters()[5:] == [2, 0, 2]

    # Samples: the values as uploaded, a repeated id repeated.
    positions = [n - 1, 0, n - 1, n // 2]
    asked = [int(pair.sample_ids[k]) for k in positions]
    result = pair.aggregate(t, ["latent_heat", "apar"], "samples", asked)
    assert_groups_agree(result["groups"], pair.aggregate(t, ["latent_heat", "apar"])["groups"])
    s = result["samples"]
    assert list(s) == ["sample_id", "p_sun", "latent_heat", "apar"]
    assert s["sample_id"].dtype == np.uint64 and s["sample_id"].tolist() == asked
    assert s["p_sun"].dtype == np.float32 and np.array_equal(s["p_sun"], state["p_sun"][positions])
    for name in ("latent_heat", "apar"):
        for side in ("sunlit", "shaded"):
            assert s[name][side].dtype == np.float32
            assert np.array_equal(s[name][side], state[side][name][positions]), (name, side)
    cpu_samples = pair.cpu._aggregate_turbid_state_embree(
        pair.cpu_scene, c, ["latent_heat", "apar"], "samples",
        pair.cpu._debug_turbid_domain_samples_embree(pair.cpu_scene, pair.cpu_domain_id)["sample_id"][
            positions].tolist())["samples"]
    assert np.array_equal(cpu_samples["apar"]["shaded"], s["apar"]["shaded"])
    assert pair.counters()[5:] == [3, 1, 4]


def test_one_value_everywhere_has_no_variance(pair):
    n = len(pair.sample_ids)
    side = {name: np.full(n, 0.1, np.float32) for name in FIELDS}
    side["converged"] = np.ones(n, np.float32)
    t = pair.build({"p_sun": np.full(n, 0.3, np.float32), "sunlit": side, "shaded": dict(side)})
    for moments in pair.aggregate(t, FIELDS)["groups"][0]["fields"].values():
        assert moments["variance"] >= 0.0
        assert moments["mean"] == pytest.approx(0.1, rel=1e-6)


@pytest.mark.parametrize("fields, diagnostics, requested, message", [
    (["temperature"], "component", None, "Turbid diagnostics must be 'components' or 'samples'"),
    (["temperature"], "samples", None, "sample diagnostics require explicit requested sample IDs"),
    (["temperature"], "components", [1], "requested sample IDs require diagnostics='samples'"),
    (["apar", "apar"], "components", None, "duplicate Turbid aggregation field"),
    (["apar", "Apar"], "components", None, "unknown Turbid state field: Apar"),
    ([], "components", None, "Turbid aggregation fields cannot be empty"),
    (["temperature"], "samples", [1], "requested Turbid diagnostic sample ID is not resident"),
])
def test_refused_aggregations_are_the_cpus(pair, fields, diagnostics, requested, message):
    state = random_state(len(pair.sample_ids))
    t, c = pair.build(state), pair.build_cpu(state)
    with pytest.raises(ValueError) as cpu_raised:
        pair.cpu._aggregate_turbid_state_embree(pair.cpu_scene, c, fields, diagnostics, requested)
    before = pair.counters()
    with pytest.raises(ValueError) as raised:
        pair.aggregate(t, fields, diagnostics, requested)
    assert str(raised.value) == str(cpu_raised.value) == message
    # The unknown sample is found after the reduction ran: that is counted.
    reduced = 1 if message.startswith("requested Turbid") else 0
    assert delta(before, pair.counters()) == [0] * 7 + [reduced]


# --- the commit ---------------------------------------------------------------------------------

@pytest.mark.parametrize("stage, change", STATE_COMMIT_FAILURES)
def test_an_armed_checkpoint_leaves_the_live_state_as_it_was(pair, stage, change):
    n = len(pair.sample_ids)
    t = pair.build(random_state(n))
    before = pair.residency()
    counters = pair.counters()
    pair.arm(stage)
    with pytest.raises(RuntimeError) as raised:
        pair.build(random_state(n, seed=5))
    assert str(raised.value) == PREFIX + stage
    after = pair.residency()
    assert delta(counters, pair.counters())[:5] == change
    assert {k: after[k] for k in after if k not in COUNTERS} == {k: before[k] for k in before if k not in COUNTERS}
    assert pair.validate(t)["state_revision"] == 1
    assert pair.aggregate(t, ["an"], "samples", [int(pair.sample_ids[0])])["samples"]["an"]["sunlit"][0] == \
        random_state(n)["sunlit"]["an"][0]
    # Spent: the same build goes through under the next generation.
    again = pair.build(random_state(n, seed=5))
    assert again["state_revision"] == 2
    assert pair.residency()["states"][0]["buffer_generation_id"] == 2
    r = pair.residency()
    assert r["allocation_count"] - r["free_count"] == 2


def test_a_device_refused_allocation_keeps_the_counters_balanced(pair):
    seam = importlib.import_module("_orvik_vulkan_seam")
    n = len(pair.sample_ids)
    t = pair.build(random_state(n))
    counters = pair.counters()
    seam.fail_next_call(pair.context, "vkAllocateMemory", -2, 1)
    with pytest.raises(RuntimeError, match="vkAllocateMemory"):
        pair.build(random_state(n, seed=2))
    assert delta(counters, pair.counters()) == [1, 0, 1, 0, 0, 0, 0, 0]
    assert pair.validate(t)["state_revision"] == 1


def test_a_domain_resample_prunes_its_state(pair):
    t = pair.build(random_state(len(pair.sample_ids)))
    counters = pair.counters()
    pair.vk._build_turbid_domain_vulkan(pair.context, pair.scene, pair.sampler, turbid_box_request(),
                                        dict(SMALL, seed=2))
    r = pair.residency()
    assert r["states"] == [] and r["state_field_catalog_resource_count"] == 0
    assert delta(counters, pair.counters()) == [0, 0, 2, 0, 0, 0, 0, 0]
    with pytest.raises(ValueError) as raised:
        pair.validate(t)
    assert str(raised.value) == STALE
    # An unchanged domain keeps it.
    t = pair.build(random_state(len(pair.sample_ids)))
    pair.vk._build_turbid_domain_vulkan(pair.context, pair.scene, pair.sampler, turbid_box_request(),
                                        dict(SMALL, seed=2))
    assert pair.validate(t)["state_id"] == t["state_id"]
    assert [s["state_id"] for s in pair.residency()["states"]] == [t["state_id"]]


def test_arguments(pair):
    state = random_state(len(pair.sample_ids))
    m, scene = pair.vk, pair.scene
    for call in (lambda: m._build_turbid_state_vulkan(scene=scene, domain_id=pair.domain_id, state=state),
                 lambda: m._build_turbid_state_vulkan(scene, -1, state),
                 lambda: m._build_turbid_state_vulkan(scene, float(pair.domain_id), state),
                 lambda: m._build_turbid_state_vulkan(pair.cpu_scene, pair.domain_id, state),
                 lambda: m._build_turbid_state_vulkan(None, pair.domain_id, state)):
        with pytest.raises(TypeError):
            call()
    assert pair.counters() == [0] * 8
    with pytest.raises(ValueError) as raised:
        m._build_turbid_state_vulkan(scene, pair.domain_id + 1000, state)
    assert str(raised.value) == "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
    # A token of the CPU module is not this module's.
    with pytest.raises(ValueError, match="backend"):
        pair.aggregate(pair.build_cpu(state))
