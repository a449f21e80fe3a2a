"""Every launch mode of the host-emulation build of _trace_nv under faults
half-way through a call, as one table.

A row is a mode: two tiny scenes of different meshes and materials, the
call, an input it refuses part-way, the program modules it compiles and
whether it takes a progress function. On a Simulator that served the first
scene, the call on the second meets in turn: the refused input, each of its
device allocations, copies and launches failing (every one, by position),
program files of a copied program directory that name an unknown set, and a
raising progress function. After each the failure is the expected one, no
more is alive than a successful call keeps, the same Simulator gives both
scenes what a fresh Simulator gives them, and deleting it leaves only the
scenes' allocations; the allocations, copies and launches of a new
Simulator's first call meet the same. A Simulator that traced a scene
deleted since then traces a new scene (of another mesh and material) as a
fresh one does. At
the end, with the scenes gone, nothing is allocated and no OptiX object
lives. The rows run a few at a time, one after another, in a child process (see
support/nv_emulation.py and support/child_rows.py); a failing row lists
each fault that broke it.
"""

import dataclasses
import pathlib
import textwrap

import pytest

from child_rows import row_result, rows_source, selected
from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)


@dataclasses.dataclass
class Row:
    name: str
    # Child source defining make(k) (k = 0, 1: two built scenes of different
    # meshes and materials), run(sim, scene, progress=None) and
    # refuse(sim, scene) (a call that is refused).
    source: str
    # What the refusal raises: (type name, start of the message).
    refused: tuple
    # The program modules the call on the second scene compiles; the
    # compile fault replaces each of them.
    modules: tuple
    takes_progress: bool = False


# Builders shared by the rows.
COMMON = """
        H = np.float32([-1.0, 1.0, 3.0])

        def ground(k, tiles=0, size=4, sensor=None):
            # The two-band Lambertian ground; the second scene adds a raised
            # box of its own material.
            s = scenes.lambertian_ground(_trace_nv, 0.3, size=size, extent=10.0, tiles=tiles, context=ctx, build=False)
            if k:
                s.upload_spectral_params(np.float32([0.3, 0.3, *scenes.SUN, *scenes.SKY, 0.6, 0.5]))
                s.add_material(scenes.LAMBERTIAN, 6, [], 0, "surface.lambertian")
                scenes.add_mesh(s, scenes.box((3, 3, 0), (7, 7, 2)), material_id=1, normals=True)
            if sensor is not None:
                s.set_sensor(0, *sensor, 10.0, 10.0, scenes.down_camera())
            s.build()
            return s

        def pulses(n=4):
            xy = np.linspace(1.5, 8.5, n)
            o = np.stack([xy, xy[::-1], np.full(n, 30.0)], axis=1).astype(np.float32).ravel()
            return o, np.tile(np.float32([0.0, 0.0, -1.0]), n), np.arange(n, dtype=np.float64) * 1e-3

        SOIL = np.array([[0.3, 0.2, 0.25, 0.1, 0.0, 0.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.1]], np.float32)
        VEG = np.array([[0.2, 0.1, 290, 0, 0, 0]], np.float32)
        MAP = np.int32([0, 1])

        def soil(k):
            # Soil (material 0), and in the second scene a crown (material 1) over it.
            s = scenes.new_scene(_trace_nv, ctx)
            s.add_material(0, 0, [], 0, "")
            s.add_material(0, 0, [], 0, "")
            scenes.add_mesh(s, scenes.quad(0, 0, 10, 10), material_id=0)
            if k:
                scenes.add_mesh(s, scenes.box((0, 0, 2), (5, 10, 4)), material_id=1)
            s.set_sensor(0, 4, 3, 4.0, 3.0, scenes.down_camera(z=10.0))
            s.build()
            return s

        def faces(k, primitive_arrays=True, bands=1, record=False):
            # One quad, and in the second scene a tilted one of another material.
            s = scenes.new_scene(_trace_nv, ctx)
            s.set_num_bands(bands)
            s.upload_spectral_params(np.linspace(0.1, 0.4, bands).astype(np.float32))
            scenes.add_mesh(s, scenes.quad(0, 0, 1, 1), material_id=0)
            s.add_material(0, 0, [])
            if k:
                v = np.float32([[2, 0, 0], [3, 0, 0.5], [3, 1, 0.5], [2, 1, 0]])
                s.add_instance(s.add_mesh(v, NO, np.int32([[0, 1, 2], [0, 2, 3]]), material_id=1), 0.0, 0.0, 0.0)
                s.add_material(0, 0, [0.5])
            s.set_populate_primitive_soa(primitive_arrays)
            s.build()
            if record:
                s.set_field_program_requirements(**scenes.requirements(workflow="energy_balance"))
            return s
"""

