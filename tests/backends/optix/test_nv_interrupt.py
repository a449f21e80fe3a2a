"""Ctrl-C ends every long launch of the host-emulation build of _trace_nv
at the look for it between two passes, no pass starts after it, and the
Simulator and scene serve a small call after; the launches give the same
results in one pass and in passes of one unit. The rows of a test run in
one child process (see support/nv_emulation.py and support/child_rows.py),
which arms the interrupt seam or sends the signal to itself."""

import pathlib

import numpy as np
import pytest

from child_rows import row_result, rows_source, selected
from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)
HUGE = 2**31 - 1
# The largest sample budget a Turbid request may ask for.
LARGEST_BUDGET = 4194303

CHILD = child_geometry(TESTS) + """
        import os
        import joint_requests as jr, turbid_chain
        from interrupts import ends_on_signal, seconds_to_interrupt
        from leaf_transfer_requests import canopy_samples, vegetation_scene
        from plant_requests import eb_request
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)
        SAMPLER = turbid_chain.nv_program_path(_trace_nv, "turbid_sampling.ptx")

        def built(scene):
            # The energy-balance launches read the instance tables the
            # per-primitive arrays bring.
            scene.set_populate_primitive_soa(True)
            scene.build()
            return scene

        def ground(size=4, rows=None):
            s = scenes.lambertian_ground(_trace_nv, 0.3, size=size, context=ctx, build=False)
            if rows is not None:
                s.set_sensor(0, size, rows, 8.0, 8.0 * rows / size, scenes.down_camera())
            s.build()
            return s

        def plate():
            return built(scenes.flat_scene(_trace_nv, triangles=1, build=False, context=ctx))

        def recorded_plate():
            scene = plate()
            scene.set_field_program_requirements(**scenes.requirements(workflow="energy_balance"))
            return scene

        def soil(size=2, rows=None):
            scene = scenes.new_scene(_trace_nv, ctx)
            scene.add_material(0, 0, [], 0, "")
            scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10), material_id=0)
            scene.set_sensor(0, size, rows or size, 4.0, 3.0, scenes.down_camera(z=10.0))
            scene.build()
            return scene

        def plates(instances=256, cells=(32, 16)):
            # A mesh of 2 x 32 x 16 triangles placed side by side: each
            # instance is a row of the energy-balance launches.
            nx, ny = cells
            x, y = np.meshgrid(np.linspace(0, 1, nx + 1), np.linspace(0, 1, ny + 1))
            v = np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], axis=1).astype(np.float32)
            c = (np.arange(ny)[:, None] * (nx + 1) + np.arange(nx)[None, :]).ravel()
            i = np.concatenate([np.stack([c, c + 1, c + nx + 1], 1), np.stack([c + 1, c + nx + 2, c + nx + 1], 1)])
            scene = scenes.new_scene(_trace_nv, ctx)
            scene.set_num_bands(1)
            scene.upload_spectral_params(np.float32([0.1]))
            scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
            mesh = scene.add_mesh(v, scenes.NO_NORMALS, i.astype(np.int32), material_id=0)
            moved = np.tile(np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]), (instances, 1))
            moved[:, 3] = 1.5 * (np.arange(instances) % 16)
            moved[:, 7] = 1.5 * (np.arange(instances) // 16)
            scene.add_instances_xform(mesh, moved)
            return built(scene)

        def recorded(scene):
            scene.set_field_program_requirements(**scenes.requirements(workflow="energy_balance"))
            return scene

        def canopy():
            return vegetation_scene(_trace_nv, context=ctx)

        def leaves():
            return built(jr.leaves_over_ground(_trace_nv, ctx, build=False))

        def turbid_box():
            scene = built(turbid_chain.box_scene(_trace_nv, context=ctx, build=False))
            v, t = scenes.box((1, 1, 0), (9, 9, 2))
            request = scenes.turbid_box_request(components=[turbid_chain.component()], vertices=v, triangles=t)
            config = dict(turbid_chain.SAMPLING, sample_budget=16)
            d = _trace_nv._build_turbid_domain_optix(ctx, scene, SAMPLER, request, config)["domain_id"]
            return scene, d

        def radiation(s, rays):
            request = turbid_chain.radiation_request(rays_per_sample=rays)
            return _trace_nv._execute_turbid_radiation_field_optix(sim, s[0], s[1], request)

        def turbid_energy_balance(s, rays):
            # From a radiation state of few rays: the balance makes the
            # scene's state anew, which a later balance cannot start from.
            source = radiation(s, 2)["state_token"]
            request = turbid_chain.energy_balance_request(source, rays_per_sample=rays)
            return _trace_nv._execute_turbid_energy_balance_optix(sim, s[0], s[1], request)

        def joint(s, rays):
            request = jr.joint_request(jr.element(jr.TERRAIN), jr.element(jr.MESH, 2), terrain=(0, 1),
                                       rays_per_element=rays)
            return _trace_nv._execute_joint_thermo_physiology_optix(sim, s, request)

        def turbid_domain(s, budget):
            config = dict(turbid_chain.SAMPLING, sample_budget=budget)
            return _trace_nv._build_turbid_domain_optix(ctx, s, SAMPLER, scenes.turbid_box_request(), config)

        def turbid_samples(s, budget):
            return _trace_nv._debug_turbid_samples_optix(ctx, s, SAMPLER, scenes.turbid_box_request(), "preview",
                                                         1, budget)

        def forward(s, photons):
            return sim.simulate_forward(s, 2, 2, layer_heights=np.float32([-1.0, 1.0]), num_photons=photons,
                                        num_bands=2, per_leaf=True)

        def lidar(s, per_dim, pulses=1):
            o = np.tile(np.float32([5.0, 5.0, 30.0]), pulses)
            d = np.tile(np.float32([0.0, 0.0, -1.0]), pulses)
            return sim.simulate_lidar(s, o, d, np.zeros(pulses), pulses, min_range=0.0, max_range=100.0,
                                      beam_samples_per_dim=per_dim, beam_half_angle_rad=0.02)
"""

