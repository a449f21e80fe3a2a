"""_execute_joint_thermo_physiology_optix on the host-emulation build of
_trace_nv: a lone triangle against its closed form, mesh, terrain and
Turbid-owner elements against the CPU joint solve, the iteration control as
the counters show it, the refusals in the run's order, the one-shot faults
and device failures, none of which changes the scene. Each case runs in a
child process (see support/nv_emulation.py)."""

import math
import pathlib

import numpy as np
import pytest

from joint_requests import (FLUXES, TEMPERATURES, assert_runs_agree, element, joint_request, leaves_over_ground,
                            mesh_request, owner_element)
from nv_emulation import child_geometry, request_source
from scenes import SIGMA

TESTS = str(pathlib.Path(__file__).parent)
EXECUTOR = "optix.cuda.joint_thermo_physiology"
NON_FINITE = "OptiX joint thermo-physiology produced non-finite element values. No fallback was performed."
STAGED = "Injected OptiX joint thermal staged allocation failure"
SEEDS = 8

CHILD = child_geometry(TESTS) + """
        import os
        import joint_requests as jr, turbid_chain
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)
        fn = lambda name: getattr(_trace_nv, name + "_optix")

        def run(scene, request):
            return fn("_execute_joint_thermo_physiology")(sim, scene, request)

        def debug(scene):
            return fn("_debug_joint_thermo_physiology")(scene)

        def unchanged(scene):
            # What a run that publishes nothing leaves as it was, with the
            # identities of the scene's device arrays.
            return [jr.published(_trace_nv, scene), fn("_debug_joint_thermal_allocation_identity")(scene)]

        def triangle(instances=1, build=True, tables=True):
            # One triangle facing up, as often instanced.
            scene = scenes.new_scene(_trace_nv, ctx)
            v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
            mesh = scene.add_mesh(v, NO, np.array([[0, 1, 2]], np.int32))
            for k in range(instances):
                scene.add_instance(mesh, 0.0, 0.0, 10.0 * k)
            scene.add_material(0, 0, [])
            # The per-primitive arrays bring the instance tables and areas.
            scene.set_populate_primitive_soa(tables)
            if build:
                scene.build()
            return scene

        def owner(d, **columns):
            # A Farquhar element for owner 0 of domain d on medium 0 of instance 0.
            return jr.element(jr.TURBID, mode=3, **dict(dict(domain_id=d, medium=0, instance=0), **columns))

        def process_build(scene):
            scene.set_populate_primitive_soa(True)
            scene.build()
            return scene

        def box(samples=48, seed=1, radiate=True, key=None, two=False):
            # The vegetation box with a domain and, when asked, its radiation
            # state; with two, a second instance of the box and a domain of
            # two owners side by side.
            scene = turbid_chain.box_scene(_trace_nv, context=ctx, build=False)
            if two:
                scene.add_instance(0, 20.0, 0.0, 0.0)
            process_build(scene)
            if two:
                domain = _trace_nv._build_turbid_domain_optix(
                    ctx, scene, turbid_chain.nv_program_path(_trace_nv, "turbid_sampling.ptx"),
                    turbid_chain.two_owner_request(), dict(turbid_chain.SAMPLING, sample_budget=32))["domain_id"]
            else:
                domain = turbid_chain.build_domain(_trace_nv, scene, samples=samples, seed=seed, key=key, context=ctx)
            if radiate:
                owners = [turbid_chain.radiation_owner(k) for k in range(2 if two else 1)]
                _trace_nv._execute_turbid_radiation_field_optix(
                    sim, scene, domain, turbid_chain.radiation_request(rays_per_sample=2, owners=owners))
            return scene, domain
"""


def child(source):
    return CHILD + source


def textwrap_indent(source):
    """Source lines at the child's indentation."""
    return "\n".join(("        " + line.strip()) if line.strip() else "" for line in source.splitlines()) + "\n"


def lone_triangle_request(**changes):
    """J: one energy-only element with the closed form below."""
    return joint_request(element(), **changes)


def closed_form_temperature(absorbed_longwave):
    """The temperature at which 700 W m-2 and the absorbed longwave balance
    0.9 sigma T^4 from one face and 15 W m-2 K-1 of sensible heat to 290 K air."""
    t = 320.0
    for _ in range(60):
        f = 700.0 + absorbed_longwave - 0.9 * SIGMA * t**4 - 15.0 * (t - 290.0)
        t -= f / (-4 * 0.9 * SIGMA * t**3 - 15.0)
    return t


