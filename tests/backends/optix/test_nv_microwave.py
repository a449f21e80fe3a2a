"""The microwave images of the host-emulation build of _trace_nv
(Simulator.simulate_microwave, simulate_active_microwave): flat soil against
the soil rows, the refusals made before any device work, the payload, what a
second call reuses and the device faults, and the closed forms of crowns and
trunks; each run in a child process (see support/nv_emulation.py). The
images against the Vulkan wavefront: test_nv_microwave_vulkan.py."""

import math
import pathlib

import numpy as np

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)

# A 10 m soil square (material 0) seen at nadir by a 4 x 3 orthographic
# camera over its middle.
CHILD = child_geometry(TESTS) + """
        import os
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
        SOIL = np.array([[0.3, 0.2, 0.25, 0.1, 0.0, 0.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.1]], np.float32)

        def flat_soil(width=4, height=3, build=True):
            scene = scenes.new_scene(_trace_nv, ctx)
            scene.add_material(0, 0, [], 0, "")
            scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10), material_id=0)
            scene.set_sensor(0, width, height, 4.0, 3.0, scenes.down_camera(z=10.0))
            if build:
                scene.build()
            return scene
"""


def test_flat_soil_matches_the_soil_rows_at_nadir(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = flat_soil()
        common = dict(spp=4, atm_tau=0.0, mw_soil_params=SOIL, material_map=np.array([0], np.int32))
        passive = {c: sim.simulate_microwave(scene, n_channels=c, **common)["payload"].tolist() for c in (1, 2, 4)}
        active = {c: sim.simulate_active_microwave(scene, n_channels=c, **common)["payload"].tolist() for c in (1, 4)}
        result = {"passive": passive, "active": active,
                  "passive_row": _trace_nv._evaluate_microwave_soil(1.4e9, SOIL[0], [1.0]).tolist()[0],
                  "active_row": _trace_nv._evaluate_microwave_soil(4.35e8, SOIL[0], [1.0], True).tolist()[0]}
    """)
    th, tv, rh, rv = result["passive_row"]
    assert 50.0 < th < 290.0 and 0.05 < rh < 0.95
    passive = {int(c): np.asarray(v) for c, v in result["passive"].items()}
    assert passive[2].shape == (3, 4, 2)
    # The reflected sky is the cosmic background: 2.7 K times the reflectivity.
    assert np.abs(passive[2][..., 0] - th).max() <= 1.0 and np.abs(passive[2][..., 1] - tv).max() <= 1.0
    np.testing.assert_allclose(passive[1][..., 0], passive[2].mean(axis=2), rtol=1e-6)
    np.testing.assert_allclose(passive[4][..., 0], passive[2].sum(axis=2), rtol=1e-6)
    np.testing.assert_allclose(passive[4][..., 1], passive[2][..., 1] - passive[2][..., 0], rtol=1e-5, atol=1e-4)
    active = {int(c): np.asarray(v) for c, v in result["active"].items()}
    row = np.asarray(result["active_row"])
    assert row.min() > 0.0
    np.testing.assert_allclose(active[4], np.broadcast_to(row, (3, 4, 4)), rtol=1e-3)
    np.testing.assert_allclose(active[1][..., 0], row.sum(), rtol=1e-3)


def test_samples_in_passes_average_as_in_one(nv_emulation):
    # 32,768 samples of each of the 4 pixels make a pass: 65,541 run in three
    # that carry each pixel's sums. Every nadir ray sees the same soil.
    result, _ = nv_emulation.run(CHILD + """
        scene = flat_soil(2, 2)
        common = dict(atm_tau=0.0, mw_soil_params=SOIL, material_map=np.array([0], np.int32), n_channels=4)
        result = [[f(scene, spp=spp, **common)["payload"].tolist() for spp in (4, 65541)]
                  for f in (sim.simulate_microwave, sim.simulate_active_microwave)]
    """)
    # The f32 sums of 65,541 values round to about 1e-4.
    for one, passes in result:
        np.testing.assert_allclose(passes, one, rtol=1e-3, atol=1e-3)


def test_refusals_come_before_any_device_work(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = flat_soil()
        soil = dict(mw_soil_params=SOIL)
        no_columns, no_rows = flat_soil(0, 3), flat_soil(4, 0)
        cases = {
            "unbuilt": lambda: sim.simulate_microwave(flat_soil(build=False)),
            "unbuilt active": lambda: sim.simulate_active_microwave(flat_soil(build=False)),
            # An empty film was returned as if rendered.
            "no pixels": lambda: sim.simulate_microwave(no_columns, **soil),
            "no rows, active": lambda: sim.simulate_active_microwave(no_rows, **soil),
            "zero frequency": lambda: sim.simulate_microwave(scene, frequency=0.0),
            "negative frequency": lambda: sim.simulate_active_microwave(scene, frequency=-1e9),
            "no samples": lambda: sim.simulate_microwave(scene, spp=0),
            "no depth": lambda: sim.simulate_active_microwave(scene, max_depth=0),
            "three channels": lambda: sim.simulate_microwave(scene, n_channels=3),
            "two active channels": lambda: sim.simulate_active_microwave(scene, n_channels=2),
            "entry past the materials": lambda: sim.simulate_microwave(
                scene, material_map=np.array([-1, 1], np.int32), **soil),
            "entry below -1": lambda: sim.simulate_active_microwave(scene, material_map=np.array([-2], np.int32)),
            "entry without materials": lambda: sim.simulate_microwave(scene, material_map=np.array([0], np.int32)),
            "NaN air": lambda: sim.simulate_microwave(scene, air_temperature=np.nan, **soil),
            "negative atm_tau": lambda: sim.simulate_active_microwave(scene, atm_tau=-1.0, **soil),
            "hot air": lambda: sim.simulate_microwave(scene, air_temperature=1e30, **soil),
            "hot air, active": lambda: sim.simulate_active_microwave(scene, air_temperature=1e30, **soil),
            "opaque air": lambda: sim.simulate_active_microwave(scene, atm_tau=1e30, **soil),
            "opaque air, passive": lambda: sim.simulate_microwave(scene, atm_tau=41.0, **soil),
            "frequency 3e38": lambda: sim.simulate_microwave(scene, frequency=3e38, **soil),
            # An all-zero radar image came back as success.
            "frequency 1e-45": lambda: sim.simulate_active_microwave(scene, frequency=1e-45, **soil),
            "frequency 2": lambda: sim.simulate_microwave(scene, frequency=2.0, **soil),
            "infinite soil": lambda: sim.simulate_active_microwave(
                scene, mw_soil_params=np.where(np.arange(12) == 7, np.inf, SOIL).astype(np.float32)),
            "NaN crown": lambda: sim.simulate_microwave(
                scene, mw_veg_params=np.full((1, 8), np.nan, np.float32), **soil),
            "NaN trunk axis": lambda: sim.simulate_active_microwave(
                scene, mw_trunk_params=np.float32([[0.2, 10, 0.5, 293, 0, 0, np.nan]]), **soil),
            "NaN specular": lambda: sim.simulate_microwave(
                scene, mw_trunk_params=np.float32([[0.2, 10, 0.5, 293, 0, 0, 1]]), mw_trunk_mueller_luts=[(
                    np.full((1, 1, 1, 4, 4), 0.01, np.float32), np.ones(1, np.float32), np.ones(1, np.float32),
                    np.full((2, 4, 4), np.nan, np.float32))], **soil),
        }
        errors = {}
        for name, call in cases.items():
            seam.reset()
            errors[name] = error(call) + [seam.counters()["cudaMalloc"], seam.counters()["optixLaunch"]]
        out = sim.simulate_microwave(scene, spp=1)
        active = sim.simulate_active_microwave(scene, spp=1, n_channels=1)
        result = {"errors": errors, "shape": list(out["payload"].shape), "dtype": str(out["payload"].dtype),
                  "keys": list(out), "executors": [out["_execution"]["executor"], active["_execution"]["executor"]],
                  "workflows": [out["_execution"]["workflow"], active["_execution"]["workflow"]],
                  "field keys": [k for k in out["_execution"] if k.startswith("field_program")],
                  "active shape": list(active["payload"].shape)}
    """)
    refused = {name: (kind, text) for name, (kind, text, _, _) in result["errors"].items()}
    assert refused == {
        "unbuilt": ("RuntimeError", "Scene not built. Call scene.build() first."),
        "unbuilt active": ("RuntimeError", "Scene not built. Call scene.build() first."),
        "no pixels": ("ValueError", "sensor image size must be positive, got 0 x 3"),
        "no rows, active": ("ValueError", "sensor image size must be positive, got 4 x 0"),
        "zero frequency": ("ValueError", "frequency must be a positive number of Hz"),
        "negative frequency": ("ValueError", "frequency must be a positive number of Hz"),
        "no samples": ("ValueError", "spp must be >= 1"),
        "no depth": ("ValueError", "max_depth must be >= 1"),
        "three channels": ("ValueError", "n_channels must be 1, 2 or 4, got 3"),
        "two active channels": ("ValueError", "n_channels must be 1 or 4, got 2"),
        "entry past the materials": ("ValueError", "material_map[1] = 1 is outside [-1, 1)"),
        "entry below -1": ("ValueError", "material_map[0] = -2 is outside [-1, 0)"),
        "entry without materials": ("ValueError", "material_map[0] = 0 is outside [-1, 0)"),
        "NaN air": ("ValueError", "microwave air_temperature and atmosphere_tau must be finite and not negative"),
        "negative atm_tau": ("ValueError", "microwave air_temperature and atmosphere_tau must be finite and not negative"),
        # An image summed over its samples would overflow; an atmosphere
        # past the bound hides the scene (the radar image is all zeros).
        "hot air": ("ValueError", "microwave air_temperature must be at most 1e20"),
        "hot air, active": ("ValueError", "microwave air_temperature must be at most 1e20"),
        "opaque air": ("ValueError", "microwave atmosphere_tau must be at most 40"),
        "opaque air, passive": ("ValueError", "microwave atmosphere_tau must be at most 40"),
        "frequency 3e38": ("ValueError", "frequency must be at most 1e20 Hz"),
        "frequency 1e-45": ("ValueError", "frequency must be at least 1e6 Hz"),
        "frequency 2": ("ValueError", "frequency must be at least 1e6 Hz"),
        "infinite soil": ("ValueError", "mw_soil_params contains a non-finite value"),
        "NaN crown": ("ValueError", "mw_veg_params contains a non-finite value"),
        "NaN trunk axis": ("ValueError", "mw_trunk_params contains a non-finite value"),
        "NaN specular": ("ValueError", "mw_trunk_mueller_luts contains a non-finite value"),
    }
    assert {name: tuple(e[2:]) for name, e in result["errors"].items()} == {name: (0, 0) for name in refused}
    assert result["shape"] == [3, 4, 2] and result["active shape"] == [3, 4, 1] and result["dtype"] == "float32"
    assert result["keys"] == ["payload", "_execution"]
    assert result["executors"] == ["optix.cuda.passive_microwave", "optix.cuda.active_microwave"]
    assert result["workflows"] == ["passive_microwave", "active_microwave"]
    assert result["field keys"] == [] or all(not k for k in result["field keys"])