# (name, the scene, the long call, a short call) as source over `s`, the scene.
RUNS = [
    # Pixels of many samples each; the image's one sample is many passes.
    ("image, 512 x 512", "ground(512)", f"sim.simulate(s, spp={2**20})", "sim.simulate(s, spp=1)"),
    ("four-component image", "ground()", f"sim.simulate_four_component(s, {HUGE}, 0)",
     "sim.simulate_four_component(s, 4, 0)"),
    ("four-component image, 512 x 512", "ground(512)", "sim.simulate_four_component(s, 2, 0)",
     "sim.simulate_four_component(s, 1, 0)"),
    ("passive microwave", "soil()", f"sim.simulate_microwave(s, spp={HUGE})", "sim.simulate_microwave(s, spp=1)"),
    ("active microwave", "soil()", f"sim.simulate_active_microwave(s, spp={HUGE})",
     "sim.simulate_active_microwave(s, spp=1)"),
    ("passive microwave, 512 x 512", "soil(512)", "sim.simulate_microwave(s, spp=2)",
     "sim.simulate_microwave(s, spp=1)"),
    ("active microwave, 512 x 512", "soil(512)", "sim.simulate_active_microwave(s, spp=2)",
     "sim.simulate_active_microwave(s, spp=1)"),
    # Primitives of many samples each.
    ("energy balance", "plate()", f"sim.run_energy_balance(s, n_samples={HUGE})",
     "sim.run_energy_balance(s, n_samples=4)"),
    ("multiband energy balance", "recorded_plate()", f"sim.run_energy_balance_multiband(s, 1, n_samples={HUGE})",
     "sim.run_energy_balance_multiband(s, 1, n_samples=4)"),
    # An instance of many triangles is a row; a sample of many rows is many
    # passes (the multiband balance runs the same passes).
    ("energy balance, 256 instances", "plates()", "sim.run_energy_balance(s, n_samples=2)",
     "sim.run_energy_balance(s, n_samples=1)"),

    ("energy-balance process", "plate()",
     f"_trace_nv.execute_energy_balance_process_optix(sim, s, eb_request(n_samples={HUGE}))",
     "_trace_nv.execute_energy_balance_process_optix(sim, s, eb_request(n_samples=4))"),
    ("joint thermo-physiology", "leaves()", f"joint(s, {HUGE})", "joint(s, 4)"),
    # Samples of many rays each.
    ("leaf reverse transfer", "canopy()", f"sim.run_turbid_leaf_rrt(s[0], **canopy_samples(1, s[1], 1, {2**29}))",
     "sim.run_turbid_leaf_rrt(s[0], **canopy_samples(1, s[1], 1, 4))"),
    ("turbid radiation field", "turbid_box()", f"radiation(s, {2**23})", "radiation(s, 2)"),
    ("turbid energy balance", "turbid_box()", f"turbid_energy_balance(s, {2**23})",
     "turbid_energy_balance(s, 2)"),
    # Candidates of the largest budget.
    ("turbid domain", "ground()", f"turbid_domain(s, {LARGEST_BUDGET})", "turbid_domain(s, 64)"),
    ("turbid samples", "ground()", f"turbid_samples(s, {LARGEST_BUDGET})", "turbid_samples(s, 64)"),
    # Photons of many batches, each batch seconds of emulated work.
    ("flux", "ground()", f"sim.simulate_flux(s, 2, 2, {HUGE}, 2)", "sim.simulate_flux(s, 2, 2, 1000, 2)"),
    ("forward", "ground()", f"forward(s, {HUGE})", "forward(s, 1000)"),
    # Beam samples of many pulses, from a footprint made without a look
    # (under 2^16 grid points), so that the looks are the passes'.
    ("lidar waveform", "ground()", "lidar(s, 255, pulses=256)", "lidar(s, 2)"),
]