def test_a_lone_triangle_settles_at_its_closed_form(nv_emulation, trace_cpu):
    # Every longwave ray of the lone triangle escapes to the 100 W m-2 sr-1 sky.
    request = lone_triangle_request()
    result, _ = nv_emulation.run(child(f"""
        scene = triangle()
        before = debug(scene)
        first = run(scene, {request_source(request)})
        after = debug(scene)
        view = fn("_debug_joint_thermal_publication")(scene)
        host = fn("_debug_joint_thermal_host_publication")(scene)
        # Started at its solution, the element settles in one pass: one
        # update, then the check at fresh longwave.
        again = run(scene, jr.joint_request(jr.element(initial_temperature=first["temperature"][0],
                                                       initial_temperature_sunlit=first["temperature_sunlit"][0],
                                                       initial_temperature_shaded=first["temperature_shaded"][0])))
        result = {{"keys": list(first), "first": {{k: (v.tolist() if hasattr(v, "tolist") else v)
                                                  for k, v in first.items()}},
                   "debug": [before, after, debug(scene)], "again": [again["iterations"], again["converged"],
                                                                     again["residency"]],
                   "view": {{k: v.tolist() for k, v in view.items()}}, "host": {{k: v.tolist() for k, v in host.items()}}}}
    """))
    first = result["first"]
    cpu = trace_cpu._execute_joint_thermo_physiology_embree(_cpu_triangle(trace_cpu), request)
    assert result["keys"][:-1] == list(cpu) and result["keys"][-1] == "residency"
    assert (first["backend"], first["executor"], first["converged"]) == ("optix", EXECUTOR, True)
    absorbed = 0.9 * math.pi * 100.0
    assert first["absorbed_longwave"][0] == pytest.approx(absorbed, rel=0.005)
    assert first["temperature"][0] == pytest.approx(closed_form_temperature(absorbed), abs=0.05)
    assert first["temperature"][0] == pytest.approx(319.890, abs=0.05)
    assert first["net_radiation"][0] == pytest.approx(first["sensible_heat"][0], abs=0.5)
    assert first["formulation"] == list(cpu["formulation"]) and first["turbid_state_tokens"] == {}

    before, after, last = result["debug"]
    assert (before["state_id"], before["has_values"], after["has_values"]) == (0, False, True)
    assert after["state_id"] != 0
    # The residency of a converged run is what its publication leaves.
    residency = first["residency"]
    assert list(residency) == [k for k in after if k not in ("state_id", "has_values")]
    assert residency == {k: after[k] for k in residency}
    assert after["joint_generation"] == before["joint_generation"] + 1
    assert after["iteration_dispatches"] - before["iteration_dispatches"] == first["iterations"]
    assert after["transport_traces"] - before["transport_traces"] > first["iterations"]
    iterations, converged, again = result["again"]
    assert (iterations, converged) == (1, True)
    assert [again[k] - after[k] for k in ("transport_traces", "iteration_dispatches", "scalar_downloads")] == [2, 1, 2]
    assert last["state_id"] == after["state_id"] + 1

    for view in (result["view"], result["host"]):
        assert view["primitive_temperature"] == pytest.approx([first["temperature"][0]], abs=1e-3)
        assert view["primitive_temperature"][0] == pytest.approx(319.89, abs=0.05)
        assert view["primitive_emissivity"] == pytest.approx([0.9])
        # The instance carries no Turbid element: a grey body at the air's temperature.
        assert view["instance_temperature_sunlit"] == [290.0] and view["instance_emissivity"] == pytest.approx([0.98])


def _cpu_triangle(trace_cpu):
    from scenes import NO_NORMALS, new_scene
    scene = new_scene(trace_cpu)
    mesh = scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32), NO_NORMALS,
                          np.array([[0, 1, 2]], np.int32))
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.add_material(0, 0, [])
    scene.build()
    return scene