ROWS = [
    Row("backward", """
        make = ground
        def run(sim, s, progress=None):
            return sim.simulate(s, spp=2, max_depth=3, progress=progress)
        def refuse(sim, s):
            return sim.simulate(ground(1, sensor=(50000, 50000)), spp=1)
    """, ("OverflowError", "radiance of 2500000000 x 2 values exceeds"),
        ("backward_optical_diffuse", "optical_hit", "optical_miss"), takes_progress=True),
    Row("forward", """
        make = lambda k: ground(k, tiles=100)
        def run(sim, s, progress=None):
            return sim.simulate_forward(s, layer_heights=H, num_photons=1000, num_bands=2, progress=progress)
        def refuse(sim, s):
            return sim.simulate_forward(s, layer_heights=H[:1], num_photons=1000, num_bands=2)
    """, ("RuntimeError", "layer_heights needs at least 2 values"),
        ("forward_optical", "forward_optical_constant"), takes_progress=True),
    Row("brf", """
        make = lambda k: ground(k, tiles=100)
        DIRS = np.float32([0, 0, 1, 0.5, 0, 0.8660254])
        def run(sim, s, progress=None):
            return sim.simulate_forward(s, layer_heights=H, num_photons=1000, num_bands=2, brf_directions=DIRS,
                                        num_brf_dirs=2, progress=progress)
        def refuse(sim, s):
            return sim.simulate_forward(s, layer_heights=H, num_photons=1000, num_bands=2, brf_directions=DIRS[:4],
                                        num_brf_dirs=2)
    """, ("ValueError", "brf_directions must hold 3 values per BRF direction"),
        ("forward_optical", "forward_optical_constant"), takes_progress=True),
    Row("flux", """
        make = lambda k: ground(k, tiles=100)
        def run(sim, s, progress=None):
            return sim.simulate_flux(s, 2, 2, 1000, 2, decompose=True, progress=progress)
        def refuse(sim, s):
            return sim.simulate_flux(s, 2, 2, 0, 2)
    """, ("RuntimeError", "simulate_flux: num_photons must be > 0"),
        ("forward_flux", "forward_flux_constant"), takes_progress=True),
    Row("four_component", """
        make = ground
        # Two passes (a pass unit is a row of one sample: 4 samples of the
        # 4 rows make one), with the pixels' states between them.
        _orvik_interrupt_seam.force_pass_units(16)
        def run(sim, s, progress=None):
            return sim.simulate_four_component(s, 6, 0)
        def refuse(sim, s):
            return sim.simulate_four_component(ground(1, sensor=(0, 4)), 4, 0)
    """, ("RuntimeError", "FourComponentImager requires a sensor with a positive image size."),
        ("four_component",)),
    Row("passive_microwave", """
        make = soil
        def run(sim, s, progress=None):
            return sim.simulate_microwave(s, spp=2, mw_soil_params=SOIL, mw_veg_params=VEG, material_map=MAP)
        def refuse(sim, s):
            return sim.simulate_microwave(s, spp=2, mw_soil_params=SOIL, mw_veg_params=VEG,
                                          material_map=np.int32([0, 2]))
    """, ("ValueError", "material_map[1] = 2 is outside [-1, 2)"),
        ("passive_microwave", "microwave_hit", "microwave_miss")),
    Row("active_microwave", """
        make = soil
        def run(sim, s, progress=None):
            return sim.simulate_active_microwave(s, spp=2, mw_soil_params=SOIL, mw_veg_params=VEG, material_map=MAP)
        def refuse(sim, s):
            return sim.simulate_active_microwave(s, spp=2, n_channels=2)
    """, ("ValueError", "n_channels must be 1 or 4, got 2"), ("active_microwave",)),
    Row("energy_balance", """
        make = faces
        def run(sim, s, progress=None):
            return sim.run_energy_balance(s, n_samples=8, sun_irradiance=800.0, sky_diffuse_radiance=50.0)
        def refuse(sim, s):
            return sim.run_energy_balance(faces(1, primitive_arrays=False), n_samples=8)
    """, ("RuntimeError", "EB RRT: scene has no instance tables."), ("energy_balance_radiation",)),
    Row("energy_balance_multiband", """
        make = lambda k: faces(k, bands=2, record=True)
        def run(sim, s, progress=None):
            return sim.run_energy_balance_multiband(s, 2, n_samples=8, sun_irradiance=np.float32([800, 400]),
                                                    sky_diffuse_radiance=np.float32([50, 25]))
        def refuse(sim, s):
            return sim.run_energy_balance_multiband(faces(1, primitive_arrays=False, bands=2, record=True), 2,
                                                    n_samples=8)
    """, ("RuntimeError", "EB multiband RRT: scene has no instance tables."),
        ("energy_balance_radiation_mesh", "energy_balance_radiation_mesh_constant")),
    Row("leaf_reverse_transfer", """
        from leaf_transfer_requests import canopy_samples, vegetation_scene
        def make(k):
            return vegetation_scene(_trace_nv, context=ctx, leaves=((0.4, 0.4, 0.5), (0.2, 0.1, 0.6))[k])[0]
        SAMPLES = canopy_samples(8, 1, 1, 4)
        def run(sim, s, progress=None):
            return sim.run_turbid_leaf_rrt(s, **SAMPLES)
        def refuse(sim, s):
            rows = np.zeros((2, 1), np.float32)
            return sim.run_turbid_leaf_rrt(s, **{**SAMPLES, "medium_reflectance": rows,
                                                 "medium_back_reflectance": rows, "medium_transmittance": rows})
    """, ("RuntimeError", "medium optics row count must match scene media"), ("energy_balance_radiation",)),
    Row("lidar_waveform", """
        make = ground
        def run(sim, s, progress=None):
            return sim.simulate_lidar(s, *pulses(), 4, beam_samples_per_dim=3)
        def refuse(sim, s):
            return sim.simulate_lidar(s, *pulses(), 4, max_returns_per_pulse=0)
    """, ("ValueError", "LiDAR max_returns_per_pulse must be positive"),
        ("time_resolved_active", "time_resolved_active_constant")),
    Row("lidar_direct", """
        make = ground
        def run(sim, s, progress=None):
            return sim.simulate_lidar(s, *pulses(), 4, direct_mode=True)
        def refuse(sim, s):
            o, d, t = pulses()
            t[2] = np.nan
            return sim.simulate_lidar(s, o, d, t, 4, direct_mode=True)
    """, ("ValueError", "transient pulse emission times must be finite"),
        ("time_resolved_active", "time_resolved_active_constant")),
]

