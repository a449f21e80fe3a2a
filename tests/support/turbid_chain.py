"""The Turbid process chain for the tests and benchmarks (_trace_cpu, and the
device modules with their context and sampling program): a
vegetation box of spherical leaves (LAD 1, 2 m tall, so G x LAD x H = 1) as
one scene medium, a domain of one owner inside it, and the requests of the
radiation stage."""

import pathlib

import numpy as np

from backend_modules import vulkan_program_path
from scenes import box, turbid_box_request, turbid_component, vegetation_box

# Preview sampling with `sample_budget` samples per owner.
SAMPLING = {"quality": "preview", "sample_budget": 2000, "seed": 1, "orientation_theta_bins": 4,
            "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
WAVELENGTHS = [550.0, 650.0]
STALE_DOMAIN = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
STALE_STATE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."


def box_scene(module, reflectance=0.0, build=True, context=None, tiles=0):
    """The 10 x 10 x 2 m vegetation box (leaf material of the given
    reflectance, no ground), without compiler Field requirements; with
    tiles, repeated as a laterally infinite layer over that many walls."""
    scene = vegetation_box(module, 1.0, reflectance=reflectance, bands=len(WAVELENGTHS), sky=0.0, hi=(10, 10, 2),
                           record=False, build=False, context=context)
    if tiles:
        scene.set_repetitive(tiles, 10.0, 10.0)
    if build:
        scene.build()
    return scene


def vulkan_box_scene(vk, context, reflectance=0.0, record=False, tiles=0):
    """box_scene on a Vulkan context (with the scene's compiler Field
    requirements when record is true), carrying the band wavelengths its
    resident leaf transport needs."""
    scene = vegetation_box(vk, 1.0, reflectance=reflectance, bands=len(WAVELENGTHS), sky=0.0, hi=(10, 10, 2),
                           record=record, build=False, context=context)
    scene.set_thermal_mode(False, list(WAVELENGTHS))
    if tiles:
        scene.set_repetitive(tiles, 10.0, 10.0)
    scene.build()
    return scene


def component(index=0, lo=(1, 1, 0), hi=(9, 9, 2)):
    """Owner `index` (instance 2 + index, model 5, medium 4 + index) filling lo-hi at LAD 1."""
    return turbid_component(instance_id=2 + index, medium_id=4 + index, bounds_min=list(lo), bounds_max=list(hi),
                            leaf_area_density=1.0)


def two_owner_request():
    """A domain request of two owners side by side in the box, each with its own boundary."""
    v1, t1 = box((1, 1, 0), (4, 9, 2))
    v2, t2 = box((5, 1, 0), (9, 9, 2))
    return {"components": [component(0, lo=(1, 1, 0), hi=(4, 9, 2)), component(1, lo=(5, 1, 0), hi=(9, 9, 2))],
            "vertices": np.concatenate([v1, v2]), "triangles": np.concatenate([t1, t2 + 8]),
            "component_vertex_offsets": [0, 8, 16], "component_triangle_offsets": [0, 12, 24]}


def build_domain(module, scene, components=None, samples=2000, lo=(1, 1, 0), hi=(9, 9, 2), key=None, seed=1,
                 context=None):
    """A domain of the components (one owner inside the box by default) in the box lo-hi, under its own
    key when given, drawn with the seed (on the device of `context` for _trace_vk and _trace_nv); returns its id."""
    v, t = box(lo, hi)
    request = turbid_box_request(components=components or [component(lo=lo, hi=hi)], vertices=v, triangles=t)
    if key is not None:
        request["domain_key"] = key
    config = dict(SAMPLING, sample_budget=samples, seed=seed)
    suffix = module_suffix(module)
    if suffix == "vulkan":
        return module._build_turbid_domain_vulkan(context, scene, vulkan_program_path("turbid_sampling.spv"),
                                                  request, config)["domain_id"]
    if suffix == "optix":
        return module._build_turbid_domain_optix(context, scene, nv_program_path(module, "turbid_sampling.ptx"),
                                                 request, config)["domain_id"]
    return module._build_turbid_domain_embree(scene, request, config)["domain_id"]


def radiated_domain(module, scene, samples, key=None, seed=1, context=None):
    """build_domain's one owner and the domain's radiation state (radiation_request, 2 rays per sample); its id."""
    domain_id = build_domain(module, scene, samples=samples, key=key, seed=seed, context=context)
    getattr(module, "_execute_turbid_radiation_field_" + module_suffix(module))(scene, domain_id,
                                                                           radiation_request(rays_per_sample=2))
    return domain_id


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


# The state-residency counters both backends keep, in one order.
STATE_COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count",
                  "aggregate_download_count", "sample_download_count", "device_reduction_count"]