def test_the_iterations_count_their_passes_and_publish_only_converged_results(nv_emulation):
    result, _ = nv_emulation.run(child(f"""
        scene = triangle()
        leaves = process_build(jr.leaves_over_ground(_trace_nv, ctx, build=False))
        counters = lambda: [debug(scene)[k] for k in ("transport_traces", "iteration_dispatches", "scalar_downloads")]
        run(scene, jr.joint_request())
        state_id, before, kept = debug(scene)["state_id"], counters(), unchanged(scene)
        # Half steps towards the solution: no pass meets a temperature
        # tolerance this small.
        unconverged = run(scene, jr.joint_request(max_iterations=3, convergence_tolerance=1e-30, damping=0.5))
        # Every pass meets the wide temperature tolerance, and every check
        # fails on the energy at the longwave of the leaves' new
        # temperatures: the next pass reuses the check's longwave, and no
        # closing pass follows the last failed check.
        leaves_before = debug(leaves)
        rechecked = run(leaves, jr.joint_request(
            jr.element(jr.TERRAIN), jr.element(0, 2, sidedness=2.0), jr.element(0, 3, sidedness=2.0),
            terrain=(0, 1), max_iterations=3, convergence_tolerance=100.0, energy_tolerance=1e-30))
        rechecked["residency"] = {{k: v - leaves_before[k] for k, v in rechecked["residency"].items()}}
        after, left = counters(), unchanged(scene)
        converged = run(scene, jr.joint_request())
        result = {{"unconverged": [unconverged["iterations"], unconverged["converged"], unconverged["residency"]],
                   "rechecked": [rechecked["iterations"], rechecked["converged"], rechecked["residency"]],
                   "counters": [before, after], "scene": [kept, left],
                   "state_ids": [state_id, debug(scene)["state_id"], converged["converged"]]}}
    """))
    before, after = result["counters"]
    kept, left = result["scene"]
    assert kept == left and before == after
    iterations, converged, residency = result["unconverged"]
    assert (iterations, converged) == (3, False)
    # Three traced update passes and the closing evaluation at fresh longwave.
    assert [residency[k] for k in ("transport_traces", "iteration_dispatches", "scalar_downloads")] == [
        before[0] + 4, before[1] + 3, before[2] + 4]
    iterations, converged, residency = result["rechecked"]
    assert (iterations, converged) == (3, False)
    assert [residency[k] for k in ("transport_traces", "iteration_dispatches", "scalar_downloads")] == [4, 3, 6]
    # Unconverged runs draw joint state ids too, as the other modules' do.
    state_id, final, ok = result["state_ids"]
    assert ok and final == state_id + 3  # two unconverged runs drew theirs in between


def numbers(result):
    return {k: np.asarray(result[k], np.float64).tolist() for k in TEMPERATURES + FLUXES}


def test_mesh_and_terrain_elements_agree_with_the_cpu(nv_emulation, trace_cpu):
    # Each draw turns the scene and shifts the primitives that trace rays,
    # so that both modules draw new streams.
    draws = [(2 * math.pi * seed / SEEDS + 0.1, seed) for seed in range(SEEDS)]
    requests = [mesh_request(hidden, rays_per_element=2048) for _, hidden in draws]
    source = "result = []\n"
    for (angle, hidden), request in zip(draws, requests):
        source += f"""
        scene = process_build(jr.leaves_over_ground(_trace_nv, ctx, {angle!r}, build=False, hidden={hidden}))
        r = run(scene, {request_source(request)})
        result.append({{k: (v.tolist() if hasattr(v, "tolist") else v) for k, v in r.items() if k != "residency"}})
"""
    nv, _ = nv_emulation.run(child(textwrap_indent(source)))
    cpu = [trace_cpu._execute_joint_thermo_physiology_embree(
        leaves_over_ground(trace_cpu, angle=angle, hidden=hidden), request)
        for (angle, hidden), request in zip(draws, requests)]
    assert all(r["converged"] for r in nv + cpu)
    assert_runs_agree([numbers(r) for r in nv], [numbers(r) for r in cpu])
    assert nv[0]["formulation"] == list(cpu[0]["formulation"])
    # The prescribed leaf keeps its temperature and takes part in the exchange.
    assert nv[0]["temperature"][3] == 320.0 and nv[0]["absorbed_longwave"][3] > 0.0


def owner_request(domain_id, **changes):
    """The domain's owner element, two-sided."""
    return joint_request(owner_element(domain_id, sidedness=2.0), rays_per_element=8, **changes)