# Runs whose set-up before the first launch is seconds of work, as RUNS.
SET_UP_RUNS = [
    # The footprint of 13 million sub-rays, made and uploaded before the beam
    # is traced.
    ("lidar waveform, 4096^2 beam", "ground()", "lidar(s, 4096)", "lidar(s, 2)['waveform']"),
]


# The seam rows' imports (the test-only modules' folder is on the child's path).
SEAM = """
        import _orvik_interrupt_seam as interrupt_seam
        from interrupts import interrupted_at_poll, passes_of
"""
# The third look: the two before it find nothing pending.
ARMED_POLL = 3


def rows_in_one_child(nv_emulation, request, test, source_of):
    """{name: result} of the rows of `test` this session runs, all in one
    child, each starting with passes at their largest size as a new child
    does; source_of(row) is the row's source."""
    chosen = selected(request, test, "name")
    bodies = {row[0]: source_of(row) for row in RUNS if row[0] in chosen}
    results, _ = nv_emulation.run(CHILD + SEAM + NUMBERS + rows_source(
        bodies, start="interrupt_seam.force_pass_units(2**62)"))
    return results


@pytest.fixture(scope="module")
def interrupted(nv_emulation, request):
    # The short call first prepares the launch's pipeline.
    return rows_in_one_child(nv_emulation, request, "test_ctrl_c_ends_a_long_launch_at_its_look_and_leaves_the_simulator_usable",
                             lambda row: f"""
        s = {row[1]}
        {row[3]}
        counts = interrupted_at_poll(interrupt_seam, lambda: {row[2]}, {ARMED_POLL})
        {row[3]}
        result = counts
    """)


@pytest.mark.parametrize("name", [r[0] for r in RUNS])
def test_ctrl_c_ends_a_long_launch_at_its_look_and_leaves_the_simulator_usable(interrupted, name):
    polls, passes, passes_after = row_result(interrupted, name)
    assert (polls, passes_after) == (ARMED_POLL, 0)
    assert passes > 0


@pytest.mark.parametrize("name,make_scene,long_run,short_run", SET_UP_RUNS, ids=[r[0] for r in SET_UP_RUNS])
def test_ctrl_c_during_the_set_up_ends_a_run_before_its_first_launch(nv_emulation, name, make_scene, long_run,
                                                                     short_run):
    # The short call's result before the interrupted one and after it.
    (counts, before, after), _ = nv_emulation.run(CHILD + SEAM + f"""
        s = {make_scene}
        before = listed({short_run})
        counts = interrupted_at_poll(interrupt_seam, lambda: {long_run}, {ARMED_POLL})
        result = [counts, before, listed({short_run})]
    """)
    assert counts == [ARMED_POLL, 0, 0]
    np.testing.assert_array_equal(after, before)


def test_a_signal_from_another_process_ends_a_long_launch(nv_emulation):
    _, make_scene, long_run, short_run = RUNS[0]
    # The child fails unless the signal ends the launch; the short call after
    # shows the Simulator still serves. A child of its own: a signal that came
    # late would end the next test's run.
    nv_emulation.run(CHILD + f"""
        s = {make_scene}
        {short_run}
        ends_on_signal(lambda: {long_run}, after=1.0)
        {short_run}
        result = True
    """, fresh=True)


# Numbers of a result by their place in it: the execution record (timings)
# and the identities a new call takes anew are left out.
NUMBERS = """
        UNCOMPARED = ("_execution", "state_token", "domain_id", "state_id")

        def numbers(value, where="result"):
            if isinstance(value, dict):
                return {k: v for key, item in value.items() if key not in UNCOMPARED and not key.endswith("_seconds")
                        for k, v in numbers(item, f"{where}[{key!r}]").items()}
            if isinstance(value, (list, tuple)):
                return {k: v for i, item in enumerate(value) for k, v in numbers(item, f"{where}[{i}]").items()}
            return {where: value if isinstance(value, str) else np.asarray(value, np.float64).ravel().tolist()}
"""