# Each side of the two bounds, and the everyday L band.
FREQUENCIES = [1e-45, 2.0, 9.9e5, 1e6, 1.4e9, 1e20, 2e20]


def test_the_images_take_the_frequencies_the_model_functions_take(nv_emulation):
    result, _ = nv_emulation.run(CHILD + f"""
        scene = flat_soil()
        TRUNK = np.array([0.2, 10.0, 0.5, 293.15, 0.0, 0.0, 1.0], np.float32)
        calls = {{
            "trunk model": lambda f: _trace_nv._evaluate_microwave_trunk(f, TRUNK, [1.0]),
            "soil model": lambda f: _trace_nv._evaluate_microwave_soil(f, SOIL[0], [1.0], True),
            "passive image": lambda f: sim.simulate_microwave(scene, frequency=f, spp=1, mw_soil_params=SOIL),
            "active image": lambda f: sim.simulate_active_microwave(scene, frequency=f, spp=1, mw_soil_params=SOIL),
        }}
        result = {{name: [error(lambda: call(f)) for f in {FREQUENCIES!r}] for name, call in calls.items()}}
    """)
    below = ["ValueError", "frequency must be at least 1e6 Hz"]
    above = ["ValueError", "frequency must be at most 1e20 Hz"]
    expected = [below, below, below, None, None, None, above]
    assert result == {name: expected for name in result}