# A state build failing at each checkpoint of the state commit (the prefix
# "Injected <Backend> Turbid commit failure: " aside): the stage and the
# change of the allocation, upload, free, generation and commit counters.
STATE_COMMIT_FAILURES = [
    ("state_packaging", [0, 0, 0, 0, 0]),
    ("derived_prune_stage", [0, 0, 0, 0, 0]),
    ("state_allocation:1", [0, 0, 0, 0, 0]),
    ("state_allocation:2", [1, 0, 1, 0, 0]),
    ("state_upload:1", [2, 0, 2, 0, 0]),
    ("state_upload:2", [2, 1, 2, 0, 0]),
    ("state_table_stage", [2, 2, 2, 0, 0]),
    ("state_table_replace", [2, 2, 2, 0, 0]),
    ("state_removal", [2, 2, 2, 0, 0]),
]


def assert_state_groups_agree(got, expected, rel, abs=0.0):
    """Aggregation groups of two modules: keys, ids and counts equal, leaf
    area, p_sun and every field moment within rel (and abs), variances never
    negative."""
    import pytest
    assert len(got) == len(expected)
    for g, c in zip(got, expected):
        assert list(g) == list(c)
        assert [g[k] for k in ("instance_id", "model_id", "support", "converged")] == [
            c[k] for k in ("instance_id", "model_id", "support", "converged")]
        assert g["leaf_area"] == pytest.approx(c["leaf_area"], rel=rel, abs=abs)
        assert g["p_sun"] == pytest.approx(c["p_sun"], rel=rel, abs=abs)
        assert list(g["fields"]) == list(c["fields"])
        for name, moments in c["fields"].items():
            assert list(g["fields"][name]) == list(moments)
            for key, value in moments.items():
                assert g["fields"][name][key] == pytest.approx(value, rel=rel, abs=abs), (name, key)
            assert g["fields"][name]["variance"] >= 0.0


def module_suffix(module):
    """The backend suffix of the module's function names."""
    return {"_trace_vk": "vulkan", "_trace_nv": "optix"}.get(module.__name__, "embree")


def nv_program_path(module, name):
    """A program file of _trace_nv's folder, beside the module (either build)."""
    return str(pathlib.Path(module.__file__).parent / "_trace_nv_programs" / name)


def residency(module, scene):
    return getattr(module, "_debug_turbid_state_residency_" + module_suffix(module))(scene)


def state_counters(module, scene):
    r = residency(module, scene)
    return [r[c] for c in STATE_COUNTERS]


def samples(module, scene, token, fields):
    """Every sample of the token's state in pool order: {"sample_id", "p_sun", field: {"sunlit", "shaded"}}."""
    suffix = module_suffix(module)
    ids = getattr(module, "_debug_turbid_domain_samples_" + suffix)(scene, token["domain_id"])["sample_id"]
    return getattr(module, "_aggregate_turbid_state_" + suffix)(scene, token, list(fields), "samples",
                                                                ids.tolist())["samples"]


# --- static physiology ------------------------------------------------------------------------

FARQUHAR_OWNER = {"vcmax25": 60.0, "jmax25": 120.0, "rd25": 1.0, "ball_berry_slope": 9.0,
                  "ball_berry_intercept": 0.01, "quantum_yield": 0.02, "active": 1, "fluorescent": 1,
                  "temperature_sunlit": 300.0, "temperature_shaded": 296.0, "formulation": 1, "co2": 400.0,
                  "relative_humidity": 0.6, "pressure": 101325.0, "oxygen": 209.0, "vapor_pressure": 1500.0}
SCOPE_OWNER = dict(FARQUHAR_OWNER, jmax25=0.0, formulation=0)


def environment_fingerprint(owners):
    """FNV-1a 64 over the u32 schema version 2, the u64 owner count and per
    owner its formulation and active bytes and five little-endian float32s."""
    import struct
    data = struct.pack("<IQ", 2, len(owners))
    for o in owners:
        data += struct.pack("<BB5f", int(o["formulation"]) & 0xFF, 1 if o["active"] else 0, o["co2"], o["relative_humidity"],
                            o["pressure"], o["oxygen"], o["vapor_pressure"])
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return 1 if h == 0 else (h - 1 if h == 0xFFFFFFFFFFFFFFFF else h)


