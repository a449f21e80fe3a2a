"""TurbidFields resident on a VulkanSceneManager: the tree assembled on the
device against the CPU module's host build on the same domain and state, the
capacity plan within the hard budget, point lookups, sources, the field
commit's checkpoints and counters, and pruning by a domain commit."""

import numpy as np
import pytest
from backend_modules import vulkan_program_path
from scenes import random_turbid_state, turbid_box_request

SMALL = {"quality": "preview", "sample_budget": 48, "seed": 1, "orientation_theta_bins": 4,
         "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}

FUNCTIONS = ["_build_turbid_field_vulkan", "_lookup_turbid_field_vulkan", "_debug_turbid_field_vulkan",
             "_debug_turbid_field_residency_vulkan", "_build_turbid_thermal_source_vulkan",
             "_build_turbid_sif_source_vulkan"]
COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count",
            "device_assembly_count", "device_lookup_count"]
CH = {"source": "temperature", "direct": "absorbed_sw_direct", "diffuse": "apar"}
BUDGET = 10**7
STALE = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
PREFIX = "Injected Vulkan Turbid commit failure: "
ROOTS = "Vulkan Turbid field hard budget cannot hold mandatory roots"
# One owner, no scene instance: the fixed bytes are its 32-byte bounds.
FIXED = 4 * (0 + 8 * 1)
CELL = 1048


def random_state(n, seed=1):
    """Temperatures and every other field within 250-330, all converged."""
    return random_turbid_state(n, seed, values=(250.0, 330.0))


class Fields:
    """One domain and state built alike on a Vulkan and a CPU scene, and
    their field functions."""

    def __init__(self, trace_vk, trace_cpu, context, config=SMALL):
        self.vk, self.cpu, self.context = trace_vk, trace_cpu, context
        self.scene = trace_vk.VulkanSceneManager(context, vulkan_program_path())
        self.cpu_scene = trace_cpu.EmbreeSceneManager()
        self.sampler = vulkan_program_path("turbid_sampling.spv")
        self.config = config
        self.domain_id = self.resample(config)
        (c,) = trace_cpu._build_turbid_domains_embree(self.cpu_scene, [{"config": config,
                                                                        "request": turbid_box_request()}])
        self.cpu_domain_id = c["domain_id"]
        n = len(trace_vk._debug_turbid_domain_samples_vulkan(self.scene, self.domain_id)["sample_id"])
        self.state = random_state(n)
        self.token = trace_vk._build_turbid_state_vulkan(self.scene, self.domain_id, self.state)
        self.cpu_token = trace_cpu._build_turbid_state_embree(self.cpu_scene, self.cpu_domain_id, self.state)

    def resample(self, config):
        """A batch build, which gives the domain its scene relations."""
        (d,) = self.vk._build_turbid_domains_vulkan(self.context, self.scene, self.sampler,
                                                    [{"config": config, "request": turbid_box_request()}])
        return d["domain_id"]

    def build(self, budget=BUDGET, channels=CH):
        return self.vk._build_turbid_field_vulkan(self.scene, self.token, channels, budget)

    def build_cpu(self, budget=BUDGET, channels=CH):
        return self.cpu._build_turbid_field_embree(self.cpu_scene, self.cpu_token, channels, budget)

    def debug(self, f):
        return self.vk._debug_turbid_field_vulkan(self.scene, f)

    def residency(self):
        return self.vk._debug_turbid_field_residency_vulkan(self.scene)

    def counters(self):
        r = self.residency()
        return [r[c] for c in COUNTERS]

    def lookup(self, f, positions, normals, kind="source"):
        return self.vk._lookup_turbid_field_vulkan(self.scene, f, np.asarray(positions, np.float32),
                                                   np.asarray(normals, np.float32), kind)

    def lookup_cpu(self, f, positions, normals, kind="source"):
        return self.cpu._lookup_turbid_field_embree(self.cpu_scene, f, np.asarray(positions, np.float32),
                                                    np.asarray(normals, np.float32), kind)

    def arm(self, stage):
        self.vk._set_turbid_commit_failure_vulkan(self.scene, stage)