# The faults, run by the child on the second scene of a Simulator that
# served the first; the problems found come back as text.
HARNESS = """
        import gc, shutil, tempfile
        from _trace_nv import Simulator

        def same(x, y):
            # Float atomics add in any order: equal to rounding.
            return len(x) == len(y) and all(a.shape == b.shape and a.dtype == b.dtype and
                                            np.allclose(a, b, rtol=1e-5, atol=1e-12, equal_nan=True)
                                            for a, b in zip(x, y))

        problems = []
        # What rows before this one in the child left (nothing when they pass).
        before = seam.live_allocations(), seam.live_optix_objects()
        built = [make(0), make(1)]
        baseline = seam.live_allocations()

        def fresh(scene):
            s = Simulator(ctx, programs)
            r = arrays(run(s, scene))
            del s
            gc.collect()
            return r

        reference = [fresh(built[0]), fresh(built[1])]
        if seam.live_allocations() != baseline:
            problems.append("a fresh Simulator left allocations behind")

        def warmed(directory=programs):
            s = Simulator(ctx, directory)
            run(s, built[0])
            return s

        s = warmed()
        run(s, built[1])
        kept = seam.live_allocations()
        del s
        gc.collect()

        def attempt(label, expected, call, simulator=warmed, arm=None, restore=None):
            # One failing call on the second scene, then what it left.
            s = simulator()
            seam.reset()
            if arm is not None:
                arm()
            failure = error(lambda: call(s))
            seam.reset()
            if restore is not None:
                restore()
            if failure is None:
                problems.append(f"{label}: the call did not fail")
            elif not (failure[0] == expected[0] and failure[1].startswith(expected[1])):
                problems.append(f"{label}: {failure} instead of {list(expected)}")
            left = seam.live_allocations()
            if left[0] > kept[0] or left[1] > kept[1]:
                problems.append(f"{label}: {left} alive after the failure, {kept} after a success")
            for k in (0, 1):
                out = []
                e = error(lambda: out.append(arrays(run(s, built[k]))))
                if e is not None:
                    problems.append(f"{label}: the next call on scene {k} raised {e}")
                elif not same(out[0], reference[k]):
                    problems.append(f"{label}: the next call on scene {k} differs from a fresh Simulator's")
            del s
            gc.collect()
            if seam.live_allocations() != baseline:
                problems.append(f"{label}: deleting the Simulator left {seam.live_allocations()}, not {baseline}")

        # An input refused part-way.
        attempt("refused input", REFUSED, lambda s: refuse(s, built[1]))

        # Every device allocation, copy and launch of the call, by position,
        # on a Simulator that served the first scene and on a new one.
        counts = {}
        faults = (("cudaMalloc", "CUDA: "), ("cudaMemcpy", "CUDA: "), ("optixLaunch", "OptiX: "))
        for served, simulator in (("", warmed), ("first call, ", lambda: Simulator(ctx, programs))):
            for kind, text in faults:
                s = simulator()
                seam.reset()
                run(s, built[1])
                counts[served + kind] = seam.counters()[kind]
                del s
                gc.collect()
                for after in range(counts[served + kind]):
                    attempt(f"{served}{kind} #{after}", ("RuntimeError", text), lambda s: run(s, built[1]),
                            simulator=simulator, arm=lambda: seam.fail_next(kind, after))

        # Program files of a copied directory naming an unknown set, restored
        # after the failure; the Simulator compiles them for the first time.
        copy = tempfile.mkdtemp()
        for name in os.listdir(programs):
            if os.path.isfile(os.path.join(programs, name)):
                shutil.copy(os.path.join(programs, name), copy)

        def break_modules():
            for name in MODULES:
                with open(os.path.join(copy, name + ".optixir"), "w") as f:
                    f.write("ORVIK emulated OptiX module\\nprogram_set no_such_set\\nsha256 " + "0" * 64 + "\\n")

        def restore_modules():
            for name in MODULES:
                shutil.copy(os.path.join(programs, name + ".optixir"), copy)

        attempt("module compile", ("RuntimeError", "Module create failed: "), lambda s: run(s, built[1]),
                simulator=lambda: Simulator(ctx, copy), arm=break_modules, restore=restore_modules)
        shutil.rmtree(copy)

        # A progress function that raises.
        if TAKES_PROGRESS:
            def stop(*arguments):
                raise ValueError("stop here")
            attempt("progress", ("ValueError", "stop here"), lambda s: run(s, built[1], progress=stop))

        # A scene deleted between two calls and another made in its place.
        s = Simulator(ctx, programs)
        for k in (0, 1, 0, 1):
            scene = make(k)
            got = arrays(run(s, scene))
            if not same(got, reference[k]):
                problems.append(f"a new scene after a deleted one ({k}): differs from a fresh Simulator's")
            del scene
            gc.collect()
        del s

        del built
        gc.collect()
        if seam.live_allocations() != before[0]:
            problems.append(f"with the scenes gone, {seam.live_allocations()} stay allocated, not {before[0]}")
        if seam.live_optix_objects() != before[1]:
            problems.append(f"OptiX objects alive at the end: {seam.live_optix_objects()}, not {before[1]}")
        result = {"problems": problems, "counts": counts, "before": [list(before[0]), before[1]]}
"""