def test_buffers_are_kept_for_a_size_and_faults_lose_no_table(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = flat_soil()
        baseline = seam.live_allocations()[0]
        lut = (np.full((2, 2, 2, 4, 4), 0.01, np.float32), np.linspace(0.5, 1, 4, dtype=np.float32),
               np.linspace(0.5, 1, 8, dtype=np.float32))
        tables = dict(mw_soil_params=SOIL, mw_veg_params=np.array([[0.2, 0.1, 290, 0, 0, 0]], np.float32),
                      mw_veg_mueller_luts=[lut], material_map=np.array([0], np.int32), spp=2)
        sim.simulate_microwave(scene, **tables)
        seam.reset()
        sim.simulate_microwave(scene, spp=2)
        same_size = seam.counters()["cudaMalloc"]
        seam.reset()
        sim.simulate_microwave(scene, spp=2, n_channels=4)
        new_channels = seam.counters()["cudaMalloc"]
        live = seam.live_allocations()[0]

        def until(kind, tag, call):
            for after in range(64):
                seam.reset()
                seam.fail_next(kind, after)
                e = error(call)
                if e is None or tag in e[1]:
                    seam.reset()
                    return e
            return None

        lut_fault = until("cudaMemcpy", "mw lut up", lambda: sim.simulate_microwave(scene, **tables))
        after_lut_fault = seam.live_allocations()[0]
        launch_fault = until("optixLaunch", "launch mw", lambda: sim.simulate_active_microwave(scene, **tables))
        again = sim.simulate_microwave(scene, **tables)["payload"]
        del sim
        import gc
        gc.collect()
        result = {"same_size": same_size, "new_channels": new_channels, "lut_fault": lut_fault,
                  "live_change_after_lut_fault": after_lut_fault - live, "launch_fault": launch_fault,
                  "again_finite": bool(np.isfinite(again).all()), "leaked": seam.live_allocations()[0] - baseline}
    """)
    # Beyond the table records rebuilt every call: film, hits and random
    # states only when the channels change.
    assert result["new_channels"] - result["same_size"] == 3
    assert result["lut_fault"][0] == "RuntimeError" and result["lut_fault"][1].startswith("CUDA: mw lut up - ")
    # The earlier tables were released, the failing material's own at once:
    # only the scene's and the kept launch buffers stay.
    assert result["live_change_after_lut_fault"] == -3
    assert result["launch_fault"][0] == "RuntimeError"
    assert result["launch_fault"][1].startswith("OptiX: launch mw active (")
    assert result["again_finite"]
    assert result["leaked"] == 0


def test_a_crown_attenuates_the_soil_below_it(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        # 10 x 2 pixels of 1 m along y = 2..4: crown over x < 5, open soil
        # beyond (the trunk post stands at y 4.5..5, outside the image).
        camera = scenes.down_camera(cy=3.0, z=10.0)
        scene = scenes.microwave_scene(_trace_nv, ctx, (0, 10, 2, 10.0, 2.0, camera))
        common = dict(spp=2, atm_tau=0.0, mw_soil_params=SOIL, material_map=np.array([0, 1, 2], np.int32),
                      mw_trunk_params=np.array([[0.2, 3.0, 0.5, 300.0, 0, 0, 1]], np.float32))
        veg = lambda k: np.array([[k, 0.1, 290.0, 0, 0, 0]], np.float32)
        result = {"clear": sim.simulate_microwave(scene, mw_veg_params=veg(0.0), **common)["payload"].tolist(),
                  "dense": sim.simulate_microwave(scene, mw_veg_params=veg(0.5), **common)["payload"].tolist(),
                  "active": sim.simulate_active_microwave(scene, mw_veg_params=veg(0.5), **common)["payload"].tolist(),
                  "soil": _trace_nv._evaluate_microwave_soil(1.4e9, SOIL[0], [1.0]).tolist()[0]}
    """)
    th = result["soil"][0]
    clear = np.asarray(result["clear"])
    dense = np.asarray(result["dense"])
    active = np.asarray(result["active"])
    # A crown without extinction is invisible.
    assert np.abs(clear[..., 0] - th).max() <= 1.0
    # A dense crown lies between the soil and its own 290 K; the open soil
    # beyond is unchanged.
    assert (dense[:, :5, 0] > th + 5.0).all() and (dense[:, :5, 0] < 290.0).all()
    np.testing.assert_allclose(dense[:, 6:, 0], clear[:, 6:, 0], rtol=1e-6)
    # Without scattering tables the crown only attenuates the backscatter:
    # twice through 2 m of extinction 0.5.
    np.testing.assert_allclose(active[:, :5], active[:, 6:7].repeat(5, axis=1) * np.exp(-2.0), rtol=1e-3)


