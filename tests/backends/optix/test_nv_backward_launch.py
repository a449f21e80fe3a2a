"""The backward image launch of the host-emulation build of _trace_nv
(Simulator.simulate): which program a scene runs and the key that proves it
serves the scene, passes and progress, the optional outputs, the refusals
before any device work, and device faults that leave the Simulator usable;
each run in a child process (see support/nv_emulation.py)."""

import hashlib
import pathlib

import pytest

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)

CHILD = child_geometry(TESTS) + """
        import os, hashlib, textured_scenes as ts
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)

        def textured(bands, profile="sampled"):
            # A textured Lambertian ground of `bands` bands, 2 x 2 pixels.
            scene = scenes.new_scene(_trace_nv, ctx)
            v, i = scenes.quad(0, 0, 10, 10)
            scene.add_instance(scene.add_mesh(v, scenes.vertex_normals(v, i), i), 0.0, 0.0, 0.0)
            scene.set_num_bands(bands)
            wavelengths = np.linspace(400.0, 900.0, bands).astype(np.float32)
            scene.upload_spectral_params(np.repeat(np.float32([0.3, 1000.0, 20.0]), bands))
            scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
            scene.set_thermal_mode(False, wavelengths.tolist())
            scene.set_emitter(0, scenes.sun_direction(30.0), bands)
            scene.set_sky(2 * bands)
            scene.set_sensor(0, 2, 2, 10.0, 10.0, ts.NADIR)
            texture = scene.add_texture2d(2, 2, bands, np.full(4 * bands, 0.4, np.float32), wavelengths, 1, 0, 0,
                                          0.0, world_to_texel=ts.HALVES)
            scene.bind_material_texture(0, ts.FRONT_REFLECTANCE, texture)
            scene.set_field_program_requirements(**ts.texture_record(profile=profile))
            scene.build()
            return scene

        def sif_only():
            scene = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx, build=False)
            scene.set_sif_only_mode(True)
            scene.build()
            return scene

        def image(result):
            # Every array of a result, as lists.
            return {key: ({k: v.tolist() for k, v in value.items()} if isinstance(value, dict) else value.tolist())
                    for key, value in result.items() if key != "_execution"}
"""


def module_identity(folder, module):
    """The optical program identity: SHA-256 of the module's, "optical_hit"'s and "optical_miss"'s files joined."""
    joined = b"".join((folder / f"{name}.optixir").read_bytes() for name in (module, "optical_hit", "optical_miss"))
    return hashlib.sha256(joined).hexdigest()


BACKWARD_MODULES = ["backward_optical_passive_sampled", "backward_optical_reflected_sampled",
                    "backward_optical_reflected_reconstructed", "backward_optical_sif_state",
                    "backward_optical_thermal", "backward_optical_thermal_sampled", "backward_optical",
                    "backward_optical_turbid", "backward_optical_turbid_diffuse", "backward_optical_diffuse"]


