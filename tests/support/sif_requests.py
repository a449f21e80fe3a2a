"""Request dictionaries of the SIF process functions shared by the backends'
tests: the closed-form finalisation example and random requests (with
samples outside their boxes, normals of no length, elements without a
material) for the agreement with the CPU executors."""

import numpy as np
from scenes import requirements


def finalize_request(**changes):
    """Two bands, both selected; the element marked for its selected set.
    A change to ... drops its key."""
    request = {"absorbed_top": [[3.0, 1.0]], "absorbed_bottom": [[1.0, 1.0]],
               "selected_absorbed_top": [[1.5, 0.5]], "selected_absorbed_bottom": [[0.5, 0.25]],
               "absorption_partition_valid": [1], "material_ids": [0], "material_phi_f": [0.03],
               "selected_band_indices": [0, 1]}
    request.update(changes)
    return {k: v for k, v in request.items() if v is not ...}


def add_turbid_medium(scene):
    """Gives an empty scene two materials, one optical turbid medium on
    material 1, and SIF requirements it meets (both domains); returns it."""
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media(np.array([1.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_field_program_requirements(**requirements(workflow="sif", domains=3))
    return scene


def random_source_request(rng, samples=10_000, instances=3, bands=8):
    grids = np.array([[3, 2, 2], [2, 2, 1], [1, 3, 3]], np.int32)[:instances]
    lo = rng.uniform(-2, 0, (instances, 3)).astype(np.float32)
    hi = lo + rng.uniform(0.5, 2, (instances, 3)).astype(np.float32)
    ids = rng.integers(0, instances, samples).astype(np.int32)
    # A few samples outside their box and a few without a normal.
    positions = rng.uniform(lo[ids] - 0.05, hi[ids] + 0.05).astype(np.float32)
    normals = rng.normal(size=(samples, 3)).astype(np.float32)
    normals[::97] = 0.0
    source = rng.uniform(0, 5, (bands, samples)).astype(np.float32)
    return {"positions": positions, "normals": normals, "instance_ids": ids, "grid_dims": grids,
            "source": source, "direct_source": source * rng.uniform(0, 1, source.shape).astype(np.float32),
            "bounds_min": lo, "bounds_max": hi, "cell_stride": 20, "theta_bins": 2, "phi_bins": 3}


def random_mesh_request(rng, elements=10_000, materials=3, excitation=8, emission=8):
    return {"material_slots": rng.integers(-1, materials, elements).astype(np.int32),
            "phi_f": rng.uniform(0, 1, elements).astype(np.float32),
            "apar_top": rng.uniform(0, 10, (elements, excitation)).astype(np.float32),
            "apar_bottom": rng.uniform(0, 10, (elements, excitation)).astype(np.float32),
            "forward_matrices": rng.uniform(0, 1, (materials, emission, excitation)).astype(np.float32),
            "backward_matrices": rng.uniform(0, 1, (materials, emission, excitation)).astype(np.float32)}


def random_finalize_request(rng, elements=10_000, bands=8, materials=4, selection=True, element_phi_f=False):
    top = rng.uniform(0, 5, (elements, bands)).astype(np.float32)
    bottom = rng.uniform(0, 5, (elements, bands)).astype(np.float32)
    top[::13] = 0.0
    bottom[::13] = 0.0
    request = {"absorbed_top": top, "absorbed_bottom": bottom,
               "material_ids": rng.integers(-1, materials, elements).astype(np.int32),
               "material_phi_f": rng.uniform(0, 1, materials).astype(np.float32),
               "selected_band_indices": np.array([0, 3, 4, 7], np.int32)}
    if selection:
        request["selected_absorbed_top"] = top * rng.uniform(0, 1, top.shape).astype(np.float32)
        request["selected_absorbed_bottom"] = bottom * rng.uniform(0, 1, top.shape).astype(np.float32)
        request["absorption_partition_valid"] = rng.integers(0, 2, elements).astype(np.uint8)
    if element_phi_f:
        request["element_phi_f"] = rng.uniform(0, 1, elements).astype(np.float32)
    return request
