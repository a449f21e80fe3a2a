"""_execute_joint_thermo_physiology_vulkan: mesh, terrain and Turbid-owner
elements against the CPU joint solve on the same scenes and requests, the
isothermal null case, an unconverged run and its counters, non-finite
device values, and the refusals in the order the run checks them, each of
which leaves the scene as it was."""

import importlib
import math

import numpy as np
import pytest

from backend_modules import vulkan_program_path
from joint_requests import (MESH, TEMPERATURES, TERRAIN, TURBID, assert_runs_agree, element, joint_function,
                            joint_request, leaves_over_ground, mesh_request, owner_element, published)
from scenes import SIGMA
from turbid_chain import SAMPLING, box_scene, radiated_domain, two_owner_request, vulkan_box_scene

EXECUTOR = "vulkan.slang.joint_thermo_physiology"
NON_FINITE = "Vulkan joint thermo-physiology produced non-finite element values. No fallback was performed."
SEEDS = 8


def run(module, scene, request):
    return joint_function(module, "_execute_joint_thermo_physiology")(scene, request)


def test_mesh_and_terrain_elements_agree_with_the_cpu(trace_vk, trace_cpu, context):
    # Each seed turns the scene and shifts the primitives that draw rays, so
    # that both modules draw new streams; the CPU draws whether a grey
    # surface reflects ray by ray, which takes many rays to settle within
    # 0.05 K.
    runs = {"vk": [], "cpu": []}
    for seed in range(SEEDS):
        angle = 2 * math.pi * seed / SEEDS + 0.1
        request = mesh_request(seed, rays_per_element=4096)
        vk = run(trace_vk, leaves_over_ground(trace_vk, context, angle, hidden=seed), request)
        cpu = run(trace_cpu, leaves_over_ground(trace_cpu, angle=angle, hidden=seed), request)
        assert vk["converged"] == cpu["converged"] and vk["converged"]
        runs["vk"].append(vk)
        runs["cpu"].append(cpu)
    assert_runs_agree(runs["vk"], runs["cpu"])
    vk, cpu = runs["vk"][0], runs["cpu"][0]
    assert [k for k in vk if k != "residency"] == list(cpu) and list(vk)[-1] == "residency"
    assert (vk["backend"], vk["executor"]) == ("vulkan", EXECUTOR)
    assert list(vk["formulation"]) == list(cpu["formulation"])
    # The prescribed leaf keeps its temperature and takes part in the exchange.
    assert vk["temperature"][3] == 320.0 and vk["absorbed_longwave"][3] > 0.0
    assert list(vk["turbid_state_tokens"]) == []


def owner_domain(module, scene, seed, context=None):
    """A 48-sample domain of one owner in the vegetation box, drawn with the
    seed, under a key of its own, and its radiation state."""
    return radiated_domain(module, scene, 48, key=100 + seed, seed=seed, context=context)


def owner_request(domain_id, **changes):
    """The domain's owner element, two-sided."""
    return joint_request(owner_element(domain_id, sidedness=2.0), rays_per_element=8, **changes)


def test_a_turbid_owner_agrees_with_the_cpu_and_stages_its_state(trace_vk, trace_cpu, context):
    vk_scene, cpu_scene = vulkan_box_scene(trace_vk, context), box_scene(trace_cpu)
    runs = {"vk": [], "cpu": []}
    for seed in range(1, SEEDS + 1):
        vk_domain = owner_domain(trace_vk, vk_scene, seed, context)
        vk = run(trace_vk, vk_scene, owner_request(vk_domain))
        cpu = run(trace_cpu, cpu_scene, owner_request(owner_domain(trace_cpu, cpu_scene, seed)))
        assert vk["converged"] and cpu["converged"]
        token = vk["turbid_state_tokens"][vk_domain]
        assert (token["stage"], token["domain_id"]) == ("static_physiology", vk_domain)
        runs["vk"].append(vk)
        runs["cpu"].append(cpu)
    assert_runs_agree(runs["vk"], runs["cpu"])


@pytest.mark.parametrize("emissivity, ground", [(1.0, 1000.0), (0.95, 20.0)],
                         ids=["black, wide ground", "grey, small ground"])
def test_isothermal_surroundings_hold_every_element_at_the_air_temperature(trace_vk, context, emissivity, ground):
    # No shortwave, a black-body sky at the air's temperature and saturated
    # air: whatever an element sees radiates as the air does (a grey surface
    # emits e sigma T^4 and reflects the 1 - e it does not emit; a ray past a
    # small ground's edge below the horizon leaves the scene and meets the
    # sky), and no heat leaves an element at the air's temperature.
    air = 290.0
    celsius = air - 273.15
    saturated = 610.78 * math.exp(17.27 * celsius / (celsius + 237.3))
    start = dict(initial_temperature=air + 5, initial_temperature_sunlit=air + 5, initial_temperature_shaded=air + 5,
                 absorbed_shortwave=0.0, absorbed_shortwave_sunlit=0.0, absorbed_shortwave_shaded=0.0, apar=0.0,
                 apar_sunlit=0.0, apar_shaded=0.0, sidedness=2.0, latent_coefficient=0.005, emissivity=emissivity)
    request = joint_request(element(TERRAIN, **dict(start, sidedness=1.0)), element(MESH, 2, mode=3, **start),
                            element(MESH, 3, **start), element(MESH, 4, **start), element(MESH, 5, **start),
                            terrain=(0, 1), sky_lw_radiance=SIGMA * air**4 / math.pi, vapor_pressure=saturated,
                            microclimate=dict(joint_request()["microclimate"], air_temperature=air))
    r = run(trace_vk, leaves_over_ground(trace_vk, context, ground=ground), request)
    assert r["converged"]
    tolerance = request["convergence_tolerance"]
    for key in TEMPERATURES:
        assert np.all(np.abs(np.asarray(r[key], np.float64) - air) <= tolerance), (key, r[key])


