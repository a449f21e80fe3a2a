"""Request dictionaries of the SIF process functions shared by the backends'
tests."""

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