# An orthographic camera 45 degrees down onto the trunk post's x = 7.5 face
# from +x, its 0.3 m square footprint wholly on the face (nothing between).
TRUNK_FACE = """
        s = c = 0.5 ** 0.5
        eye = (7.5 + 5 * s, 4.75, 1.5 + 5 * c)
        camera = np.array([0, -c, s, eye[0], 1, 0, 0, eye[1], 0, s, c, eye[2], 0, 0, 0, 1], np.float64)
        scene = scenes.microwave_scene(_trace_nv, ctx, (0, 3, 3, 0.3, 0.3, camera))
        TRUNK = np.array([[0.25, 3.0, 0.4, 290.0, 0, 0, 1]], np.float32)
        d, g, up = [-s, 0.0, -c], [s, 0.0, -c], [0.0, 0.0, 1.0]
"""


def test_trunk_face_emits_reflects_and_bounces_off_the_ground(nv_emulation):
    result, _ = nv_emulation.run(CHILD + TRUNK_FACE + """
        common = dict(spp=4, atm_tau=0.0, frequency=1.4e9, mw_soil_params=SOIL, mw_trunk_params=TRUNK,
                      material_map=np.array([0, -1, 1], np.int32))
        # A specular table of one row: rH 0.5, rV 0.3 at every cosine.
        specular = np.diag([0.5, 0.3, 0.0, 0.0]).astype(np.float32)[None]
        lut = (np.zeros((1, 1, 1, 4, 4), np.float32), np.ones(1, np.float32), np.ones(1, np.float32), specular)
        result = {
            "fresnel": sim.simulate_microwave(scene, max_depth=1, **common)["payload"].tolist(),
            "specular": sim.simulate_microwave(scene, max_depth=1, mw_trunk_mueller_luts=[lut],
                                               **common)["payload"].tolist(),
            "single": sim.simulate_active_microwave(scene, max_depth=1, **common)["payload"].tolist(),
            "double": sim.simulate_active_microwave(scene, max_depth=2, **common)["payload"].tolist(),
            "row": _trace_nv._evaluate_microwave_trunk(1.4e9, TRUNK[0], [s]).tolist()[0],
            "bounce": _trace_nv._evaluate_microwave_trunk_ground(1.4e9, SOIL[0], TRUNK[0], [d], [g], [up]).tolist()[0],
        }
    """)
    # The face at incidence cosine sin 45: the wood's emission and the
    # cosmic background it reflects from the mirrored (still downward) ray
    # at its last interaction; a specular table replaces the reflectivities.
    th, tv, rh, rv = result["row"]
    np.testing.assert_allclose(result["fresnel"], np.broadcast_to([th + 2.7 * rh, tv + 2.7 * rv], (3, 3, 2)),
                               rtol=1e-5)
    np.testing.assert_allclose(result["specular"], np.broadcast_to([0.5 * 290 + 0.5 * 2.7, 0.7 * 290 + 0.3 * 2.7],
                                                                   (3, 3, 2)), rtol=1e-5)
    # Backscatter off the trunk needs the ground: none in one interaction,
    # the trunk-ground double bounce in HH and VV with two.
    np.testing.assert_array_equal(result["single"], np.zeros((3, 3, 4)))
    h, v = result["bounce"]
    assert h > 0 and v > 0
    np.testing.assert_allclose(result["double"], np.broadcast_to([h, 0, 0, v], (3, 3, 4)), rtol=1e-3)


