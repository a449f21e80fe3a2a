"""_execute_turbid_radiation_field_vulkan: the radiation stage on a domain's
resident buffers, against Beer-Lambert closed forms and the CPU stage on
the same scene and domain, its state residency and commit checkpoints, and
its refusals, each of which changes nothing."""

import math

import numpy as np
import pytest
from backend_modules import vulkan_program_path
from scenes import box, turbid_box_request, vegetation_box
from agreement import agree_tallies
from stats import compare_deterministic, compare_estimates
from turbid_chain import STATE_COUNTERS as COUNTERS
from turbid_chain import SAMPLING, component, radiation_owner, radiation_request, two_owner_request

P_SUN = 1 - math.exp(-1)  # mean of exp(-G LAD z) over the 2 m depth, G LAD = 0.5
THREE = [450.0, 550.0, 650.0]
PREFIX = "Injected Vulkan Turbid commit failure: "


def box_scene(module, context=None, reflectance=0.0, wavelengths=(550.0, 650.0), ground=False):
    """The 10 x 10 x 2 m vegetation box of spherical leaves at LAD 1; a
    Vulkan scene carries the band wavelengths."""
    scene = vegetation_box(module, 1.0, reflectance=reflectance, bands=len(wavelengths), sky=0.0, hi=(10, 10, 2),
                           record=False, build=False, ground=ground, context=context)
    if context is not None:
        scene.set_thermal_mode(False, list(wavelengths))
    scene.build()
    return scene


class Stage:
    """A scene and a committed domain on the Vulkan module (and, for the
    comparison, the same on the CPU module)."""

    def __init__(self, vk, context, samples=2000, request=None, **scene):
        self.vk, self.context = vk, context
        self.scene = box_scene(vk, context, **scene)
        if request is None:
            v, t = box((1, 1, 0), (9, 9, 2))
            request = turbid_box_request(components=[component()], vertices=v, triangles=t)
        self.domain_request, self.config = request, dict(SAMPLING, sample_budget=samples)
        self.domain_id = vk._build_turbid_domain_vulkan(context, self.scene, vulkan_program_path("turbid_sampling.spv"),
                                                        request, self.config)["domain_id"]

    def run(self, request):
        return self.vk._execute_turbid_radiation_field_vulkan(self.scene, self.domain_id, request)

    def residency(self):
        return self.vk._debug_turbid_state_residency_vulkan(self.scene)

    def counters(self):
        r = self.residency()
        return [r[c] for c in COUNTERS]

    def samples(self, token, fields):
        ids = self.vk._debug_turbid_domain_samples_vulkan(self.scene, self.domain_id)["sample_id"]
        return self.vk._aggregate_turbid_state_vulkan(self.scene, token, list(fields), "samples", ids.tolist())


@pytest.fixture(scope="module")
def black(trace_vk, context):
    return Stage(trace_vk, context)


@pytest.fixture(scope="module")
def grey(trace_vk, context):
    return Stage(trace_vk, context, samples=256, reflectance=0.3)


def grey_request(**change):
    return radiation_request(direct=[100.0, 50.0], sky=[20.0, 5.0], owners=[radiation_owner(optics=0.3)], **change)


def test_black_leaves_under_a_zenith_sun_follow_beer_lambert(black):
    E = np.array([100.0, 50.0])
    before = black.counters()
    r = black.run(radiation_request(direct=E))
    assert (r["backend"], r["executor"], r["workflow"], r["native"]) == (
        "vulkan", "vulkan.slang.turbid_radiation", "turbid_radiation_field", True)
    assert r["state_token"]["stage"] == "radiation" and r["state_token"]["domain_id"] == black.domain_id
    [g] = r["groups"]
    assert (g["instance_id"], g["model_id"], g["support"]) == (2, 5, 2000)
    # Leaf area = LAD x the owner's 8 x 8 x 2 m.
    assert g["leaf_area"] == pytest.approx(128.0, rel=1e-3)
    assert g["p_sun"] == pytest.approx(P_SUN, rel=0.03)
    assert np.allclose(g["absorbed_sw_direct"], E / 2, rtol=0.03)
    assert np.allclose(g["absorbed_sw_diffuse"], 0.0, atol=1e-3)
    assert np.allclose(g["absorbed_sw_expected"], P_SUN * E / 2, rtol=0.03)

    # Allocation +4, generation, commit and device reduction +1; the shared
    # body counts its aggregate download.
    after = black.counters()
    assert [b - a for a, b in zip(before, after)] == [4, 0, 0, 1, 1, 1, 0, 1]
    [entry] = black.residency()["states"]
    assert entry["state_id"] == r["state_token"]["state_id"]


