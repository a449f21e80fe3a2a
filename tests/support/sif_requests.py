"""Request dictionaries of the SIF process functions shared by the backends'
tests."""


def finalize_request(**changes):
    """Two bands, both selected; the element marked for its selected set.
    A change to ... drops its key."""
    request = {"absorbed_top": [[3.0, 1.0]], "absorbed_bottom": [[1.0, 1.0]],
               "selected_absorbed_top": [[1.5, 0.5]], "selected_absorbed_bottom": [[0.5, 0.25]],
               "absorption_partition_valid": [1], "material_ids": [0], "material_phi_f": [0.03],
               "selected_band_indices": [0, 1]}
    request.update(changes)
    return {k: v for k, v in request.items() if v is not ...}
