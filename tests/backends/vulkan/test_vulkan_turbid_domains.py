"""Turbid domains resident on a VulkanSceneManager: the domain functions
against the CPU module's on the same requests, the commit checkpoints and
the domain residency counters, which must balance (allocations - frees =
Buffers held) after any failure."""

import gc
import importlib

import numpy as np
import pytest
from backend_modules import vulkan_program_path
from scenes import turbid_box_request, turbid_component
from scenes import turbid_side_box_request as other_request
from scenes import turbid_two_owner_request as two_owner_request

K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
     "max_samples_per_leaf_cell": 64}
# Most tests need only a few samples from the device generator.
SMALL = dict(K, sample_budget=32)
WORDS = {"backend": "vulkan", "workflow": "_turbid_domain_lifecycle", "executor": "vulkan.slang.turbid_domain",
         "native": True, "residency": "vulkan.buffer.device_resident"}
CPU_WORDS = {"backend": "embree", "executor": "embree.cpp.turbid_domain", "residency": "embree.cpp.host"}
PREFIX = "Injected Vulkan Turbid commit failure: "
STALE = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count"]


class Vk:
    """The domain functions of one Vulkan scene, with the sampling program
    of the build."""

    def __init__(self, m, context, scene, sampler=None):
        self.m, self.context, self.scene = m, context, scene
        self.sampler = sampler or vulkan_program_path("turbid_sampling.spv")

    def build(self, request, config=SMALL):
        return self.m._build_turbid_domain_vulkan(self.context, self.scene, self.sampler, request, config)

    def batch(self, descriptions, relations=None):
        return self.m._build_turbid_domains_vulkan(self.context, self.scene, self.sampler, descriptions, relations)

    def extend(self, domain_id, config):
        return self.m._extend_turbid_samples_vulkan(self.context, self.scene, self.sampler, domain_id, config)

    def arm(self, stage):
        assert self.m._set_turbid_commit_failure_vulkan(self.scene, stage) is None

    def residency(self):
        return self.m._debug_turbid_residency_vulkan(self.scene)

    def counters(self):
        return [self.residency()["counters"][k] for k in COUNTERS]

    def samples(self, domain_id):
        return self.m._debug_turbid_domain_samples_vulkan(self.scene, domain_id)

    def snapshot(self, ids):
        """Everything a failed call must leave as it was."""
        return (self.residency(), [self.m._turbid_domain_revisions_vulkan(self.scene, i) for i in ids],
                [self.samples(i)["sample_id"].tolist() for i in ids],
                self.m._debug_turbid_scene_relations_vulkan(self.scene))

    def assert_balanced(self):
        r = self.residency()
        c = r["counters"]
        assert c["allocation_count"] - c["free_count"] == 2 * len(r["domains"])


@pytest.fixture
def vk(trace_vk, context):
    return Vk(trace_vk, context, trace_vk.VulkanSceneManager(context, vulkan_program_path()))


