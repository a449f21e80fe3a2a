"""Renders a fixed set of small scenes with fixed seeds on _trace_cpu and saves
every output array, or compares a new run against saved arrays bit for bit.

usage: ./dev python tools/regression_snapshot.py save DIR
       ./dev python tools/regression_snapshot.py compare DIR

Transport refactors that only move code must leave every array identical;
compare prints the largest absolute difference of each array that is not.
"""

import importlib.util
import math
import pathlib
import sys

import numpy as np

TOP = pathlib.Path(__file__).resolve().parent.parent
NN = np.zeros((0, 3), np.float32)
IDENT = "0123456789abcdef" * 4
OPTICAL = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
               filters=0, wraps=0, quantities=0, models=1, domains=1, requires_footprint=False,
               semantic_version=1, identity_sha256=IDENT)
ENERGY = {**OPTICAL, "workflow": "energy_balance"}
LAMBERTIAN = 14
SUN = np.array([0.6, 0.0, 0.8])


def quick_start():
    spec = importlib.util.spec_from_file_location("quick_start", TOP / "examples" / "quick_start.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def box(lo, hi):
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    i = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], np.int32)
    return v, i


def quad(z, lo=-5.0, hi=15.0):
    v = np.array([[lo, lo, z], [hi, lo, z], [hi, hi, z], [lo, hi, z]], np.float32)
    return v, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def camera(z=5.0):
    return np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, z, 0, 0, 0, 1], np.float64)


def vegetation_box(t, *, repetitive=False, homogeneous=False):
    """Lambertian leaves (0.4) of density 0.8 in a box over a Lambertian
    ground (0.2), sun and sky; optionally a scattering homogeneous box
    (g = 0.6) beside it and a repeated tile."""
    s = t.EmbreeSceneManager()
    s.set_num_bands(2)
    # leaf, ground, sun, sky, homogeneous (absorption, scattering, g, source)
    s.upload_spectral_params(np.array([0.4, 0.45, 0.2, 0.25, 1.0, 0.8, 0.3, 0.2, 0.1, 0.3, 0.6, 0.0],
                                      np.float32))
    s.add_material(LAMBERTIAN, 0, [0, 0, 300], 0, "surface.lambertian")
    s.add_material(LAMBERTIAN, 2, [], 0, "surface.lambertian")
    v, i = box((0, 0, 0.5), (6, 10, 2.5))
    s.add_instance(s.add_mesh(v, NN, i, material_id=0))
    v, i = quad(0.0, 0.0, 10.0)
    s.add_instance(s.add_mesh(v, NN, i, material_id=1))
    materials = [0, -1]
    density, kinds = [0.8], [0]
    if homogeneous:
        s.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
        v, i = box((6.5, 1, 0.2), (9.5, 9, 3))
        s.add_instance(s.add_mesh(v, NN, i, material_id=2))
        materials.append(1)
        density.append(0.0)
        kinds.append(0)
    s.set_optical_turbid_media(density, kinds, [1] * len(density), [0.1] * len(density), materials)
    if homogeneous:
        s.set_homogeneous_medium(1, 8, 300.0, 0.4, 0.3)
    s.set_emitter(0, SUN, 4)
    s.set_sky(6)
    if repetitive:
        s.set_repetitive(4, 10.0, 10.0)
    s.set_sensor(0, 12, 12, 10.0, 10.0, camera(6.0))
    s.set_field_program_requirements(**{**OPTICAL, "domains": 3})
    s.build()
    return s