def test_each_scene_runs_its_variant_under_a_covering_key(nv_emulation):
    # The module a run used is the one whose identity its record carries.
    cases = {
        "textured 128 bands": ("textured(128)", "optix:optical_surface:mesh:sampled:128:v1", "sampled",
                               "backward_optical_reflected_sampled"),
        "textured 129 bands": ("textured(129)", "optix:optical_surface:mesh:sampled:129:v1", "sampled",
                               "backward_optical"),
        "textured reconstructed": ("ts.textured_ground(_trace_nv, ctx, rgb=True)",
                                   "optix:optical_surface:mesh:reconstructed:128:v1", "reconstructed",
                                   "backward_optical_reflected_reconstructed"),
        "turbid, every material diffuse": ("scenes.vegetation_box(_trace_nv, 1.0)",
                                           "optix:optical_surface:turbid:reconstructed:1:v1", "reconstructed",
                                           "backward_optical_turbid_diffuse"),
        "homogeneous medium": ("scenes.absorbing_slab(_trace_nv)",
                               "optix:optical_surface:turbid:reconstructed:1:v1", "reconstructed",
                               "backward_optical_turbid"),
        "thermal untextured": ("scenes.black_body_ground(_trace_nv)", "optix:thermal_surface:mesh:constant:128:v1",
                               "constant", "backward_optical_thermal"),
        "SIF only": ("sif_only()", "optix:optical_surface:mesh:constant:2:v1", "constant", "backward_optical"),
        "reflected diffuse": ("scenes.lambertian_ground(_trace_nv, 0.3, context=ctx)",
                              "optix:optical_surface:mesh:constant:2:v1", "constant", "backward_optical_diffuse"),
    }
    source = CHILD + "\n        result = {}\n"
    for name, (builder, _, _, _) in cases.items():
        source += f"        result[{name!r}] = sim.simulate({builder}, spp=1)['_execution']\n"
    result, _ = nv_emulation.run(source)
    programs = nv_emulation.folder / "_trace_nv_programs"
    identities = {module_identity(programs, module): module for module in BACKWARD_MODULES}
    assert len(identities) == len(BACKWARD_MODULES)
    for name, (_, key, profile, module) in cases.items():
        record = result[name]
        assert (record["field_program_key"], record["field_program_profile"]) == (key, profile), name
        assert identities.get(record["field_program_source_sha256"]) == module, name
        assert record["backend"] == "optix" and record["workflow"] == "optical_backward", name
        assert record["executor"] == "optix.cuda.optical_backward" and record["native"] is True, name
        assert record["field_program_requirements"] == "0123456789abcdef" * 4, name
        assert record["pipeline_create_jit_seconds"] >= 0 and record["dispatch_seconds"] >= 0, name