# Rows per child: one child for every row would run for half a minute.
ROWS_PER_CHILD = 4


@pytest.fixture(scope="module")
def faulted(nv_emulation, request):
    """row name -> (results of its group of rows, the group's first row): the
    rows this session runs, a few in each child, each in a function of its
    own that starts as a new child does (passes at their largest size):
    every row ends with nothing allocated."""
    chosen = selected(request, "test_every_fault_leaves_the_scene_and_simulator_usable", "row",
                      key=lambda row: row.name)
    rows = [row for row in ROWS if row.name in chosen]
    groups = [rows[i:i + ROWS_PER_CHILD] for i in range(0, len(rows), ROWS_PER_CHILD)]
    done = {}

    def results(name):
        group = next(g for g in groups if name in [row.name for row in g])
        if group[0].name not in done:
            bodies = {row.name: f"REFUSED = {tuple(row.refused)!r}\nMODULES = {tuple(row.modules)!r}\n"
                                f"TAKES_PROGRESS = {row.takes_progress!r}\n" + textwrap.dedent(row.source)
                                + textwrap.dedent(HARNESS) for row in group}
            source = child_geometry(TESTS) + """
        import os
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
""" + COMMON + rows_source(bodies, start="import _orvik_interrupt_seam\n_orvik_interrupt_seam.force_pass_units(2**62)")
            done[group[0].name] = nv_emulation.run(source)[0]
        return done[group[0].name], group[0].name

    return results


@pytest.mark.parametrize("row", [pytest.param(r, id=r.name) for r in ROWS])
def test_every_fault_leaves_the_scene_and_simulator_usable(faulted, row):
    results, first = faulted(row.name)
    result = row_result(results, row.name)
    assert result["problems"] == [], f"{row.name}: " + "; ".join(result["problems"])
    if row.name == first:
        # Where the child's rows start: nothing allocated, no OptiX object.
        assert result["before"] == [[0, 0], {"modules": 0, "groups": 0, "pipelines": 0}]
    # Each fault kind had calls to hit.
    assert all(count > 0 for count in result["counts"].values()), result["counts"]