def static_physiology_request(radiation_token, owners=None, **change):
    """Farquhar owners (one unless given), 50 iterations at 1e-4, the fingerprint of the owners."""
    owners = owners if owners is not None else [FARQUHAR_OWNER]
    owners = [dict(o) for o in owners] if isinstance(owners, list) else owners
    fingerprint = environment_fingerprint(owners) if isinstance(owners, list) else 1
    r = {"contract_revision": 4, "workflow_revision": 2, "radiation_token": radiation_token, "max_iterations": 50,
         "tolerance": 1e-4, "environment_fingerprint": fingerprint, "owners": owners}
    r.update(change)
    return r


STATIC_PHYSIOLOGY_CARRIED = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "apar_total"]
STATIC_PHYSIOLOGY_SOLVED = ["an", "gs", "ci", "phi_f"]


def assert_static_physiology_agrees(r, c, owners, radiation, backend, executor):
    """A device module's static-physiology result r against the CPU's c for
    the same owners over the radiation token: the words, the token of the
    same state, formulation and fingerprints, and groups with equal ids and
    counts, every sample converged, moments within 1e-4."""
    import pytest
    assert list(r) == list(c)
    assert (r["backend"], r["executor"], r["workflow"], r["native"]) == (
        backend, executor, "turbid_static_physiology", True)
    token = r["state_token"]
    assert (token["stage"], token["state_id"]) == ("static_physiology", radiation["state_id"])
    assert np.asarray(r["formulation"]).tolist() == c["formulation"].tolist() == [o["formulation"] for o in owners]
    assert r["environment_fingerprint"] == c["environment_fingerprint"] == environment_fingerprint(owners)
    assert token["scientific_fingerprint"] == r["environment_fingerprint"]
    assert r["fingerprint_schema_version"] == c["fingerprint_schema_version"] == 2
    assert len(r["groups"]) == len(c["groups"]) == len(owners)
    for g, h in zip(r["groups"], c["groups"]):
        assert [g[k] for k in ("instance_id", "model_id", "support", "converged")] == [
            h[k] for k in ("instance_id", "model_id", "support", "converged")]
        assert g["converged"] == g["support"] > 0
        assert g["leaf_area"] == pytest.approx(h["leaf_area"], rel=1e-5)
        assert list(g["fields"]) == STATIC_PHYSIOLOGY_SOLVED
        for field in STATIC_PHYSIOLOGY_SOLVED:
            for key, value in h["fields"][field].items():
                assert g["fields"][field][key] == pytest.approx(value, rel=1e-4, abs=1e-9), (field, key)


def assert_static_physiology_samples_agree(produced, source, cpu_produced):
    """Sample by sample: the radiation source carried over, the owners'
    temperatures, the solved leaves as the CPU solves them."""
    np.testing.assert_array_equal(produced["p_sun"], source["p_sun"])
    for side in ("sunlit", "shaded"):
        for field in STATIC_PHYSIOLOGY_CARRIED:
            np.testing.assert_array_equal(produced[field][side], source[field][side])
        np.testing.assert_array_equal(produced["temperature"][side], cpu_produced["temperature"][side])
        for field in STATIC_PHYSIOLOGY_SOLVED:
            np.testing.assert_allclose(produced[field][side], cpu_produced[field][side], rtol=1e-4, atol=1e-6,
                                       err_msg=f"{side} {field}")


# --- energy balance -----------------------------------------------------------------------------

AIR = 290.0
ISOTHERMAL_SKY = 127.660  # sigma 290^4 / pi, W m-2 sr-1


def energy_balance_owner(**change):
    o = {"transport_medium_id": 0, "transport_instance_id": 0, "active": 1, "emissivity": 0.98, "sidedness": 2.0,
         "leaf_width": 0.05, "stomata_sides": 1.0, "sensible_derivative": 10.0, "latent_coefficient": 0.0,
         "ground_heat": 0.0, "ground_heat_fraction": 0.0}
    o.update(change)
    return o


def energy_balance_request(source_token, owners=None, **change):
    """Air 290 K under an isothermal sky, damping 1, tolerance 0.01 K, Newton 50 / 1e-3."""
    r = {"contract_revision": 4, "workflow_revision": 3, "source_token": source_token, "air_temperature": AIR,
         "vapor_pressure": 1000.0, "pressure": 101325.0, "wind": 1.0, "sky_lw_radiance": ISOTHERMAL_SKY,
         "rays_per_sample": 8, "max_depth": 4, "max_iterations": 20, "convergence_tolerance": 0.01, "damping": 1.0,
         "newton_max_iterations": 50, "newton_tolerance": 1e-3,
         "owners": owners if owners is not None else [energy_balance_owner()]}
    r.update(change)
    return r