def test_an_unconverged_run_publishes_nothing_and_counts_its_transfers(trace_vk, context):
    scene = leaves_over_ground(trace_vk, context)
    before = published(trace_vk, scene)
    scene_counters = trace_vk._debug_joint_thermo_physiology_vulkan(scene)
    # The smallest tolerance the request accepts: one pass cannot meet it.
    r = run(trace_vk, scene, mesh_request(convergence_tolerance=1e-30, max_iterations=1))
    assert not r["converged"] and r["iterations"] == 1
    residency = r["residency"]
    assert residency["iteration_dispatches"] == scene_counters["iteration_dispatches"] + 1
    assert residency["scalar_downloads"] == scene_counters["scalar_downloads"] + 2
    assert residency["joint_generation"] == scene_counters["joint_generation"]
    assert "transport_traces" not in residency
    assert published(trace_vk, scene) == before


# Bounded inputs cannot overflow, so a device fault is stood in for by a
# download that reads all-ones bytes, NaN in every float: the first solve's
# status (after the first two transports' downloads) or the element state (a
# clean run's last download, after five transports, four statuses and the six
# thermal arrays).
@pytest.mark.parametrize("passing", [2, 15], ids=["first status", "element state"])
def test_non_finite_device_values_are_an_error_and_publish_nothing(trace_vk, context, seam, passing):
    # Passes at their largest, so that the downloads are counted the same at
    # any machine speed.
    seam.force_pass_units(2**62)
    scene = leaves_over_ground(trace_vk, context)
    before = published(trace_vk, scene)
    importlib.import_module("_orvik_vulkan_seam").poison_next_download(context, passing)
    with pytest.raises(RuntimeError, match=f"^{NON_FINITE}$"):
        run(trace_vk, scene, mesh_request(max_iterations=3))
    assert published(trace_vk, scene) == before
    assert run(trace_vk, scene, mesh_request())["converged"]


NO_DOMAIN = "Vulkan joint_thermo_physiology requires a resident Turbid domain. No fallback was performed."
TWO_DOMAINS = "Vulkan joint_thermo_physiology currently requires one resident Turbid domain. No fallback was performed."
UNCOVERED = "Vulkan joint request does not cover every resident Turbid owner"
CONFLICT = "shared Turbid transport medium has conflicting optics"


@pytest.fixture(scope="module")
def two_owner_box(trace_vk, context):
    """The vegetation box (one instance, one medium) with a domain of two
    owners and no state."""
    scene = vulkan_box_scene(trace_vk, context)
    domain = trace_vk._build_turbid_domain_vulkan(context, scene, vulkan_program_path("turbid_sampling.spv"),
                                                  two_owner_request(), dict(SAMPLING, sample_budget=32))["domain_id"]
    return scene, domain


def owners(domain, *elements):
    """Turbid elements (owner, domain or None for the box's, emissivity) on
    medium 0, each on its own instance as the request requires."""
    return [element(TURBID, local_index=o, domain_id=domain if d is None else d, medium=0, instance=k, emissivity=e)
            for k, (o, d, e) in enumerate(elements)]


@pytest.mark.parametrize("elements, error, message", [
    (lambda d: owners(d, (0, 0, 0.9)), RuntimeError, NO_DOMAIN),
    (lambda d: owners(d, (0, None, 0.9), (1, d + 1, 0.9)), RuntimeError, TWO_DOMAINS),
    (lambda d: owners(d, (1, None, 0.9)), ValueError, UNCOVERED),
    (lambda d: owners(d, (0, None, 0.9), (1, None, 0.8)), ValueError, CONFLICT),
], ids=["domain id 0", "two domains", "an owner left out", "one medium, two emissivities"])
# The conflict is refused before the instances are looked at: instance 1 is
# not in the scene.
def test_turbid_refusals_leave_the_scene_unchanged(trace_vk, two_owner_box, elements, error, message):
    scene, domain = two_owner_box
    before = published(trace_vk, scene)
    with pytest.raises(error, match=f"^{message}$".replace(".", r"\.")):
        run(trace_vk, scene, joint_request(*elements(domain)))
    assert published(trace_vk, scene) == before


def test_an_unbuilt_scene_is_refused_first(trace_vk, context):
    scene = leaves_over_ground(trace_vk, context, build=False)
    with pytest.raises(RuntimeError, match=r"^Vulkan joint_thermo_physiology requires a built scene\. "):
        run(trace_vk, scene, joint_request(element(TURBID, domain_id=0, medium=0, instance=0)))
