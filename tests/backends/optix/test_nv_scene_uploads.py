"""Setters and device uploads of the emulated OptiX SceneManager, read from
outside through the scene part of its launch block (848 bytes,
`_orvik_nv_seam.scene_launch_params`). The emulated device memory is host
memory of the child, so the children read device arrays by address."""

import pathlib
import struct

import numpy as np

from nv_emulation import child_geometry

# What the children add: the scene part as bytes, field readers, and a
# reader of device arrays.
CHILD = child_geometry(str(pathlib.Path(__file__).parent)) + """
        import ctypes, struct, textured_scenes
        def block(scene):
            return seam.scene_launch_params(scene)
        def word(scene, offset, fmt="<i"):
            return struct.unpack_from(fmt, block(scene), offset)[0]
        def device(address, count, dtype=np.float32):
            size = count * np.dtype(dtype).itemsize
            return np.frombuffer(ctypes.string_at(address, size), dtype).tolist()
        def instances(n, mesh=cube):
            scene = _trace_nv.SceneManager(_trace_nv.OptiXContext())
            m = scene.add_mesh(*mesh[:1], NO, mesh[1])
            for k in range(n):
                scene.add_instance(m, 2.0 * k, 0, 0)
            return scene
"""


def test_argument_refusals_keep_the_scene(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        out = {}
        scene = instances(2)
        scene.add_instance(scene.add_mesh(*quad[:1], NO, quad[1]), 0, 5, 0)
        scene.set_num_bands(4)
        out["bands"] = [error(lambda: scene.set_num_bands(0)), error(lambda: scene.set_num_bands(-3)),
                        word(scene, 368)]
        five = np.zeros(5, np.float32)
        out["primitive"] = [scene.n_primitives(), error(lambda: scene.set_primitive_temperatures(five)),
                            error(lambda: scene.set_primitive_emissivities(five)),
                            error(lambda: scene.set_primitive_sif_spectra(np.zeros(10, np.float32), 2))]
        bare = _trace_nv.SceneManager(_trace_nv.OptiXContext())
        bare.add_mesh(*quad[:1], NO, quad[1])
        out["bare"] = error(lambda: bare.set_primitive_temperatures(np.zeros(2, np.float32)))
        nan = np.full(26, 300.0, np.float32)
        nan[3] = np.nan
        out["nan"] = [error(lambda: scene.set_primitive_temperatures(nan)), scene.get_primitive_temperatures().size,
                      word(scene, 552, "<Q")]
        three = np.zeros(3, np.float32)
        out["instance"] = [
            error(lambda: scene.set_instance_turbid_thermal_state(three, three, three, np.zeros(2, np.float32))),
            error(lambda: scene.set_instance_sif_spectra(five, 2))]
        # Three instances of a 2 x 2 x 2 grid, one band, one orientation bin.
        o = np.zeros(3, np.float32)
        box = np.zeros(9, np.float32)
        grid = np.full(9, 2, np.int32)
        def sources(stride, grid=grid, cut=0, bins=1):
            full = np.zeros(3 * stride, np.float32)
            return error(lambda: scene.set_instance_sif_source_fields(full[cut:], o, full, full, box, box, grid, 1,
                                                                      stride, bins, 1))
        out["sources"] = [sources(8), word(scene, 680), sources(7), word(scene, 680), word(scene, 624, "<Q"),
                          sources(8, bins=0), sources(8, cut=4), sources(8, grid=np.array([2, 2, 0] * 3, np.int32))]
        fresh = instances(1)
        out["spectral"] = [error(lambda: fresh.update_spectral_params(0, np.float32([1.0])))]
        fresh.upload_spectral_params(np.arange(4, dtype=np.float32))
        out["spectral"] += [error(lambda: fresh.update_spectral_params(3, np.float32([1, 2]))),
                            error(lambda: fresh.update_spectral_params(-1, np.float32([1]))),
                            error(lambda: fresh.update_spectral_params(2, np.float32([7, 8]))),
                            word(fresh, 32), device(word(fresh, 24, "<Q"), 4)]
        result = out
    """)
    prefix = "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF " \
             "mode, or call set_populate_primitive_soa(true) before build()."
    assert result["bands"] == [["ValueError", "num_bands must be positive"]] * 2 + [4]
    assert result["primitive"] == [
        26, ["RuntimeError", "set_primitive_temperatures: array length 5 does not match n_primitives() = 26"],
        ["RuntimeError", "set_primitive_emissivities: array length 5 does not match n_primitives() = 26"],
        ["RuntimeError", "set_primitive_sif_spectra_sided: each face must contain n_sif_bands * n_primitives values"]]
    assert result["bare"] == ["RuntimeError", prefix]
    # A non-finite temperature is refused before anything is stored or uploaded.
    assert result["nan"] == [["ValueError", "process StateField values must be finite"], 0, 0]
    assert result["instance"] == [
        ["RuntimeError", "set_instance_turbid_thermal_state: every array length must equal num_instances()"],
        ["RuntimeError", "set_instance_sif_spectra: array length 5 != n_sif_bands * num_instances = 6"]]
    grid = ["RuntimeError", "set_instance_sif_source_fields: invalid instance grid"]
    # A refused call leaves no source fields.
    assert result["sources"] == [None, 8, grid, 0, 0,
                                 ["RuntimeError", "set_instance_sif_source_fields: dimensions must be positive"],
                                 ["RuntimeError", "set_instance_sif_source_fields: array length mismatch"], grid]
    outside = "spectral parameter update is outside the table: offset {}, count {}, table size 4"
    assert result["spectral"] == [["RuntimeError", "Spectral params not uploaded yet"],
                                  ["IndexError", outside.format(3, 2)], ["IndexError", outside.format(-1, 1)],
                                  None, 4, [0.0, 1.0, 7.0, 8.0]]


def test_emission_mode_and_thermal_wavelengths(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = instances(1)
        steps = []
        def step(call):
            call()
            steps.append([word(scene, 476, "<B"), word(scene, 477, "<B"), word(scene, 696, "<B"),
                          word(scene, 480, "<Q") != 0])
        step(lambda: scene.set_sif_only_mode(True))
        step(lambda: scene.set_thermal_mode(True, [8000.0, 10000.0]))
        wavelengths = device(word(scene, 480, "<Q"), 2)
        step(lambda: scene.set_thermal_mode(False, []))
        step(lambda: scene.set_sif_only_mode(False))
        step(lambda: scene.set_thermal_mode(True, [9000.0]))
        step(lambda: scene.set_thermal_mode(False, []))
        result = [steps, wavelengths]
    """)
    steps, wavelengths = result
    # SIF-only wins while on; without it, thermal on then off gives 1 then 0;
    # an empty wavelength list leaves no device copy.
    assert steps == [[2, 0, 1, False], [2, 1, 1, True], [2, 0, 1, False], [0, 0, 0, False], [1, 1, 0, True],
                     [0, 0, 0, False]]
    assert wavelengths == [8000.0, 10000.0]