def test_the_resident_state_holds_the_split_of_each_sample(black):
    # The group spectra are the leaf-area-weighted means of the per-sample
    # state: the sunlit absorbed_sw_direct field sums the bands of a sunlit
    # leaf, p_sun is the state's own.
    r = black.run(radiation_request(direct=[100.0, 50.0]))
    [g] = r["groups"]
    s = black.samples(r["state_token"], ["absorbed_sw_direct", "apar", "apar_total"])["samples"]
    w = black.vk._debug_turbid_domain_samples_vulkan(black.scene, black.domain_id)["weight"].astype(np.float64)
    p = np.asarray(s["p_sun"], np.float64)
    assert np.all((p >= 0) & (p <= 1))
    assert np.sum(w * p) / np.sum(w) == pytest.approx(g["p_sun"], rel=1e-4)
    sunlit = np.asarray(s["absorbed_sw_direct"]["sunlit"], np.float64)
    assert np.sum(w * sunlit) / np.sum(w) == pytest.approx(sum(g["absorbed_sw_direct"]), rel=1e-4)
    assert np.all(np.asarray(s["absorbed_sw_direct"]["shaded"]) < 1e-3)
    # Both bands are PAR and the driver fraction is 1.
    assert np.array_equal(s["apar"]["sunlit"], s["apar_total"]["sunlit"])
    assert np.all(np.asarray(s["apar_total"]["sunlit"]) > 0)


def group_values(groups):
    return np.array([[g["leaf_area"], g["p_sun"], *g["absorbed_sw_direct"], *g["absorbed_sw_diffuse"],
                      *g["absorbed_sw_expected"]] for g in groups], np.float64)


class Pair:
    """Two owners under three bands on both modules: one domain each, built
    from the same request and sampling."""

    def __init__(self, vk, cpu, context):
        request = two_owner_request()
        self.vk = Stage(vk, context, samples=150, request=request, reflectance=0.3, wavelengths=THREE)
        self.cpu, self.cpu_scene = cpu, box_scene(cpu, reflectance=0.3, wavelengths=THREE)
        self.cpu_domain = cpu._build_turbid_domain_embree(self.cpu_scene, request, self.vk.config)["domain_id"]
        self.owners = [radiation_owner(k, optics=0.3, bands=3) | {"absorption_driver_fraction": [0.5, 1.0, 0.0]}
                       for k in range(2)]

    def request(self, seed, **change):
        return radiation_request(direct=PAIR_SUN, sky=PAIR_SKY, owners=self.owners, seed=seed, wavelengths=THREE,
                                 band_widths=[10.0] * 3, sun_direction=[0.6, 0.0, 0.8], **change)

    def run_cpu(self, request):
        return self.cpu._execute_turbid_radiation_field_embree(self.cpu_scene, self.cpu_domain, request)

    def cpu_samples(self, token, fields):
        ids = self.cpu._debug_turbid_domain_samples_embree(self.cpu_scene, self.cpu_domain)["sample_id"]
        return self.cpu._aggregate_turbid_state_embree(self.cpu_scene, token, list(fields), "samples", ids.tolist())


PAIR_SUN, PAIR_SKY = [100.0, 80.0, 50.0], [20.0, 10.0, 5.0]


@pytest.fixture(scope="module")
def pair(trace_vk, trace_cpu, context):
    return Pair(trace_vk, trace_cpu, context)


def test_two_owners_and_three_bands_agree_with_the_cpu(pair):
    runs = {"vk": [], "cpu": []}
    for seed in range(1, 9):
        runs["vk"].append(group_values(pair.vk.run(pair.request(seed))["groups"]))
        runs["cpu"].append(group_values(pair.run_cpu(pair.request(seed))["groups"]))
    last = pair.vk.run(pair.request(8))
    assert [(g["instance_id"], g["support"]) for g in last["groups"]] == [(2, 150), (3, 150)]
    assert all(len(g[k]) == 3 for g in last["groups"] for k in ("absorbed_sw_direct", "absorbed_sw_diffuse"))
    a, b = np.array(runs["vk"]), np.array(runs["cpu"])
    mean_a, mean_b = a.mean(axis=0), b.mean(axis=0)
    se_a, se_b = a.std(axis=0, ddof=1) / np.sqrt(8), b.std(axis=0, ddof=1) / np.sqrt(8)
    # Leaf areas come from the samples alone, both modules sampling alike;
    # a value the seeds do not move is exact on both up to float rounding.
    assert np.allclose(mean_a[:, 0], mean_b[:, 0], rtol=1e-5)
    floor = 1e-5 * np.abs(mean_b)
    se_a, se_b = np.maximum(se_a, floor), np.maximum(se_b, floor)
    verdict = compare_estimates(mean_a[:, 1:], se_a[:, 1:], mean_b[:, 1:], se_b[:, 1:])
    assert verdict, verdict
    assert np.all(np.abs(mean_a[:, 1:] - mean_b[:, 1:]) <= 3 * np.hypot(se_a[:, 1:], se_b[:, 1:]))