def leaf_args(positions, normals, medium_ids, instance_ids, active, n_bands, n_media, **extra):
    offsets, media, instances = active
    args = dict(positions=np.array(positions, np.float32).reshape(-1, 3),
                normals=np.array(normals, np.float32).reshape(-1, 3),
                medium_ids=np.array(medium_ids, np.int32), instance_ids=np.array(instance_ids, np.int32),
                active_medium_offsets=np.array(offsets, np.int32), active_medium_ids=np.array(media, np.int32),
                active_instance_ids=np.array(instances, np.int32), n_bands=n_bands,
                sun_irradiance=np.array([1000.0] * n_bands, np.float32),
                sky_diffuse_radiance=np.array([30.0] * n_bands, np.float32),
                medium_reflectance=np.full((n_media, n_bands), 0.4, np.float32),
                medium_back_reflectance=np.full((n_media, n_bands), 0.3, np.float32),
                medium_transmittance=np.full((n_media, n_bands), 0.45, np.float32),
                instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32),
                sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)
    args.update(extra)
    return args


def leaf_box(t):
    """A spherical-leaf box with diffuse-transmitting leaves, a ground and an
    opaque plate above one corner, for the leaf transport."""
    s = t.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.4, 0.4, 0.5, 0.2], np.float32))
    s.add_material(0, 0)
    s.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
    s.add_material(14, 3, [], 0, "surface.lambertian")
    v, i = box((-5, -5, 0), (5, 5, 2))
    inst = s.add_instance(s.add_mesh(v, NN, i, material_id=1), 0, 0, 0, 1)
    v, i = quad(-0.5, -20.0, 20.0)
    s.add_instance(s.add_mesh(v, NN, i, material_id=2), 0, 0, 0, 1)
    v, i = quad(4.0, 1.0, 4.0)
    s.add_instance(s.add_mesh(v, NN, i, material_id=2), 0, 0, 0, 1)
    s.set_optical_turbid_media(np.array([2.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.05], np.float32), np.array([-1, 0, -1], np.int32))
    s.build()
    s.set_field_program_requirements(**{**ENERGY, "domains": 3})
    return s, inst


def pulses(n):
    rng = np.random.default_rng(3)
    o = np.column_stack([rng.uniform(2, 8, n), rng.uniform(2, 8, n), np.full(n, 15.0)]).astype(np.float32)
    d = np.tile(np.array([0.05, 0.0, -1.0], np.float32), (n, 1))
    return o.ravel(), d.ravel(), np.arange(n, dtype=np.float64) * 1e-6