def test_a_turbid_owner_agrees_with_the_cpu_and_stages_its_state(nv_emulation, trace_cpu):
    from turbid_chain import box_scene, radiated_domain
    result, _ = nv_emulation.run(child(f"""
        result = []
        for seed in range(1, {SEEDS} + 1):
            scene, domain = box(seed=seed, key=100 + seed)
            r = run(scene, jr.joint_request(owner(domain, sidedness=2.0), rays_per_element=8))
            states = _trace_nv._debug_turbid_state_residency_optix(scene)["states"]
            result.append([{{k: np.asarray(r[k], np.float64).tolist() for k in {TEMPERATURES + FLUXES!r}}},
                           r["converged"], {{str(d): t for d, t in r["turbid_state_tokens"].items()}}, domain,
                           [[s["state_id"], s["state_revision"]] for s in states]])
    """))
    cpu_scene = box_scene(trace_cpu)
    cpu = []
    for seed in range(1, SEEDS + 1):
        domain = radiated_domain(trace_cpu, cpu_scene, 48, key=100 + seed, seed=seed)
        cpu.append(trace_cpu._execute_joint_thermo_physiology_embree(cpu_scene, owner_request(domain)))
    assert all(converged for _, converged, _, _, _ in result) and all(r["converged"] for r in cpu)
    for _, _, tokens, domain, states in result:
        token = tokens[str(domain)]
        assert (token["stage"], token["domain_id"], token["workflow_revision"]) == ("static_physiology", domain, 4)
        # The derived state went in under the radiation state's id, as its next revision.
        assert states == [[token["state_id"], token["state_revision"]]] and token["state_revision"] == 2
    assert_runs_agree([values for values, *_ in result], [numbers(r) for r in cpu])


NO_DOMAIN = "OptiX joint_thermo_physiology requires a resident Turbid domain. No fallback was performed."
TWO_DOMAINS = "OptiX joint_thermo_physiology currently requires one resident Turbid domain. No fallback was performed."

# Each refusal: the scene (a child expression), the request (a child
# expression over the scene's domain d) and the error; in the order the run
# checks them.
REFUSALS = [
    ("an unbuilt scene", "triangle(build=False), 0",
     "jr.joint_request(jr.element(jr.TURBID, domain_id=0, medium=0, instance=0))", "RuntimeError",
     "OptiX joint_thermo_physiology requires a built scene. No fallback was performed."),
    ("no instance tables", "triangle(tables=False), 0", "jr.joint_request()", "RuntimeError",
     "OptiX joint_thermo_physiology requires resident instance lookup tables. No fallback was performed."),
    ("domain id 0", "box(radiate=False)", "jr.joint_request(owner(0))", "RuntimeError", NO_DOMAIN),
    ("two domains", "box(radiate=False)",
     "jr.joint_request(owner(d), owner(d + 1, instance=1))", "RuntimeError", TWO_DOMAINS),
    ("a mesh index past the primitives", "triangle(), 0", "jr.joint_request(jr.element(local_index=1))",
     "IndexError", "OptiX joint Mesh primitive index is outside the scene"),
    # Every terrain index is written into the staged arrays: one past the
    # scene is refused, not written past them.
    ("a terrain index past the primitives", "triangle(), 0",
     "jr.joint_request(jr.element(jr.TERRAIN), terrain=(0, 1))", "ValueError",
     "OptiX joint terrain primitive index is outside the scene"),
    ("an instance outside [0, N)", "box(radiate=False)", "jr.joint_request(owner(d, instance=1))",
     "ValueError", "OptiX joint Turbid instance is outside the scene"),
    ("an owner row past the domain", "box(radiate=False)",
     "jr.joint_request(owner(d, local_index=1))", "IndexError",
     "OptiX joint Turbid owner is outside the domain"),
    ("one medium, two emissivities", "box(two=True)",
     "jr.joint_request(owner(d), owner(d, local_index=1, instance=1, emissivity=0.8))",
     "ValueError", "shared Turbid transport medium has conflicting optics"),
    # The state the converged solve derives needs every owner's element and
    # the domain's radiation state.
    ("an owner left out", "box(two=True)",
     "jr.joint_request(owner(d, sidedness=2.0), rays_per_element=8)", "ValueError",
     "OptiX joint request does not cover every resident Turbid owner"),
    ("a domain without a state", "box(radiate=False)",
     "jr.joint_request(owner(d, sidedness=2.0), rays_per_element=8)", "RuntimeError",
     "native joint result failed pre-commit validation: turbid domain set"),
]


