"""The Turbid process chain on _trace_cpu for the tests and benchmarks: a
vegetation box of spherical leaves (LAD 1, 2 m tall, so G x LAD x H = 1) as
one scene medium, a domain of one owner inside it, and the requests of the
radiation stage."""

import numpy as np

from scenes import box, turbid_box_request, turbid_component, vegetation_box

# Preview sampling with `sample_budget` samples per owner.
SAMPLING = {"quality": "preview", "sample_budget": 2000, "seed": 1, "orientation_theta_bins": 4,
            "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
WAVELENGTHS = [550.0, 650.0]
STALE_DOMAIN = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
STALE_STATE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."


def box_scene(module, reflectance=0.0, build=True):
    """The 10 x 10 x 2 m vegetation box (leaf material of the given
    reflectance, no ground), without compiler Field requirements."""
    return vegetation_box(module, 1.0, reflectance=reflectance, bands=len(WAVELENGTHS), sky=0.0, hi=(10, 10, 2),
                          record=False, build=build)


def component(index=0, lo=(1, 1, 0), hi=(9, 9, 2)):
    """Owner `index` (instance 2 + index, model 5, medium 4 + index) filling lo-hi at LAD 1."""
    return turbid_component(instance_id=2 + index, medium_id=4 + index, bounds_min=list(lo), bounds_max=list(hi),
                            leaf_area_density=1.0)


def build_domain(module, scene, components=None, samples=2000, lo=(1, 1, 0), hi=(9, 9, 2)):
    """A domain of the components (one owner inside the box by default) in the box lo-hi; returns its id."""
    v, t = box(lo, hi)
    request = turbid_box_request(components=components or [component(lo=lo, hi=hi)], vertices=v, triangles=t)
    return module._build_turbid_domain_embree(scene, request, dict(SAMPLING, sample_budget=samples))["domain_id"]


def radiation_owner(index=0, optics=0.0, driver=1.0, bands=len(WAVELENGTHS)):
    return {"instance_id": 2 + index, "model_id": 5, "medium_id": 4 + index, "transport_medium_id": 0,
            "transport_instance_id": 0, "reflectance": [optics] * bands, "back_reflectance": [optics] * bands,
            "transmittance": [optics] * bands, "absorption_driver_fraction": [driver] * bands}


def radiation_request(direct=(100.0, 50.0), sky=(0.0, 0.0), owners=None, **change):
    """Sun at zenith with `direct` per band, black owner optics, 8 rays of depth 4."""
    r = {"contract_revision": 4, "workflow_revision": 1, "wavelengths": list(WAVELENGTHS),
         "band_widths": [10.0] * len(WAVELENGTHS), "direct_irradiance": list(direct), "sky_radiance": list(sky),
         "sun_direction": [0.0, 0.0, 1.0], "rays_per_sample": 8, "max_depth": 4, "seed": 3,
         "owners": owners if owners is not None else [radiation_owner()]}
    r.update(change)
    return r


def residency(module, scene):
    return module._debug_turbid_state_residency_embree(scene)


def samples(module, scene, token, fields):
    """Every sample of the token's state in pool order: {"sample_id", "p_sun", field: {"sunlit", "shaded"}}."""
    ids = module._debug_turbid_domain_samples_embree(scene, token["domain_id"])["sample_id"]
    return module._aggregate_turbid_state_embree(scene, token, list(fields), "samples", ids.tolist())["samples"]