def test_passes_progress_and_the_optional_outputs(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx)
        calls = []
        # Passes of 16 samples of the 8 rows: progress after each, in samples.
        import _orvik_interrupt_seam
        _orvik_interrupt_seam.force_pass_units(16 * 8)
        twenty = sim.simulate(scene, spp=20, progress=lambda *a: calls.append(a))
        _orvik_interrupt_seam.force_pass_units(2**62)
        single = sim.simulate(scene, spp=1, outputs=("standard_error",))
        full = sim.simulate(scene, spp=3, outputs=("radiance", "event_aov", "scattering_order", "standard_error"),
                            max_output_order=2)
        aov = full["event_aov"]

        # A progress function that raises ends the call with its error; the
        # call's tallies go, the next call gives the same image.
        settled = seam.live_allocations()
        def stop(done, total, ms):
            raise ValueError("stop here")
        stopped = error(lambda: sim.simulate(scene, spp=40, progress=stop, outputs=("event_aov", "standard_error")))
        after_stop = seam.live_allocations()
        again = sim.simulate(scene, spp=20)
        # The scene stays pinned through the callbacks.
        def edit(done, total, ms):
            scene.set_sky(4)
        edited = error(lambda: sim.simulate(scene, spp=1, progress=edit))
        scene.set_sky(4)
        result = {
            "calls": calls, "keys": sorted(twenty), "single_keys": sorted(single),
            "single_se": single["standard_error"].tolist(), "shape": list(single["payload"].shape),
            "full_keys": sorted(full), "aov_keys": list(aov), "aov_shapes": [list(a.shape) for a in aov.values()],
            "aov_sum": float(np.abs(sum(aov.values()) - full["payload"]).max() / full["payload"].max()),
            "orders_shape": list(full["scattering_order"].shape), "se_shape": list(full["standard_error"].shape),
            "dtypes": sorted({str(a.dtype) for a in (full["payload"], full["standard_error"],
                                                   full["scattering_order"], *aov.values())}),
            "stopped": stopped, "settled": settled, "after_stop": after_stop,
            "same": bool(np.array_equal(again["payload"], twenty["payload"])), "edited": edited,
        }
    """)
    (done1, total1, t1), (done2, total2, t2) = result["calls"]
    assert (done1, total1, done2, total2) == (16, 20, 20, 20) and 0 <= t1 <= t2
    assert result["keys"] == ["_execution", "payload"]
    assert result["single_keys"] == ["_execution", "payload", "standard_error"]
    assert result["shape"] == [8, 8, 2]
    assert result["single_se"] == [[[0.0, 0.0]] * 8] * 8
    assert result["full_keys"] == ["_execution", "event_aov", "payload", "scattering_order", "standard_error"]
    assert result["aov_keys"] == ["surface", "medium", "environment", "emission"]
    assert result["aov_shapes"] == [[8, 8, 2]] * 4
    assert result["aov_sum"] <= 1e-6
    assert result["orders_shape"] == [4, 8, 8, 2] and result["se_shape"] == [8, 8, 2]
    assert result["dtypes"] == ["float32"]
    assert result["stopped"] == ["ValueError", "stop here"]
    assert result["after_stop"] == result["settled"]
    assert result["same"] is True
    assert result["edited"][0] == "RuntimeError"
    assert result["edited"][1].endswith("it cannot be built or changed until the query returns")


def test_refusals_come_in_order_before_any_device_work(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        unbuilt = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx, build=False)
        no_record = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx, record=False)
        scene = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx)
        import tempfile, shutil
        empty = tempfile.mkdtemp()
        partial = tempfile.mkdtemp()
        for name in ("optical_hit", "optical_miss"):
            shutil.copy(os.path.join(programs, name + ".optixir"), partial)
        errors = {
            # An unbuilt scene without a record: the build is named first.
            "unbuilt": error(lambda: _trace_nv.Simulator(ctx, empty).simulate(unbuilt)),
            "no record": error(lambda: _trace_nv.Simulator(ctx, empty).simulate(no_record)),
            "no programs": error(lambda: _trace_nv.Simulator(ctx, empty).simulate(scene)),
            "no variant program": error(lambda: _trace_nv.Simulator(ctx, partial).simulate(scene)),
            "no scene": error(lambda: sim.simulate(None)),
            "unconstructed": error(lambda: _trace_nv.Simulator.__new__(_trace_nv.Simulator).simulate(scene)),
        }
        # Arguments and sizes are refused before anything is allocated.
        sim.simulate(scene, spp=1)
        def sized(width, height, kind=0, extent=(8.0, 8.0), fov=60.0):
            s = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx, size=1, build=False)
            s.set_sensor(kind, width, height, *extent, scenes.down_camera(), fov)
            s.build()
            return s
        cases = [
            (scene, dict(spp=0)), (scene, dict(spp=-3)), (scene, dict(outputs=("Radiance",))),
            (scene, dict(outputs=("scattering_order",), max_output_order=-1)),
            (sized(50000, 50000), {}),
            (sized(16384, 16384), dict(outputs=("event_aov",))),
            (scene, dict(outputs=("scattering_order",), max_output_order=2**31 - 1)),
            (sized(5000000, 1), {}), (sized(0, 4), {}), (sized(4, 0, kind=1), {}),
            (sized(4, 4, extent=(0.0, 8.0)), {}), (sized(4, 4, extent=(8.0, -1.0)), {}),
            (sized(4, 4, kind=3, extent=(8.0, 0.0), fov=40.0), {}),
        ]
        before = seam.live_allocations()
        seam.reset()
        refused = [error(lambda: sim.simulate(s, **kw)) for s, kw in cases]
        result = {"errors": errors, "empty": empty, "partial": partial, "refused": refused,
                  "allocations": seam.counters()["cudaMalloc"], "launches": seam.counters()["optixLaunch"],
                  "live": seam.live_allocations() == before,
                  "after": bool(np.asarray(sim.simulate(scene, spp=1)["payload"]).all())}
    """)
    errors, empty, partial = result["errors"], result["empty"], result["partial"]
    assert errors["unbuilt"] == ["RuntimeError", "Scene not built. Call scene.build() first."]
    assert errors["no record"] == ["RuntimeError", "Field program requirement mismatch: native scene has no "
                                   "compiler Field requirements. No fallback was performed."]
    assert errors["no programs"] == ["RuntimeError", f"Cannot open PTX file: {empty}/optical_hit.ptx"]
    assert errors["no variant program"] == ["RuntimeError",
                                            f"Cannot open PTX file: {partial}/backward_optical_diffuse.ptx"]
    assert errors["no scene"][0] == errors["unconstructed"][0] == "TypeError"
    assert result["refused"] == [
        ["ValueError", "spp must be positive"],
        ["ValueError", "spp must be positive"],
        ["ValueError", "unknown optical output name: Radiance"],
        ["ValueError", "max_output_order must be non-negative"],
        ["OverflowError", "radiance of 2500000000 x 2 values exceeds native device indexing"],
        ["OverflowError", "event_aov of 2147483648 values exceeds native device indexing"],
        ["OverflowError", "scattering_order of 274877907072 values exceeds native device indexing"],
        ["ValueError", "sensor width 5000000 exceeds the 4194304 paths of one launch"],
        ["ValueError", "sensor image size must be positive, got 0 x 4"],
        ["ValueError", "sensor image size must be positive, got 4 x 0"],
        *[["ValueError", "orthographic sensor extent must be positive"]] * 3,
    ]
    assert (result["allocations"], result["launches"]) == (0, 0)
    assert result["live"] is True and result["after"] is True