@pytest.fixture
def fields(trace_vk, trace_cpu, context):
    return Fields(trace_vk, trace_cpu, context)


def delta(before, after):
    return [b - a for a, b in zip(before, after)]


def test_the_functions_are_registered_in_order(trace_vk):
    assert [name for name in vars(trace_vk) if name in FUNCTIONS] == FUNCTIONS


@pytest.mark.parametrize("leaf_cap", [1, 8, 64])
def test_the_device_tree_is_the_cpu_tree(trace_vk, trace_cpu, context, leaf_cap):
    fields = Fields(trace_vk, trace_cpu, context, dict(SMALL, max_samples_per_leaf_cell=leaf_cap))
    f = fields.build()
    c = fields.build_cpu()
    assert (f["backend"], f["executor"]) == ("vulkan", "vulkan.slang.turbid_field")
    d = fields.debug(f)
    h = fields.cpu._debug_turbid_field_embree(fields.cpu_scene, c)
    assert list(d) == list(h)
    assert d["topology_source"] == "vulkan.slang.device"
    assert d["cell_count"] == h["cell_count"] > (1 if leaf_cap < 48 else 0)
    for key in ("morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets"):
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    assert np.bincount(d["depth"]).tolist() == np.bincount(h["depth"]).tolist()
    for key in ("max_leaf_samples", "ancestor_fallback_count", "fallback_probe_position"):
        assert d[key] == h[key], key
    assert d["fallback_probe_normal"] == pytest.approx(h["fallback_probe_normal"], abs=1e-6)
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-5)
    assert d["minimum_resident_bytes"] == FIXED + CELL * d["cell_count"] <= d["resident_bytes"] <= BUDGET
    assert (d["device_key_generation_count"], d["device_sort_count"], d["device_split_count"]) == (1, 1, 1)
    assert d["host_plan_cell_count"] == 0
    assert d["device_classify_invocation_count"] == len(fields.state["p_sun"])
    assert (d["allocation_count"], d["upload_count"], d["commit_count"], d["device_assembly_count"]) == (3, 2, 1, 1)
    assert (d["spectral_band_count"], d["spectral_source_resident"], len(d["spectral_source_front"])) == (0, False, 0)
    assert fields.residency()["fields"] == [{"field_id": f["field_id"], "domain_id": fields.domain_id,
                                             "field_revision": 1, "buffer_generation_id": 1}]
    # The same request again changes nothing.
    before = fields.counters()
    assert fields.build() == f
    assert delta(before, fields.counters()) == [0, 0, 0, 0, 1, 0, 0]


def test_lookups_run_the_kernel_once_per_point_as_the_cpu_lookup(fields):
    f = fields.build()
    c = fields.build_cpu()
    rng = np.random.default_rng(79)
    # Inside the owner box (0, 0, 0)-(2, 1, 1), off its faces.
    positions = (rng.uniform(0.01, 0.99, (64, 3)) * [2.0, 1.0, 1.0]).astype(np.float32)
    normals = rng.normal(size=(64, 3)).astype(np.float32)
    empty = []
    found = []
    for kind in ("source", "direct", "diffuse"):
        for i in range(64):
            p, n = positions[i:i + 1], normals[i:i + 1]
            try:
                h = fields.lookup_cpu(c, p, n, kind)
            except ValueError:
                empty.append((p, n))
                continue
            before = fields.counters()
            d = fields.lookup(f, p, n, kind)
            assert delta(before, fields.counters()) == [0, 0, 0, 0, 0, 0, 1]
            assert d["values"][0] == pytest.approx(h["values"][0], rel=1e-5)
            assert (d["matched_depth"][0], d["fallback_depth"][0]) == (h["matched_depth"][0], h["fallback_depth"][0])
            found.append(i)
    assert len(found) > 64
    d = fields.lookup(f, positions[found[:5]], normals[found[:5]])
    assert (d["executor"], d["workflow"], len(d["values"])) == ("vulkan.slang.turbid_field_lookup",
                                                                "turbid_field_lookup", 5)
    # A normal whose bin no sample fills, up to the root.
    assert empty, "every bin of the root is populated: no refusal to check"
    before = fields.counters()
    with pytest.raises(ValueError) as raised:
        fields.lookup(f, *empty[0])
    assert str(raised.value) == "Turbid field lookup has no populated spatial/orientation ancestor"
    assert fields.counters() == before