def test_sif_and_temperature_publications(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = instances(5, quad)  # 10 primitives
        scene.build()
        spectra = np.arange(20, dtype=np.float32)
        scene.set_primitive_sif_spectra(spectra, 2)
        sif = [word(scene, 204), word(scene, 208, "<B"), word(scene, 692), device(word(scene, 608, "<Q"), 40)]
        # No bands and no values: an incomplete publication, refused before anything changes.
        empty = error(lambda: scene.set_primitive_sif_spectra(np.zeros(0, np.float32), 0))
        kept = [word(scene, 204), word(scene, 208, "<B"), word(scene, 692), device(word(scene, 608, "<Q"), 40)] == sif
        # The instance spectra share the band count; clearing them keeps it for the primitive faces.
        scene.set_instance_sif_spectra(np.ones(10, np.float32), 2)
        scene.clear_instance_sif_spectra()
        sif.append([word(scene, 692), word(scene, 616, "<Q")])
        scene.clear_primitive_sif_spectra()
        cleared = [word(scene, 204), word(scene, 208, "<B"), word(scene, 608, "<Q"), word(scene, 692)]
        temperatures = np.linspace(280, 290, 10).astype(np.float32)
        scene.set_primitive_temperatures(temperatures)
        published = [word(scene, 180), device(word(scene, 552, "<Q"), 10), word(scene, 176)]
        scene.clear_primitive_temperatures()
        published += [word(scene, 180), word(scene, 552, "<Q"), word(scene, 176)]
        result = {"sif": sif, "empty": [empty, kept], "cleared": cleared, "temperatures": published}
    """)
    assert result["sif"][:3] == [0, 1, 2]
    assert result["sif"][3] == list(range(20)) * 2
    assert result["sif"][4] == [2, 0]
    assert result["empty"] == [["ValueError", "preassembled fluorescence source publication is incomplete"], True]
    assert result["cleared"] == [-1, 0, 0, 0]
    resource, values, state_values, *after = result["temperatures"]
    assert resource >= 0 and state_values == 10
    np.testing.assert_allclose(values, np.linspace(280, 290, 10).astype(np.float32))
    assert after == [-1, 0, 0]


def test_scene_part_of_the_launch_block(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = instances(2)
        scene.add_instance(scene.add_mesh(*quad[:1], NO, quad[1]), 0, 0, 3)
        scene.set_populate_primitive_soa(True)
        scene.set_num_bands(3)
        scene.set_repetitive(2, 10, 20)
        xform = np.float32([1, 2, 0, 4, 5, 6, 0, 8, 0, 0, 11, 12, 0, 0, 0, 1])
        scene.set_sensor(1, 64, 48, 2.0, 3.0, xform, 45.0, 2, True)
        scene.set_hw_sky(5, 0.0, 0.6, 0.8)
        scene.set_measurement_plane(1.5)
        scene.build()
        b = block(scene)
        q = lambda offset: struct.unpack_from("<Q", b, offset)[0]
        mesh_ids = device(q(704), 3, np.int32)
        transforms = device(q(712), 36)
        result = {"size": len(b), "domain": list(struct.unpack_from("<6f", b, 400)),
                  "bounds": [scene.min_height(), scene.max_height()], "sensor": list(b[228:364]),
                  "sky": list(struct.unpack_from("<2i3fi", b, 424)), "bands": struct.unpack_from("<i", b, 368)[0],
                  "repetition": list(struct.unpack_from("<iff", b, 448)),
                  "counts": list(struct.unpack_from("<ii", b, 728)), "mesh_ids": mesh_ids, "transforms": transforms,
                  "triangles": device(q(720), 2, np.int32), "plane": list(struct.unpack_from("<Bxxxf", b, 488)),
                  "n": struct.unpack_from("<i", b, 544)[0], "offsets": device(q(560), 4, np.int32),
                  "zero": [q(496 + 8 * k) for k in range(6)], "ias": q(0) != 0, "emitter": list(b[216:228])}
    """)
    assert result["size"] == 848
    low, high = result["bounds"]
    assert result["domain"] == [0, 0, low, 10, 20, high]
    fov = np.float32(45.0) * np.float32(3.1415927) / np.float32(180)
    xform = [1, 2, 0, 4, 5, 6, 0, 8, 0, 0, 11, 12, 0, 0, 0, 1]
    sensor = struct.pack("<3i16ff3i2f7iii", 1, 64, 48, *xform, fov, 0, 0, 0, 2.0, 3.0, *[0] * 7, 2, 0)
    assert bytes(result["sensor"]) == sensor
    assert result["sky"][:2] == [-1, 5] and result["sky"][5] == -1
    np.testing.assert_allclose(result["sky"][2:5], [0.0, 0.6, 0.8])
    assert result["bands"] == 3 and result["repetition"] == [2, 10.0, 20.0]
    assert result["counts"] == [3, 12] and result["mesh_ids"] == [0, 0, 1] and result["triangles"] == [12, 2]
    assert result["transforms"][:12] == [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]
    assert result["transforms"][12:24] == [1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0]
    assert result["transforms"][24:] == [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3]
    assert result["plane"] == [1, 1.5] and result["n"] == 26 and result["offsets"] == [0, 12, 24, 26]
    assert result["zero"] == [0] * 6 and result["ias"]
    # The device emitter exists after a build.
    assert struct.unpack("<Qi", bytes(result["emitter"]))[0] != 0
    assert struct.unpack("<Qi", bytes(result["emitter"]))[1] == 1