def test_refusals_come_in_order_and_leave_the_scene_unchanged(nv_emulation):
    source = "result = {}\n"
    for name, scene, request, _, _ in REFUSALS:
        source += f"""
        scene, d = {scene}
        before = unchanged(scene)
        failed = error(lambda: run(scene, {request}))
        result[{name!r}] = [failed, unchanged(scene) == before]
"""
    # A domain whose state is already the static physiology a joint run
    # derived has no radiation state to derive from.
    source += """
        scene, d = box()
        request = jr.joint_request(owner(d, sidedness=2.0), rays_per_element=8)
        first = run(scene, request)["converged"]
        before = unchanged(scene)
        result["a derived state"] = [error(lambda: run(scene, request)), unchanged(scene) == before, first]
"""
    result, _ = nv_emulation.run(child(textwrap_indent(source)))
    for name, _, _, kind, message in REFUSALS:
        assert result[name] == [[kind, message], True], name
    assert result["a derived state"] == [["ValueError", "OptiX joint Turbid state requires resident radiation"],
                                         True, True]


def test_armed_faults_fail_their_run_and_publish_nothing(nv_emulation, trace_cpu):
    cpu_scene = _cpu_triangle(trace_cpu)
    cpu = []
    for kind in range(29):
        trace_cpu._fail_next_joint_result_validation_embree(cpu_scene, kind)
        try:
            trace_cpu._execute_joint_thermo_physiology_embree(cpu_scene, lone_triangle_request())
            cpu.append(None)
        except Exception as e:  # noqa: BLE001 - the message is compared
            cpu.append([type(e).__name__, str(e)])
    result, _ = nv_emulation.run(child(f"""
        scene = triangle(instances=2)
        before = unchanged(scene)
        fn("_fail_next_joint_thermal_stage_allocation")(scene)
        # A run refused before its staged uploads leaves the fault armed.
        staged = [error(lambda: run(scene, jr.joint_request(jr.element(local_index=5))))[0],
                  error(lambda: run(scene, jr.joint_request())), unchanged(scene) == before,
                  run(scene, jr.joint_request())["converged"]]
        kinds = []
        for kind in range(29):
            before = unchanged(scene)
            fn("_fail_next_joint_result_validation")(scene, kind)
            kinds.append([error(lambda: run(scene, jr.joint_request())), unchanged(scene) == before])
        fn("_fail_next_joint_result_validation")(scene, 255)
        nothing = run(scene, jr.joint_request())["converged"]
        result = {{"staged": staged, "kinds": kinds, "nothing": nothing}}
    """))
    assert result["staged"] == ["IndexError", ["RuntimeError", STAGED], True, True]
    # Of a Mesh-only result some kinds corrupt nothing the checks read: the
    # run publishes as the CPU's does; every other kind fails with the
    # CPU's message and publishes nothing.
    assert [failed for failed, _ in result["kinds"]] == cpu
    assert sum(failed is not None for failed in cpu) > 20
    assert [same for _, same in result["kinds"]] == [failed is not None for failed in cpu]
    assert result["nothing"]


def test_device_failures_leave_the_scene_and_the_device_as_they_were(nv_emulation):
    result, _ = nv_emulation.run(child("""
        scene = triangle()
        run(scene, jr.joint_request())
        before, live = unchanged(scene), seam.live_allocations()
        seam.fail_next("cudaMemcpy", 9)
        copy = [error(lambda: run(scene, jr.joint_request())), unchanged(scene) == before,
                seam.live_allocations() == live]
        retry = run(scene, jr.joint_request())["converged"]
        before = unchanged(scene)
        # Bounded inputs cannot overflow, so a device fault is stood in for:
        # the first solve's status clear (after the values', the four Turbid
        # sentinels' and the first source publication's) writes all-ones
        # bytes, NaN maxima.
        seam.fill_next_memset(0xFF, 6)
        poisoned = [error(lambda: run(scene, jr.joint_request(max_iterations=3))), unchanged(scene) == before,
                    seam.live_allocations() == live]
        after = run(scene, jr.joint_request())["converged"]
        result = {"copy": copy, "retry": retry, "poisoned": poisoned, "after": after}
    """))
    # The six staged arrays, the surfaces' longwave reflectance, then the
    # request's columns in order: elements, domains, media.
    assert result["copy"] == [["RuntimeError", "joint media: invalid argument"], True, True]
    assert result["retry"]
    assert result["poisoned"] == [["RuntimeError", NON_FINITE], True, True]
    assert result["after"]