@pytest.mark.parametrize("fault", [("cudaMalloc", "CUDA: AOV alloc - "), ("optixLaunch", "OptiX: launch ("),
                                   ("cudaMemset", "CUDA: film zero - ")], ids=["AOV alloc", "launch", "film zero"])
def test_a_device_fault_frees_the_call_and_keeps_the_simulator(nv_emulation, fault):
    kind, text = fault
    result, _ = nv_emulation.run(CHILD + f"""
        scene = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx)
        outputs = ("event_aov", "standard_error", "scattering_order")
        first = sim.simulate(scene, spp=4, outputs=outputs)
        own = seam.live_allocations()
        objects = seam.live_optix_objects()
        # The k-th call of the kind that fails with the wanted text.
        failure = None
        for after in range(12):
            seam.reset()
            seam.fail_next({kind!r}, after)
            failure = error(lambda: sim.simulate(scene, spp=4, outputs=outputs))
            if failure and failure[1].startswith({text!r}):
                break
        left = seam.live_allocations()
        again = sim.simulate(scene, spp=4, outputs=outputs)
        fresh = _trace_nv.Simulator(ctx, programs).simulate(scene, spp=4, outputs=outputs)
        result = {{"failure": failure, "own": own, "left": left, "objects": objects == seam.live_optix_objects(),
                  "same": image(again) == image(first) == image(fresh)}}
    """)
    assert result["failure"][0] == "RuntimeError" and result["failure"][1].startswith(text)
    assert result["left"] == result["own"]
    assert result["objects"] is True
    assert result["same"] is True


def test_the_depth_override_of_the_flux_launch_leaves_the_image_alone(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = ts.textured_canopy(_trace_nv, ctx, textured=False, leaves=60)
        deep = sim.simulate(scene, spp=2, max_depth=16)["payload"]
        shallow = sim.simulate(scene, spp=2, max_depth=1)["payload"]
        os.environ["ORVIK_MAX_DEPTH"] = "1"
        overridden = _trace_nv.Simulator(ctx, programs).simulate(scene, spp=2, max_depth=16)["payload"]
        result = {"depth matters": bool(deep.mean() > shallow.mean()), "same": bool(np.array_equal(deep, overridden))}
    """)
    assert result == {"depth matters": True, "same": True}