def test_many_points_in_one_call_answer_as_one_at_a_time_and_refuse_the_first_bad_row(fields):
    f = fields.build()
    rng = np.random.default_rng(80)
    positions = (rng.uniform(0.01, 0.99, (48, 3)) * [2.0, 1.0, 1.0]).astype(np.float32)
    normals = rng.normal(size=(48, 3)).astype(np.float32)
    one = {}
    for i in range(48):
        try:
            one[i] = fields.lookup(f, positions[i:i + 1], normals[i:i + 1], "direct")
        except ValueError:
            one.setdefault("empty", i)
    found = [i for i in one if i != "empty"]
    assert len(found) > 8 and "empty" in one
    # More points than one submission takes, found ones repeated.
    rows = np.resize(np.array(found), 4096 + 37)
    before = fields.counters()
    d = fields.lookup(f, positions[rows], normals[rows], "direct")
    assert delta(before, fields.counters()) == [0, 0, 0, 0, 0, 0, len(rows)]
    for key in ("values", "matched_depth", "fallback_depth"):
        np.testing.assert_array_equal(d[key], [one[i][key][0] for i in rows], err_msg=key)
    # Two found rows, then one the device finds nothing for, then a point
    # outside every owner, which the host refuses: the earlier row's
    # refusal, two lookups counted.
    outside = np.array([[5.0, 5.0, 5.0]], np.float32)
    mixed = (np.concatenate([positions[found[:2]], positions[[one["empty"]]], outside]),
             np.concatenate([normals[found[:2]], normals[[one["empty"]]], normals[:1]]))
    with pytest.raises(ValueError) as alone:
        fields.lookup(f, outside, normals[:1], "direct")
    no_owner = str(alone.value)
    no_ancestor = "Turbid field lookup has no populated spatial/orientation ancestor"
    assert no_owner != no_ancestor
    cases = [(mixed, no_ancestor, 2),
             ((np.delete(mixed[0], 2, axis=0), np.delete(mixed[1], 2, axis=0)), no_owner, 2),
             ((mixed[0][3:], mixed[1][3:]), no_owner, 0)]
    for (p, n), message, counted in cases:
        before = fields.counters()
        with pytest.raises(ValueError) as raised:
            fields.lookup(f, p, n, "direct")
        assert str(raised.value) == message
        assert delta(before, fields.counters()) == [0, 0, 0, 0, 0, 0, counted]


def test_the_capacity_plan_holds_the_roots_within_the_budget(trace_vk, trace_cpu, context):
    fields = Fields(trace_vk, trace_cpu, context)
    before = (fields.residency(), fields.vk._debug_turbid_state_residency_vulkan(fields.scene))
    for budget, message in ((FIXED + CELL - 1, ROOTS), (0, "Turbid field memory budget must be positive")):
        with pytest.raises(ValueError) as raised:
            fields.build(budget)
        assert str(raised.value) == message
        assert (fields.residency(), fields.vk._debug_turbid_state_residency_vulkan(fields.scene)) == before
    # Exactly one cell: the root holds every sample (cap 64).
    d = fields.debug(fields.build(FIXED + CELL))
    assert (d["cell_count"], d["resident_bytes"], d["minimum_resident_bytes"]) == (1, FIXED + CELL, FIXED + CELL)
    # A budget that cannot hold the tree the cap needs.
    small = Fields(trace_vk, trace_cpu, context, dict(SMALL, max_samples_per_leaf_cell=1))
    before = small.counters()
    with pytest.raises(ValueError) as raised:
        small.build(FIXED + 2 * CELL)
    assert str(raised.value) == "Vulkan Turbid field hard budget cannot hold adaptive topology"
    assert delta(before, small.counters()) == [3, 2, 3, 0, 0, 0, 0]
    assert small.residency()["fields"] == []