def runs(t):
    """Yields (name, result) for every run of the snapshot."""
    qs = quick_start()
    canopy = qs.build_scene(t, n_leaves=200)
    yield "canopy_image", t.simulate_cpu(canopy, spp=4, max_depth=8,
                                         outputs=("radiance", "standard_error", "event_aov", "scattering_order"),
                                         max_output_order=3)
    views = np.array([0, 0, 1, 0.5, 0, 0.8660254, -0.3, 0.4, 0.8660254], np.float32)
    yield "canopy_brf", t.simulate_brf_cpu(canopy, views, num_photons=3 * 4096, max_depth=8)
    yield "canopy_forward", t.simulate_forward_cpu(canopy, nx=4, ny=4, layer_heights=[-1, 1, 2, 3.5],
                                                   num_photons=50000, num_bands=2, per_leaf=True,
                                                   brf_directions=views, num_brf_dirs=3, prob_sun=0.7)
    yield "canopy_flux", t.simulate_flux_cpu(canopy, 4, 4, num_photons=50000, num_bands=2, prob_sun=0.7,
                                             max_bounces=3, decompose=True)
    yield "canopy_four_component", t.simulate_four_component_cpu(canopy, num_samples=4, terrain_instance_id=0)
    o, d, tm = pulses(64)
    yield "canopy_lidar_waveform", t.simulate_lidar_cpu(canopy, o, d, tm, 64)
    yield "canopy_lidar_points", t.simulate_lidar_cpu(canopy, o, d, tm, 64, direct_mode=True)
    canopy.set_field_program_requirements(**ENERGY)
    for band_type in (0, 1):
        yield f"canopy_energy_balance_{band_type}", t.run_energy_balance_cpu(
            canopy, n_samples=8, band_type=band_type, sun_irradiance=[800], sky_diffuse_radiance=[50],
            sky_lw_radiance=300.0, sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)
    yield "canopy_radiation_field", t.run_energy_balance_multiband_cpu(
        canopy, n_bands=2, n_samples=8, sun_irradiance=[800, 400], sky_diffuse_radiance=[50, 25],
        sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254)

    for name, kw in (("turbid", {}), ("turbid_repetitive", dict(repetitive=True)),
                     ("turbid_homogeneous", dict(homogeneous=True))):
        scene = vegetation_box(t, **kw)
        yield f"{name}_image", t.simulate_cpu(scene, spp=4, max_depth=6,
                                              outputs=("radiance", "standard_error", "event_aov",
                                                       "scattering_order"), max_output_order=2)
        yield f"{name}_forward", t.simulate_forward_cpu(scene, nx=3, ny=3, layer_heights=[-1, 1, 2, 3],
                                                        num_photons=20000, num_bands=2, prob_sun=0.7)
        yield f"{name}_flux", t.simulate_flux_cpu(scene, 3, 3, num_photons=20000, num_bands=2, prob_sun=0.7)
        o, d, tm = pulses(16)
        yield f"{name}_lidar_waveform", t.simulate_lidar_cpu(scene, o, d, tm, 16, num_wavelengths=2,
                                                             beam_half_angle_rad=0.02, beam_samples_per_dim=4)

    scene, inst = leaf_box(t)
    positions = [[0, 0, 1.5], [2, 2, 0.5], [-3, 1, 1.0], [4.5, 4.5, 1.9]]
    normals = [[0, 0, 1], [0.6, 0, 0.8], [0, -1, 0], [0, 0.6, -0.8]]
    n = len(positions)
    active = ([k for k in range(n + 1)], [0] * n, [inst] * n)
    yield "leaf_rrt", t.run_turbid_leaf_rrt_cpu(scene, **leaf_args(positions, normals, [0] * n, [inst] * n,
                                                                   active, 1, 1, rays_per_sample=16))
    yield "leaf_rrt_outside", t.run_turbid_leaf_rrt_cpu(
        scene, **leaf_args([[0, 0, 3.0], [6, 6, 1]], [[0, 0, 1], [1, 0, 0]], [-1, -1], [-1, -1],
                           ([0, 0, 0], [], []), 1, 1, rays_per_sample=16))
    # The Turbid radiation stage and the reductions of its state.
    import turbid_chain
    from scenes import TURBID_STATE_FIELDS
    scene = turbid_chain.box_scene(t)
    domain = turbid_chain.build_domain(t, scene, samples=64)
    radiation = t._execute_turbid_radiation_field_embree(scene, domain,
                                                         turbid_chain.radiation_request(rays_per_sample=2))
    yield "turbid_radiation_state", radiation
    token = radiation["state_token"]
    yield "turbid_state_components", t._aggregate_turbid_state_embree(scene, token, TURBID_STATE_FIELDS,
                                                                      "components", None)
    yield "turbid_state_samples", turbid_chain.samples(t, scene, token, TURBID_STATE_FIELDS)
    # The static physiology over that state, both formulations side by side.
    for name, owner in (("farquhar", turbid_chain.FARQUHAR_OWNER), ("scope", turbid_chain.SCOPE_OWNER)):
        physiology = t._execute_turbid_static_physiology_embree(
            scene, domain, turbid_chain.static_physiology_request(token, [owner]))
        yield f"turbid_static_physiology_{name}", physiology
        yield f"turbid_static_physiology_{name}_samples", turbid_chain.samples(
            t, scene, physiology["state_token"], TURBID_STATE_FIELDS)
        token = t._execute_turbid_radiation_field_embree(
            scene, domain, turbid_chain.radiation_request(rays_per_sample=2))["state_token"]
    yield "water_lidar", t._debug_homogeneous_water_lidar_embree(
        {"air_path_m": 10.03, "water_depth_m": 5, "sample_depth_m": 2, "sample_thickness_m": 0.5,
         "absorption": 0.05, "scattering": 0.1, "bottom_projected_response": 0.2, "phase_asymmetry": 0.8})
    yield from process_runs(t)