def test_each_sample_agrees_with_the_cpu(pair):
    # Many rays per sample, so that the bound on what one ray adds leaves the
    # comparison its power: 300 samples x both faces x both leaves. At 256 a
    # bias of 2 % in the total, or faces swapped, lies beyond the bound.
    rays, depth = 256, 4
    request = pair.request(5, rays_per_sample=rays, max_depth=depth)
    fields = ["absorbed_sw_top", "absorbed_sw_bottom"]
    vk = pair.vk.samples(pair.vk.run(request)["state_token"], fields)["samples"]
    cpu = pair.cpu_samples(pair.run_cpu(request)["state_token"], fields)["samples"]
    assert np.array_equal(vk["sample_id"], cpu["sample_id"])
    # The sun's transmittance is no Monte Carlo estimate.
    assert compare_deterministic(vk["p_sun"], cpu["p_sun"], rtol=1e-5, atol=1e-6)

    def faces(s):
        return np.array([s[f][side] for f in fields for side in ("sunlit", "shaded")], np.float64)

    # A face sums the bands' rays, each its own term: pi / rays x the leaf
    # absorptance (1 - 0.3 - 0.3) x what the ray can bring back, the sky or
    # at each of depth events the sun scattered.
    ray_weight = max(math.pi / rays * 0.4 * (sky + depth * sun / math.pi) for sky, sun in zip(PAIR_SKY, PAIR_SUN))
    v, c = faces(vk), faces(cpu)
    assert np.count_nonzero(v) > v.size // 2
    verdict = agree_tallies(v, c, ray_weight)
    assert verdict, verdict


def test_sources_scale_the_result_and_repeat_it(grey):
    zero = grey.run(radiation_request(direct=[0.0, 0.0], sky=[0.0, 0.0], owners=[radiation_owner(optics=0.3)]))
    for g in zero["groups"]:
        for key in ("absorbed_sw_direct", "absorbed_sw_diffuse", "absorbed_sw_expected"):
            assert g[key] == [0.0, 0.0]
    first = grey.run(grey_request())
    again = grey.run(grey_request())
    assert again["groups"] == first["groups"]
    doubled = grey.run(radiation_request(direct=[200.0, 100.0], sky=[40.0, 10.0],
                                         owners=[radiation_owner(optics=0.3)]))
    for g1, g2 in zip(first["groups"], doubled["groups"]):
        assert g2["p_sun"] == g1["p_sun"]
        for key in ("absorbed_sw_direct", "absorbed_sw_diffuse", "absorbed_sw_expected"):
            assert np.allclose(g2[key], 2 * np.array(g1[key]), rtol=1e-5), key
    seeded = grey.run(grey_request(seed=0))
    assert all(np.all(np.array(g["absorbed_sw_diffuse"]) > 0) for g in seeded["groups"])


def test_a_failed_commit_keeps_the_previous_state(grey):
    kept = grey.run(grey_request())
    resident = grey.residency()
    for stage in ("state_removal", "state_packaging"):
        grey.vk._set_turbid_commit_failure_vulkan(grey.scene, stage)
        with pytest.raises(RuntimeError, match=PREFIX + stage):
            grey.run(grey_request(workflow_revision=7))
        now = grey.residency()
        assert now["states"] == resident["states"]
        assert [now[c] for c in COUNTERS if c != "free_count"] == [resident[c] for c in COUNTERS if c != "free_count"]
    after = grey.run(grey_request(workflow_revision=7))
    assert after["state_token"]["workflow_revision"] == 7
    assert after["state_token"]["state_id"] == kept["state_token"]["state_id"]
    [entry] = grey.residency()["states"]
    assert entry["buffer_generation_id"] == resident["states"][0]["buffer_generation_id"] + 1


def set_owner(**change):
    return lambda r: r["owners"][0].update(change)


def set_key(key, value):
    return lambda r: r.update({key: value})


@pytest.mark.parametrize("edit, error, message", [
    (set_owner(transport_instance_id=1), ValueError,
     "Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent"),
    (set_owner(transport_instance_id=5), ValueError, "Vulkan Turbid radiation owner instance is not resident"),
    (set_key("sun_direction", [0.0, 0.0, 2.0]), ValueError, "Turbid radiation sun direction must be normalized"),
    (set_key("wavelengths", [550.0, 550.0]), ValueError, "invalid Turbid radiation spectral input"),
    (set_key("sun_direction", [0.0, 1.0]), ValueError, "sun_direction must be a one-dimensional float array"),
    (lambda r: r.pop("seed"), KeyError, "seed"),
])
def test_refusals_change_nothing(trace_vk, context, edit, error, message):
    stage = Stage(trace_vk, context, samples=64, ground=True)
    stage.run(radiation_request())
    before = stage.residency()
    request = radiation_request()
    edit(request)
    with pytest.raises(error, match=message):
        stage.run(request)
    assert stage.residency() == before


def test_a_scene_without_media_is_refused_before_the_domain(trace_vk, context):
    scene = vegetation_box(trace_vk, 1.0, bands=2, record=False, build=False, context=context)
    scene.set_optical_turbid_media([], [], [], [], [-1])
    scene.build()
    with pytest.raises(RuntimeError, match="Vulkan Turbid radiation requires a built optical scene. No fallback"):
        trace_vk._execute_turbid_radiation_field_vulkan(scene, 12345, radiation_request())


def test_arguments_are_positional(trace_vk, grey):
    with pytest.raises(TypeError):
        trace_vk._execute_turbid_radiation_field_vulkan(grey.scene, -1, {})
    with pytest.raises(TypeError):
        trace_vk._execute_turbid_radiation_field_vulkan(scene=grey.scene, domain_id=grey.domain_id,
                                                        request=grey_request())