@pytest.fixture
def cpu(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


def delta(before, after):
    return [b - a for a, b in zip(before, after)]


def assert_same_samples(vk_samples, cpu_samples, extent):
    assert list(vk_samples) == list(cpu_samples)
    for key, value in cpu_samples.items():
        if key in ("position", "normal"):
            bound = 1e-5 * (extent if key == "position" else 1)
            assert np.abs(vk_samples[key] - value).max() <= bound, key
        elif isinstance(value, np.ndarray):
            assert vk_samples[key].dtype == value.dtype and np.array_equal(vk_samples[key], value), key
        else:
            assert vk_samples[key] == value, key


# --- against the CPU module --------------------------------------------------------------------

def test_the_box_domain_and_its_extension_are_the_cpus(trace_cpu, vk, cpu):
    d = vk.build(turbid_box_request(), K)
    c = trace_cpu._build_turbid_domain_embree(cpu, turbid_box_request(), K)
    assert list(d) == list(c)
    assert {k: d[k] for k in WORDS} == WORDS
    assert {k: d[k] for k in d if k not in WORDS and k not in ("domain_id", "domain_key")} == {
        k: c[k] for k in c if k not in WORDS and k not in ("domain_id", "domain_key")}
    assert d["domain_key"] == c["domain_key"] and d["sample_count"] == 512
    assert vk.residency() == {
        "domains": [{"domain_id": d["domain_id"], "resident_revision": 1, "buffer_generation_id": 1}],
        "counters": dict(zip(COUNTERS, [2, 2, 0, 1, 1]))}
    assert vk.m._turbid_domain_revisions_vulkan(vk.scene, d["domain_id"]) == d
    assert_same_samples(vk.samples(d["domain_id"]),
                        trace_cpu._debug_turbid_domain_samples_embree(cpu, c["domain_id"]), 2.0)

    bigger = dict(K, sample_budget=640)
    d = vk.extend(d["domain_id"], bigger)
    c = trace_cpu._extend_turbid_samples_embree(cpu, c["domain_id"], bigger)
    assert (d["extension_count"], d["sample_count"], d["resident_revision"]) == (1, 640, 2)
    assert {k: d[k] for k in d if k not in WORDS and k != "domain_id"} == {
        k: c[k] for k in c if k not in WORDS and k != "domain_id"}
    assert_same_samples(vk.samples(d["domain_id"]),
                        trace_cpu._debug_turbid_domain_samples_embree(cpu, c["domain_id"]), 2.0)
    # The old pair freed, a new one made under generation 2.
    assert vk.residency()["domains"] == [{"domain_id": d["domain_id"], "resident_revision": 2,
                                          "buffer_generation_id": 2}]
    assert vk.counters() == [4, 4, 2, 2, 2]


def test_a_batch_of_a_two_owner_domain_and_its_relations_are_the_cpus(trace_cpu, vk, cpu):
    descriptions = [{"config": SMALL, "request": two_owner_request()}]
    (d,) = vk.batch(descriptions)
    (c,) = trace_cpu._build_turbid_domains_embree(cpu, descriptions)
    assert d["owner_count"] == 2 and d["sample_count"] == 64
    assert_same_samples(vk.samples(d["domain_id"]),
                        trace_cpu._debug_turbid_domain_samples_embree(cpu, c["domain_id"]), 5.0)
    assert vk.m._debug_turbid_scene_relations_vulkan(vk.scene) == trace_cpu._debug_turbid_scene_relations_embree(cpu)


# --- generations and counters ------------------------------------------------------------------

def test_generations_follow_resident_revisions(vk):
    a, b = vk.batch([{"config": SMALL, "request": turbid_box_request()},
                     {"config": SMALL, "request": other_request()}])
    assert a["domain_id"] < b["domain_id"]
    # Changed in one commit: consecutive generations in ascending id order.
    assert vk.residency()["domains"] == [
        {"domain_id": a["domain_id"], "resident_revision": 1, "buffer_generation_id": 1},
        {"domain_id": b["domain_id"], "resident_revision": 1, "buffer_generation_id": 2}]
    assert vk.counters() == [4, 4, 0, 2, 1]

    # Nothing changed: no Buffer, the generations kept, one more commit.
    vk.batch([{"config": SMALL, "request": turbid_box_request()}, {"config": SMALL, "request": other_request()}])
    assert [e["buffer_generation_id"] for e in vk.residency()["domains"]] == [1, 2]
    assert vk.counters() == [4, 4, 0, 2, 2]

    # A resample: a later generation, the old pair freed; the other domain kept.
    vk.build(turbid_box_request(), dict(SMALL, seed=9))
    assert [e["buffer_generation_id"] for e in vk.residency()["domains"]] == [3, 2]
    assert vk.counters() == [6, 6, 2, 3, 3]

    # Both resampled, given against their id order: the new generations
    # follow the ids, not the items.
    vk.batch([{"config": dict(SMALL, seed=5), "request": other_request()},
              {"config": dict(SMALL, seed=6), "request": turbid_box_request()}])
    assert vk.residency()["domains"] == [
        {"domain_id": a["domain_id"], "resident_revision": 3, "buffer_generation_id": 4},
        {"domain_id": b["domain_id"], "resident_revision": 2, "buffer_generation_id": 5}]
    assert vk.counters() == [10, 10, 6, 5, 4]
    vk.assert_balanced()


def test_removed_domains_free_their_buffers(vk):
    d = vk.build(turbid_box_request())
    assert vk.batch([]) == []
    assert vk.residency() == {"domains": [], "counters": dict(zip(COUNTERS, [2, 2, 2, 1, 2]))}
    with pytest.raises(ValueError) as raised:
        vk.samples(d["domain_id"])
    assert str(raised.value) == STALE


def test_a_fresh_scene_reports_no_residency(vk):
    assert vk.residency() == {"domains": [], "counters": dict.fromkeys(COUNTERS, 0)}


# --- failures ----------------------------------------------------------------------------------

# (armed stage, counter change of the failed call: allocation, upload, free,
# generation, commit)
FAILURES = [
    ("packaging", [0, 0, 0, 0, 0]),
    ("derived_prune_stage", [0, 0, 0, 0, 0]),
    ("allocation:1", [0, 0, 0, 0, 0]),
    ("allocation:2", [1, 0, 1, 0, 0]),
    ("upload:1", [2, 0, 2, 0, 0]),
    ("upload:2", [2, 1, 2, 0, 0]),
    ("table_stage", [2, 2, 2, 0, 0]),
    ("table_replace", [2, 2, 2, 0, 0]),
    ("removal", [2, 2, 2, 0, 0]),
]


@pytest.mark.parametrize("stage, change", FAILURES)
def test_an_armed_checkpoint_fails_a_new_domain_once(vk, stage, change):
    vk.arm(stage)
    with pytest.raises(RuntimeError) as raised:
        vk.build(turbid_box_request())
    assert str(raised.value) == PREFIX + stage
    assert vk.counters() == change
    assert vk.residency()["domains"] == []
    vk.assert_balanced()
    # The arm is spent: the same build goes through. The failed call's id
    # was used up and never became a domain.
    d = vk.build(turbid_box_request())
    assert [e["domain_id"] for e in vk.residency()["domains"]] == [d["domain_id"]]
    assert vk.counters() == [change[0] + 2, change[1] + 2, change[2], 1, 1]
    for call in (vk.samples, lambda i: vk.m._turbid_domain_revisions_vulkan(vk.scene, i)):
        with pytest.raises(ValueError, match=STALE):
            call(d["domain_id"] - 1)


@pytest.mark.parametrize("stage, change", FAILURES)
def test_an_armed_checkpoint_leaves_a_resampled_domain_as_it_was(vk, stage, change):
    d = vk.build(turbid_box_request())
    before = vk.snapshot([d["domain_id"]])
    counters = vk.counters()
    vk.arm(stage)
    with pytest.raises(RuntimeError) as raised:
        vk.build(turbid_box_request(), dict(SMALL, seed=5))
    assert str(raised.value) == PREFIX + stage
    after = vk.snapshot([d["domain_id"]])
    assert after[1:] == before[1:]
    assert after[0]["domains"] == before[0]["domains"]
    assert delta(counters, vk.counters()) == change
    vk.assert_balanced()
    assert vk.build(turbid_box_request(), dict(SMALL, seed=5))["build_count"] == 2


def test_armed_names_that_no_checkpoint_of_the_commit_reaches_stay_armed(vk):
    d = vk.build(turbid_box_request())
    # Letter case matters: never fires.
    vk.arm("ALLOCATION:1")
    vk.build(turbid_box_request(), dict(SMALL, seed=2))
    # One changed domain passes allocations 1 and 2 only; the arm survives
    # to a commit that changes two.
    vk.arm("allocation:3")
    vk.build(turbid_box_request(), dict(SMALL, seed=3))
    counters = vk.counters()
    with pytest.raises(RuntimeError) as raised:
        vk.batch([{"config": dict(SMALL, seed=4), "request": turbid_box_request()},
                  {"config": SMALL, "request": other_request()}])
    assert str(raised.value) == PREFIX + "allocation:3"
    assert delta(counters, vk.counters()) == [2, 2, 2, 0, 0]
    assert [e["domain_id"] for e in vk.residency()["domains"]] == [d["domain_id"]]
    vk.assert_balanced()


def test_a_device_refused_allocation_keeps_the_counters_balanced(vk):
    seam = importlib.import_module("_orvik_vulkan_seam")
    d = vk.build(turbid_box_request())
    before = vk.snapshot([d["domain_id"]])
    counters = vk.counters()
    # New property ids change the resident samples without a sampling run:
    # the commit's Buffers are the only allocations. The second is refused.
    changed = turbid_box_request(components=[turbid_component(property_ids=[1, 2, 3, 4])])
    seam.fail_next_call(vk.context, "vkAllocateMemory", -2, 1)
    with pytest.raises(RuntimeError, match="vkAllocateMemory"):
        vk.build(changed)
    assert delta(counters, vk.counters()) == [1, 0, 1, 0, 0]
    assert vk.snapshot([d["domain_id"]])[1:] == before[1:]
    vk.assert_balanced()
    assert vk.build(changed)["resident_revision"] == 2
    assert (vk.samples(d["domain_id"])["property_ids"] == [1, 2, 3, 4]).all()
    vk.assert_balanced()


def test_a_domain_named_twice_is_refused_before_any_buffer(vk):
    a, b = vk.batch([{"config": SMALL, "request": turbid_box_request()},
                     {"config": SMALL, "request": other_request()}])
    before = vk.snapshot([a["domain_id"], b["domain_id"]])
    with pytest.raises(ValueError) as raised:
        vk.batch([{"config": dict(SMALL, seed=2), "request": turbid_box_request()},
                  {"config": dict(SMALL, seed=3), "request": turbid_box_request()},
                  {"config": SMALL, "request": other_request()}])
    assert str(raised.value) == "duplicate TurbidDomain in atomic commit"
    # Not even the first changed domain's Buffers were made.
    assert vk.snapshot([a["domain_id"], b["domain_id"]]) == before


# --- arguments ---------------------------------------------------------------------------------

def test_arguments_and_registration_order(trace_vk, trace_cpu, vk):
    d = vk.build(turbid_box_request())
    m, ctx, scene, path = trace_vk, vk.context, vk.scene, vk.sampler
    for call in (lambda: m._build_turbid_domain_vulkan(scene, scene, path, turbid_box_request(), SMALL),
                 lambda: m._build_turbid_domain_vulkan(ctx, trace_cpu.EmbreeSceneManager(), path,
                                                       turbid_box_request(), SMALL),
                 lambda: m._build_turbid_domain_vulkan(ctx, scene, path, list(turbid_box_request().items()), SMALL),
                 lambda: m._build_turbid_domains_vulkan(ctx, scene, 7, []),
                 lambda: m._extend_turbid_samples_vulkan(ctx, scene, path, -1, SMALL),
                 lambda: m._set_turbid_commit_failure_vulkan(scene, stage="packaging"),
                 lambda: m._debug_turbid_residency_vulkan(scene=scene),
                 lambda: m._debug_turbid_scene_relations_vulkan(scene=scene),
                 lambda: m._turbid_domain_revisions_vulkan(scene, domain_id=d["domain_id"]),
                 lambda: m._debug_turbid_domain_samples_vulkan(scene, domain_id=d["domain_id"])):
        with pytest.raises(TypeError):
            call()
    assert m._build_turbid_domain_vulkan(context=ctx, scene=scene, artifact=path, request=turbid_box_request(),
                                         config=SMALL) == d
    assert m._preflight_turbid_sampling_vulkan(scene, SMALL) == 4194303
    with pytest.raises(ValueError) as raised:
        vk.extend(d["domain_id"] + 1000, SMALL)
    assert str(raised.value) == STALE
    names = [n for n in vars(m) if "turbid_domain" in n or n.endswith("_vulkan") and (
        "turbid_sampling" in n or "turbid_commit" in n or "turbid_residency" in n or "turbid_samples" in n
        or "turbid_scene_relations" in n)]
    assert names[:10] == ["_test_turbid_domain_id_exhaustion", "_preflight_turbid_sampling_vulkan",
                          "_set_turbid_commit_failure_vulkan", "_debug_turbid_residency_vulkan",
                          "_build_turbid_domains_vulkan", "_build_turbid_domain_vulkan",
                          "_extend_turbid_samples_vulkan", "_turbid_domain_revisions_vulkan",
                          "_debug_turbid_domain_samples_vulkan", "_debug_turbid_scene_relations_vulkan"]


@pytest.mark.parametrize("failure", ["invalid program", "vkCreateDescriptorPool", "vkAllocateMemory"])
def test_a_failing_sampler_leaves_nothing_behind(trace_vk, tmp_path, vulkan_device, failure):
    """On a context of its own, destroyed here: the validation layer reports
    any object the failed builds left."""
    seam = importlib.import_module("_orvik_vulkan_seam")
    context = trace_vk.VulkanContext()
    vk = Vk(trace_vk, context, trace_vk.VulkanSceneManager(context, vulkan_program_path()))
    d = vk.build(turbid_box_request())
    before = vk.snapshot([d["domain_id"]])
    if failure == "invalid program":
        (tmp_path / "turbid_sampling.spv").write_bytes(bytes(22))
        vk.sampler = str(tmp_path / "turbid_sampling.spv")
    for call in (lambda: vk.build(turbid_box_request(), dict(SMALL, seed=2)),
                 lambda: vk.build(other_request()),
                 lambda: vk.extend(d["domain_id"], dict(SMALL, sample_budget=64))):
        if failure != "invalid program":
            seam.fail_next_call(context, failure)
        with pytest.raises(RuntimeError) as raised:
            call()
        assert ("invalid" if failure == "invalid program" else failure) in str(raised.value)
        assert vk.snapshot([d["domain_id"]]) == before
    del vk
    del context
    gc.collect()
