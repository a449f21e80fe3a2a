"""Calls whose answers once differed in kind between the modules, each as
every module answers it: a value, or the exception's type and message
(tests/test_parity_table.py compares them with ANSWERS; the host-emulation
build of _trace_nv runs them in a child process).

ANSWERS gives each module's answer. A row's modules answer in the same kind
(all a value, or all a refusal of one exception type); where the values or
the messages differ, the README's table of the same task on each module
says so."""

import numpy as np

import parity_table
import scenes

TRIANGLES = 2  # the ground quad's


def ground(kit, build=True):
    return scenes.lambertian_ground(kit.m, 0.3, size=4, context=kit.context(), build=build)


def empty_build(kit):
    scene = kit.new_scene()
    scene.build()


def total_triangles(kit):
    # The ground's quad placed a second time beside it.
    scene = ground(kit, build=False)
    scene.add_instance(0, 20.0, 0.0, 0.0)
    scene.build()
    return [scene.total_triangles(), scene.n_primitives()]


def built_after_transform(kit):
    scene = ground(kit)
    scene.update_instance_transform(0, parity_table.IDENTITY_3X4)
    return scene.is_built()


def unbuilt_primitive_rows(kit):
    scene = ground(kit, build=False)
    return [len(scene.get_primitive_areas()), len(scene.get_primitive_normals())]


def spectral_update(offset, parameters, upload=True):
    def call(kit):
        scene = ground(kit, build=False) if upload else kit.new_scene()
        scene.update_spectral_params(offset, parameters)
    return call


def brf_without_extent(kit):
    # A perspective camera and no tile: nothing gives the views a footprint.
    scene = ground(kit, build=False)
    scene.set_sensor(1, 4, 4, 0.0, 0.0, scenes.down_camera())
    scene.build()
    directions = np.float32([0.0, 0.0, 1.0])
    if kit.name == "_trace_cpu":
        kit.m.simulate_brf_cpu(scene, directions, 1024)
    else:
        scene.simulate_brf(directions=directions, num_photons=1024)


def flat_layer_heights(kit):
    scene = ground(kit)
    heights = np.float32([[0.0, 1.0], [2.0, 3.0]])
    if kit.name == "_trace_cpu":
        kit.m.simulate_forward_cpu(scene, 1, 1, heights, 1000, 2)
    elif kit.name == "_trace_vk":
        scene.simulate_forward_radiation(1, 1, heights, 1000, 2)
    else:
        kit.simulator().simulate_forward(scene, 1, 1, heights, 1000, 2)


CALLS = {
    "build() of an empty scene": empty_build,
    "total_triangles() and n_primitives() of a mesh placed twice": total_triangles,
    "is_built() after update_instance_transform": built_after_transform,
    "get_primitive_areas() and get_primitive_normals() rows before build()": unbuilt_primitive_rows,
    "update_spectral_params with a 0-d array": spectral_update(0, np.float32(0.5)),
    "update_spectral_params with a 2-D array": spectral_update(0, np.ones((1, 2), np.float32)),
    "update_spectral_params on a fresh scene": spectral_update(0, np.float32([0.5]), upload=False),
    "update_spectral_params past the table": spectral_update(5, np.float32([0.5, 0.5])),
    "BRF without a tile or an orthographic sensor": brf_without_extent,
    "forward photons with 2-D layer_heights": flat_layer_heights,
}

# Where each module has the call.
OFFERED = {
    "update_spectral_params": ("_trace_vk", "_trace_nv"),
    "BRF": ("_trace_cpu", "_trace_vk"),
}

SPECTRAL = OFFERED["update_spectral_params"]
EMPTY = "Scene is empty, nothing to build"
NOT_UPLOADED = "Spectral params not uploaded yet"


def dimensions(n, name, shape):
    return f"array has incorrect number of dimensions: {n}; expected 1: {name} must have shape (n,), got shape {shape}"


def same(answer, modules=parity_table.MODULES):
    return {m: answer for m in modules}


ANSWERS = {
    "build() of an empty scene": {"_trace_cpu": ["RuntimeError", EMPTY],
                                  "_trace_vk": ["RuntimeError", "Vulkan: cannot build an empty scene"],
                                  "_trace_nv": ["RuntimeError", EMPTY]},
    # Each mesh once on _trace_cpu and _trace_vk, over the instances on _trace_nv.
    "total_triangles() and n_primitives() of a mesh placed twice": {
        "_trace_cpu": ["value", [TRIANGLES, 2 * TRIANGLES]], "_trace_vk": ["value", [TRIANGLES, 2 * TRIANGLES]],
        "_trace_nv": ["value", [2 * TRIANGLES, 2 * TRIANGLES]]},
    # _trace_vk runs nothing on the old placement: refit_ias() or build() first.
    "is_built() after update_instance_transform": {"_trace_cpu": ["value", True], "_trace_vk": ["value", False],
                                                   "_trace_nv": ["value", True]},
    # _trace_nv's rows are copies that build() makes.
    "get_primitive_areas() and get_primitive_normals() rows before build()": {
        "_trace_cpu": ["value", [TRIANGLES, TRIANGLES]], "_trace_vk": ["value", [TRIANGLES, TRIANGLES]],
        "_trace_nv": ["value", [0, 0]]},
    "update_spectral_params with a 0-d array": same(["ValueError", dimensions(0, "parameters", "()")], SPECTRAL),
    "update_spectral_params with a 2-D array": same(["ValueError", dimensions(2, "parameters", "(1, 2)")], SPECTRAL),
    "update_spectral_params on a fresh scene": same(["RuntimeError", NOT_UPLOADED], SPECTRAL),
    "update_spectral_params past the table": {
        "_trace_vk": ["IndexError", "Vulkan spectral update is outside the buffer"],
        "_trace_nv": ["IndexError", "spectral parameter update is outside the table: offset 5, count 2, table size 6"]},
    "BRF without a tile or an orthographic sensor": {"_trace_cpu": ["RuntimeError", "BRF scene extent is unknown"],
                                                     "_trace_vk": ["RuntimeError",
                                                                   "Vulkan BRF scene extent is unknown"]},
    "forward photons with 2-D layer_heights": {
        "_trace_cpu": ["ValueError", dimensions(2, "layer_heights", "(2, 2)")],
        "_trace_vk": ["ValueError", "layer_heights must be 1D: got shape (2, 2)"],
        "_trace_nv": ["ValueError", dimensions(2, "layer_heights", "(2, 2)")]},
}


def offered(row, module):
    return all(module in modules for prefix, modules in OFFERED.items() if row.startswith(prefix))


def answers(module):
    """{row: ["value", value] or [exception type, message]} of every row the module offers."""
    kit = parity_table.Kit(module)
    found = {}
    for row, call in CALLS.items():
        if not offered(row, kit.name):
            continue
        try:
            value = call(kit)
        except Exception as e:  # noqa: BLE001 (every refusal is an answer)
            found[row] = [type(e).__name__, str(e)]
        else:
            found[row] = ["value", value.tolist() if hasattr(value, "tolist") else value]
    return found