def test_device_failures_keep_earlier_uploads(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        ctx = _trace_nv.OptiXContext()
        baseline = seam.live_allocations()[0]
        def textured():
            scene = textured_scenes.quadrant_texture(textured_scenes.ground_scene(_trace_nv, ctx))
            scene.set_thermal_mode(True, [500.0, 600.0])
            return scene
        out = {}
        for tag in ("field descriptor alloc", "texture value upload"):
            kind = "cudaMalloc" if tag.endswith("alloc") else "cudaMemcpy"
            for after in range(80):
                scene = textured()
                seam.reset()
                seam.fail_next(kind, after)
                failure = error(scene.build)
                if failure and tag in failure[1]:
                    break
                del scene
            state = [scene.is_built(), word(scene, 8, "<Q") != 0, word(scene, 40, "<Q") != 0,
                     word(scene, 104, "<Q"), word(scene, 112)]
            scene.build()
            state += [scene.is_built(), word(scene, 104, "<Q") != 0]
            del scene
            out[tag] = [failure, state, seam.live_allocations()[0] - baseline]
        scene = textured()
        scene.build()
        first = np.full(scene.n_primitives(), 300.0, np.float32)
        scene.set_primitive_temperatures(first)
        seam.fail_next("cudaMemcpy", 0)
        failure = error(lambda: scene.set_primitive_temperatures(first + 10))
        kept = [scene.get_primitive_temperatures().tolist(), device(word(scene, 552, "<Q"), 2)]
        scene.set_primitive_temperatures(first + 20)
        kept.append(device(word(scene, 552, "<Q"), 2))
        del scene
        out["temperatures"] = [failure, kept, seam.live_allocations()[0] - baseline]
        result = out
    """)
    failure, state, left = result["field descriptor alloc"]
    assert failure[0] == "RuntimeError" and failure[1].startswith("CUDA: field descriptor alloc - ")
    # The materials went up before the failure; the next build succeeds.
    assert state == [False, True, False, 0, 0, True, True] and left == 0
    failure, state, left = result["texture value upload"]
    assert failure[1].startswith("CUDA: texture value upload - ")
    assert state[:3] == [False, True, True] and state[4] == 0 and state[5:] == [True, True] and left == 0
    failure, kept, left = result["temperatures"]
    assert failure[1].startswith("CUDA: primitive temperatures upload - ")
    assert kept == [[300.0, 300.0], [300.0, 300.0], [320.0, 320.0]] and left == 0


def test_emitter_updates_and_clear_for_reuse(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = textured_scenes.ground_scene(_trace_nv)
        scene.update_emitter_direction(np.float32([0, 0, 1]))  # host only: nothing on the device yet
        scene.build()
        emitter = lambda: device(word(scene, 216, "<Q"), 4)[1:]
        out = {"built": emitter()}
        scene.update_emitter_direction(np.float32([0, 0.6, 0.8]))
        out["updated"] = emitter()
        b = block(scene)
        out["before"] = [struct.unpack_from("<Q", b, offset)[0] != 0 for offset in (8, 24, 40, 88, 216)]
        scene.clear_for_reuse()
        b = block(scene)
        out["cleared"] = [struct.unpack_from("<Q", b, offset)[0] for offset in (8, 24, 40, 88, 216)]
        out["counts"] = [struct.unpack_from("<i", b, offset)[0] for offset in (16, 32, 48)]
        result = out
    """)
    assert result["built"] == [0.0, 0.0, 1.0]
    np.testing.assert_allclose(result["updated"], [0.0, 0.6, 0.8], rtol=1e-6)
    assert result["before"] == [True, True, True, False, True]
    # The material side leaves the device; the spectral count of the last upload stays.
    assert result["cleared"] == [0] * 5 and result["counts"] == [0, 6, 0]