def test_a_layout_other_than_4_by_8_has_no_vulkan_field(trace_vk, trace_cpu, context):
    fields = Fields(trace_vk, trace_cpu, context, dict(SMALL, orientation_theta_bins=2, orientation_phi_bins=4))
    with pytest.raises(ValueError) as raised:
        fields.build()
    assert str(raised.value) == "Task 7 TurbidField requires the default 4 x 8 orientation layout"
    assert fields.counters() == [0] * 7


def test_a_sourceless_field_has_no_sources_but_its_integrated_source(fields):
    d = fields.debug(fields.build())
    h = fields.cpu._debug_turbid_field_embree(fields.cpu_scene, fields.build_cpu())
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-6)
    assert (d["spectral_source_resident"], d["device_spectral_source_required"]) == (False, False)


def test_sources_need_a_temperature_or_physiology_state(fields):
    with pytest.raises(ValueError, match="Turbid thermal source requires"):
        fields.vk._build_turbid_thermal_source_vulkan(fields.scene, fields.token, np.float32([10000.0]),
                                                      np.float32([0.97]), BUDGET)
    with pytest.raises(ValueError, match="Turbid SIF source requires"):
        fields.vk._build_turbid_sif_source_vulkan(fields.scene, fields.token, np.float32([740.0]),
                                                  np.float32([650.0]), np.float32([[1.0]]), np.float32([[1.0]]),
                                                  1.0, BUDGET)
    assert fields.counters() == [0] * 7


@pytest.mark.parametrize("stage", ["field_packaging", "field_allocation:2", "field_upload:2", "field_assembly",
                                   "field_table_stage", "field_table_replace", "field_removal"])
def test_an_armed_checkpoint_changes_nothing_and_the_retry_succeeds(fields, stage):
    f = fields.build()
    fields.vk._build_turbid_state_vulkan(fields.scene, fields.domain_id, random_state(len(fields.state["p_sun"]), 2))
    token = fields.vk._build_turbid_state_vulkan(fields.scene, fields.domain_id,
                                                 random_state(len(fields.state["p_sun"]), 3))
    fields.token = token
    residency = fields.residency()
    before = fields.counters()
    fields.arm(stage)
    with pytest.raises(RuntimeError) as raised:
        fields.build()
    assert str(raised.value) == PREFIX + stage
    after = fields.counters()
    # Buffers made before the failure are counted made and freed.
    made = {"field_packaging": 0, "field_allocation:2": 1, "field_upload:2": 3}.get(stage, 3)
    uploads = {"field_packaging": 0, "field_allocation:2": 0, "field_upload:2": 1}.get(stage, 2)
    # An assembly that ran is counted, as the allocations and uploads are.
    assembled = 1 if stage.startswith("field_table") or stage == "field_removal" else 0
    assert delta(before, after) == [made, uploads, made, 0, 0, assembled, 0]
    assert fields.residency()["fields"] == residency["fields"]
    g = fields.build()
    assert g["field_id"] != f["field_id"] or g["field_revision"] != f["field_revision"]
    assert fields.debug(g)["topology_source"] == "vulkan.slang.device"


def test_a_domain_resample_prunes_the_field(fields):
    f = fields.build()
    before = fields.counters()
    fields.resample(dict(SMALL, seed=2))
    assert fields.residency()["fields"] == []
    assert delta(before, fields.counters())[2] == 3
    with pytest.raises(ValueError) as raised:
        fields.debug(f)
    assert str(raised.value) == STALE