def process_runs(t):
    """The parallel loops outside the transport kernels, on the requests of
    their benchmarks: enough items for every thread to take several chunks."""
    sys.path.insert(0, str(TOP / "benchmarks"))
    import plant_processes
    import sif_assembly
    import turbid_sampling

    scene = t.EmbreeSceneManager()
    rng = np.random.default_rng(5)
    n = 20000
    yield "physiology_solver", t.solve_physiology_cpu(scene, plant_processes.solver_request(n, rng))
    for code, material in ((1, plant_processes.FARQUHAR), (0, plant_processes.SCOPE)):
        yield f"photosynthesis_static_{code}", t.execute_photosynthesis_process_static_cpu(
            scene, plant_processes.static_request(n, rng, material, code))
    yield "sif_assembly", t.assemble_sif_source_cpu(scene, sif_assembly.assembly_request(50000, 24, 3, rng))
    yield "turbid_samples", t._debug_turbid_samples_embree(scene, turbid_sampling.sphere_request(8), "high", 1)
    grid = np.linspace(400.0, 2500.0, 211)
    srf_w = [np.array([c - 20.0, c, c + 20.0]) for c in np.linspace(450.0, 2450.0, 7)]
    yield "srf", t._integrate_srf(rng.uniform(0.0, 1.0, (3000, 211)).astype(np.float32), grid, srf_w,
                                  [np.array([0.0, 1.0, 0.0])] * 7)
    o, d, tm = pulses(2048)
    yield "canopy_lidar_many", t.simulate_lidar_cpu(quick_start().build_scene(t, n_leaves=200), o, d, tm, 2048)


def flatten(prefix, value, out):
    """Collects every array and number of a result under dotted names."""
    if isinstance(value, dict):
        for k, v in value.items():
            if k in ("_execution",) or "seconds" in str(k):
                continue
            flatten(f"{prefix}.{k}", v, out)
    elif isinstance(value, (list, tuple)):
        for k, v in enumerate(value):
            flatten(f"{prefix}.{k}", v, out)
    elif isinstance(value, np.ndarray):
        out[prefix] = value
    elif isinstance(value, (int, float, bool, np.number)):
        out[prefix] = np.asarray(value)
    # strings and other values are labels, not results


def snapshot(t):
    out = {}
    for name, result in runs(t):
        flatten(name, result, out)
    return out


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("save", "compare"):
        sys.exit(__doc__)
    import _trace_cpu as t
    folder = pathlib.Path(sys.argv[2])
    arrays = snapshot(t)
    if sys.argv[1] == "save":
        folder.mkdir(parents=True, exist_ok=True)
        np.savez(folder / "snapshot.npz", **arrays)
        print(f"saved {len(arrays)} arrays to {folder}")
        return
    saved = np.load(folder / "snapshot.npz")
    bad = 0
    for name in sorted(set(saved.files) | set(arrays)):
        if name not in saved.files or name not in arrays:
            print(f"{name}: only in {'the new run' if name in arrays else 'the snapshot'}")
            bad += 1
            continue
        a, b = saved[name], arrays[name]
        if a.shape != b.shape or a.dtype != b.dtype:
            print(f"{name}: {a.dtype}{a.shape} became {b.dtype}{b.shape}")
            bad += 1
        elif not np.array_equal(a, b, equal_nan=True):
            diff = np.abs(a.astype(np.float64) - b.astype(np.float64))
            print(f"{name}: max abs diff {np.nanmax(diff):.6g} (max abs value {np.nanmax(np.abs(a)):.6g})")
            bad += 1
    print(f"{len(arrays)} arrays, {bad} differ")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