# The short calls that run one pass whatever the split, given samples to split.
SPLIT_CALLS = {"image, 512 x 512": "sim.simulate(s, spp=2, outputs=('radiance', 'standard_error'))",
               # Photons in passes of one within their batch: each keeps
               # its index in the run, and the tallies add in fixed point.
               "flux": "sim.simulate_flux(s, 2, 2, 100, 2)", "forward": "forward(s, 100)",
               "passive microwave": "sim.simulate_microwave(s, spp=4)",
               "active microwave": "sim.simulate_active_microwave(s, spp=4)"}


# The scenes of the large runs for the split: rows as wide as theirs (many
# chunks of the emulated grid), but few of them, which passes of one unit
# split as they split all of theirs.
SPLIT_SCENES = {"image, 512 x 512": "ground(512, rows=8)",
                "four-component image, 512 x 512": "ground(512, rows=8)",
                "passive microwave, 512 x 512": "soil(512, rows=8)",
                "active microwave, 512 x 512": "soil(512, rows=8)",
                "energy balance, 256 instances": "plates(instances=16)"}


def split_source(row):
    name, make_scene, _, short_run = row
    short_run = SPLIT_CALLS.get(name, short_run)
    make_scene = SPLIT_SCENES.get(name, make_scene)
    return f"""
        s = {make_scene}
        one, passes_one = passes_of(interrupt_seam, lambda: numbers({short_run}), 2**62)
        s = {make_scene}
        many, passes_many = passes_of(interrupt_seam, lambda: numbers({short_run}), 1)
        result = [one, passes_one, many, passes_many]
    """


@pytest.fixture(scope="module")
def split(nv_emulation, request):
    return rows_in_one_child(nv_emulation, request, "test_many_passes_give_the_results_of_one", split_source)


@pytest.mark.parametrize("name", [r[0] for r in RUNS])
def test_many_passes_give_the_results_of_one(split, name):
    # Bit for bit: every launch index carries its global sample index and the
    # pixels carry their sums and random streams between passes; the short
    # calls' launches fit in one chunk of the emulated grid (64 indices), so
    # even their float atomics add in sample order however split.
    one, passes_one, many, passes_many = row_result(split, name)
    assert passes_many > passes_one
    assert list(many) == list(one)
    for where, expected in one.items():
        np.testing.assert_array_equal(many[where], expected, err_msg=where)


# (call, passes it starts at the largest pass): the launch cap is 2^17 items,
# a pass is rows of one sample below it, and every sample of a small launch
# fits one pass.
LARGEST_PASSES = [
    # 256 rows of 512 pixels per pass.
    ("sim.simulate(ground(512), spp=2)", 4),
    ("sim.simulate(ground(8), spp=2)", 1),
    ("sim.simulate_four_component(ground(512), 1, 0)", 2),
    ("sim.simulate_four_component(ground(8), 2, 0)", 1),
    ("sim.simulate_microwave(soil(512), spp=1)", 2),
    ("sim.simulate_active_microwave(soil(512), spp=1)", 2),
    # Under 128 instances of 1024 triangles per pass.
    ("sim.run_energy_balance(plates(instances=200), n_samples=1)", 2),
    ("sim.run_energy_balance(plates(instances=4), n_samples=2)", 1),
]


def test_a_pass_is_rows_of_one_sample_within_the_launch_cap(nv_emulation):
    passes, _ = nv_emulation.run(CHILD + SEAM + f"""
        calls = [{", ".join(f"lambda: {c}" for c, _ in LARGEST_PASSES)}]
        result = [passes_of(interrupt_seam, call, 2**62)[1] for call in calls]
    """)
    assert dict(zip([c for c, _ in LARGEST_PASSES], passes)) == dict(LARGEST_PASSES)



def test_a_photon_runs_first_pass_is_at_most_1024_photons(nv_emulation):
    # Ctrl-C waits for the first pass, which runs before the pass sizer has
    # a time to go by: a sixteenth of a batch kept a loaded machine seconds.
    # 32768 photons are one batch; from a first pass of at most 1024, each
    # later one at most four times the one before, three passes reach 21504.
    passes, _ = nv_emulation.run(CHILD + SEAM + """
        result = []
        for run in (lambda s, n: sim.simulate_flux(s, 2, 2, n, 2), forward):
            s = ground()
            interrupt_seam.reset()
            run(s, 32768)
            result.append(interrupt_seam.passes_started())
        interrupt_seam.reset()
    """, fixed_passes=False)
    assert min(passes) >= 4, passes