def test_an_isothermal_scattering_crown_over_black_soil_shows_its_temperature(nv_emulation):
    # Crown and soil at 300 K; the soil reflects nothing (roughness h = 50)
    # and the crown scatters only downward (every draw in the scattered
    # cosine bin [-1, -0.5)): whatever the scattering, emission and
    # albedo-weighted scattering add up to 300 K in the mean.
    result, _ = nv_emulation.run(CHILD + """
        scene = scenes.new_scene(_trace_nv, ctx)
        scene.set_sensor(0, 8, 8, 2.0, 2.0, scenes.down_camera(0.0, 0.0, 10.0))
        scene.add_material(0, 0, [], 0, "")
        scene.add_material(0, 0, [], 0, "")
        scenes.add_mesh(scene, scenes.quad(-50, -50, 50, 50), material_id=0)
        scenes.add_mesh(scene, scenes.box((-2, -2, 1), (2, 2, 3)), material_id=1)
        scene.build()
        soil = np.array([[0.3, 0.2, 0.25, 50.0, 0.0, 0.0, 0.0, 300.0, 300.0, 0.0, 0.01, 0.1]], np.float32)
        lut = (np.full((2, 4, 3, 4, 4), 0.01, np.float32), np.ones(8, np.float32),
               np.tile(np.array([1, 2, 3], np.float32), 8))
        common = dict(spp=256, atm_tau=0.0, mw_soil_params=soil, material_map=np.array([0, 1], np.int32),
                      mw_veg_params=np.array([[0.5, 0.5, 300.0, 0, 0, 0]], np.float32))
        result = {"scattering": sim.simulate_microwave(scene, mw_veg_mueller_luts=[lut], **common)["payload"].tolist(),
                  "closed": sim.simulate_microwave(scene, **common)["payload"].tolist()}
    """)
    scattering, closed = np.asarray(result["scattering"]), np.asarray(result["closed"])
    # Without tables the crown closes its scattered part at its own
    # temperature: 300 K on every ray.
    np.testing.assert_allclose(closed, 300.0, rtol=1e-5)
    # 64 pixel means of 256 rays each: their spread gives the error of the
    # image mean (5 sigma).
    means = scattering.reshape(-1, 2)
    error = means.std(axis=0, ddof=1) / math.sqrt(len(means))
    assert (error > 0).all(), "the crown scattered nothing"
    assert (np.abs(means.mean(axis=0) - 300.0) <= 5 * error).all(), (means.mean(axis=0), error)
