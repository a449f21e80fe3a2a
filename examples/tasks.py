"""One small, complete run per task, each a function below that builds what
it needs and prints what it gets. The scenes come from first_scene.py
(copy the two files together). Everything runs on _trace_cpu except the
microwave task, which the CPU module does not do: it runs on _trace_vk
(a few rays, so that lavapipe, Mesa's CPU Vulkan driver, serves too).

Each function's docstring names the call that does the same task on
_trace_vk (a method of VulkanSceneManager) and on _trace_nv (a method of
Simulator, or a module function).

usage: python tasks.py [TASK ...]     (no TASK: every task; --list names them)
"""

import argparse
import hashlib
import math

import numpy as np
import _trace_cpu

import first_scene
from first_scene import SUN_IRRADIANCE, SKY_RADIANCE, SUN_ZENITH_DEG, SUN_AZIMUTH_DEG, TILE, towards


def requirements(**changes):
    """first_scene's field-program requirements with some keys changed."""
    record = first_scene.field_program_requirements()
    record.update(changes)
    return record


def leaf_scene(n_leaves=60, crown=False, **record):
    """The first scene, small: ground and leaf triangles (and the turbid
    crown when asked), with the requirements changed as given."""
    scene = first_scene.build_scene(size=16, n_leaves=n_leaves, crown=crown, build=False)
    scene.set_field_program_requirements(**requirements(domains=3 if crown else 1, **record))
    scene.build()
    return scene


def sun_power():
    """The power per band that the sun brings to the 10 x 10 m tile, A E cos(sun zenith) (W nm-1)."""
    return TILE * TILE * np.array(SUN_IRRADIANCE) * math.cos(math.radians(SUN_ZENITH_DEG))


def incoming_power():
    """P: the power per band reaching the 10 x 10 m tile from sun and sky (W nm-1)."""
    return sun_power() + TILE * TILE * math.pi * np.array(SKY_RADIANCE)


def sun_share():
    """prob_sun of the forward and flux runs: the sun's share of P, summed
    over the bands, so that sun and sky send photons in proportion to the
    light they bring. The default, 1, sends no sky photon: every result
    would then hold the sun's light alone (and the run warns)."""
    return float(sun_power().sum() / incoming_power().sum())


# --- optical runs -------------------------------------------------------------------------------

def image():
    """Radiance image of the sensor. _trace_vk: scene.simulate_backward(...);
    _trace_nv: Simulator.simulate(scene, ...)."""
    scene = leaf_scene(crown=True)
    r = _trace_cpu.simulate_cpu(scene, spp=8, max_depth=8, outputs=("radiance", "standard_error"))
    print("image: payload", r["payload"].shape, "mean", r["payload"].mean((0, 1)),
          "executor", r["_execution"]["executor"])


def brf():
    """Bidirectional reflectance in chosen view directions. _trace_vk:
    scene.simulate_brf(directions, num_photons); _trace_nv: no BRF run of
    its own: Simulator.simulate_forward(..., brf_directions=...)."""
    scene = leaf_scene(crown=True)
    views = [(0, 0), (40, 135)]
    directions = np.concatenate([towards(z, a) for z, a in views]).astype(np.float32)
    r = _trace_cpu.simulate_brf_cpu(scene, directions, num_photons=20000, max_depth=8)
    print("brf (views, bands):", r["brf"].shape, "reflectance factor",
          first_scene.reflectance_factor(r["brf"], views).round(3).tolist())


def fapar():
    """Absorbed fraction of PAR by layer and cell, by forward photons.
    _trace_vk: scene.simulate_forward_radiation(...); _trace_nv:
    Simulator.simulate_forward(scene, ...). The first scene's bands stand
    in for PAR bands here."""
    layers, ground, escaped = absorbed_fractions()
    print("fAPAR per layer:", layers.round(3).tolist(), "ground:", ground.round(3).tolist(),
          "escaped:", escaped.round(3).tolist())


def absorbed_fractions(num_photons=20000):
    """The fapar task's shares of P: absorbed per layer (layers, bands), by
    the ground (bands), and escaped of what met the scene (bands)."""
    scene = leaf_scene(crown=True)
    r = _trace_cpu.simulate_forward_cpu(scene, nx=2, ny=2, layer_heights=np.array([0.0, 2.0, 5.0], np.float32),
                                        num_photons=num_photons, num_bands=2, prob_sun=sun_share(), max_depth=8,
                                        terrain_instance_id=0)
    grid = r["grid"]  # (layers, ny, nx, bands): absorbed power
    power = incoming_power()
    return grid.sum((1, 2)) / power, r["terrain"] / power, r["escaped"] / r["incident"]


def flux():
    """Down- and upwelling power per ground column. _trace_vk:
    scene.simulate_flux(...); _trace_nv: Simulator.simulate_flux(scene, ...)."""
    scene = leaf_scene()
    r = _trace_cpu.simulate_flux_cpu(scene, nx=4, ny=4, num_photons=20000, num_bands=2, prob_sun=sun_share(),
                                     decompose=True)
    print("flux: downwelling", r["downwelling"].shape, "albedo",
          (r["upwelling"].sum((0, 1)) / incoming_power()).round(3).tolist())


def energy_balance():
    """Shortwave absorbed by every triangle's two faces, per band (the
    irradiance times the face's absorptance: not to be multiplied by it
    again). _trace_vk: scene.run_energy_balance_multiband_gpu(...);
    _trace_nv: Simulator.run_energy_balance_multiband(scene, ...). The
    single-band and long-wave form, which gives the irradiance:
    run_energy_balance_cpu / run_energy_balance_gpu /
    Simulator.run_energy_balance."""
    scene = leaf_scene(workflow="energy_balance")
    sun = towards(SUN_ZENITH_DEG, SUN_AZIMUTH_DEG)
    r = _trace_cpu.run_energy_balance_multiband_cpu(
        scene, 2, n_samples=32, sun_irradiance=np.array(SUN_IRRADIANCE, np.float32),
        sky_diffuse_radiance=np.array(SKY_RADIANCE, np.float32), sun_dir_x=sun[0], sun_dir_y=sun[1],
        sun_dir_z=sun[2])
    top, bottom = r["payload"][0], r["payload"][1]  # (bands, primitives), absorbed, W m-2 nm-1
    areas = scene.get_primitive_areas()
    print("energy balance: power absorbed per band",
          ((top + bottom) * areas).sum(1).round(2).tolist(), "W nm-1")


# --- plant processes ------------------------------------------------------------------------------

# A sunlit Farquhar leaf at 25 degC in a light wind: one value per element (leaf).
LEAF = dict(
    temperature=298.15,        # leaf temperature, K
    co2=400.0,                 # CO2 at the leaf surface, ppm (umol mol-1)
    relative_humidity=0.6,     # 0..1
    vpd=1200.0,                # vapour pressure deficit, Pa: checked, not used by this model
    pressure=101325.0,         # air pressure, Pa: used only with dynamic_energy_balance
    wind=1.5,                  # m s-1: used only with dynamic_energy_balance
    vcmax25=60.0,              # maximum carboxylation rate at 25 degC, umol m-2 s-1
    jmax25=120.0,              # maximum electron transport rate at 25 degC, umol m-2 s-1
    rd25=1.0,                  # dark respiration at 25 degC, umol m-2 s-1
    ball_berry_slope=9.0,      # Ball-Berry slope (dimensionless)
    ball_berry_intercept=0.01, # minimum stomatal conductance, mol m-2 s-1
    quantum_yield=0.02,        # fluorescence scale, 0..1 (0: no fluorescence)
)
# The leaf's energy exchange, read only with dynamic_energy_balance.
EXCHANGE = dict(
    absorbed_shortwave=400.0,  # W m-2
    absorbed_longwave=650.0,   # W m-2
    air_temperature=298.15,    # K
    vapor_pressure=1500.0,     # Pa
    emissivity=0.97,           # 0..1
    sidedness=2.0,             # faces that emit (1 or 2)
    leaf_width=0.05,           # m
    stomata_sides=1.0,         # faces with stomata
)


def physiology(elements=3):
    """Leaf photosynthesis (and, with dynamic_energy_balance, the leaf
    temperature) of independent leaves. _trace_vk: solve_physiology_vulkan
    (module function); _trace_nv: solve_physiology_optix."""
    request = {"apar": np.full((elements, 2), 300.0, np.float32)}  # [element, band], umol m-2 s-1, summed
    request.update({k: np.full(elements, v, np.float32) for k, v in {**LEAF, **EXCHANGE}.items()})
    request.update(max_iterations=50, tolerance=1e-4, dynamic_energy_balance=True)
    p = _trace_cpu.solve_physiology_cpu(_trace_cpu.EmbreeSceneManager(), request)["payload"]
    print("physiology: an", p["an"].round(2).tolist(), "umol m-2 s-1; temperature", p["temperature"].round(2).tolist(),
          "K; converged", p["converged"].tolist())


def absorbed_light(elements):
    """Absorbed spectra of `elements` leaves in three bands (450, 650 and
    750 nm; the last outside PAR), [element, band]: W m-2 absorbed in each
    band by the top and bottom faces, and the sun's direct part of both;
    the PAR bands' energy becomes umol m-2 s-1 of photons."""
    return dict(absorbed_top=np.tile(np.float32([[40.0, 60.0, 30.0]]), (elements, 1)),
                absorbed_bottom=np.tile(np.float32([[8.0, 10.0, 9.0]]), (elements, 1)),
                absorbed_direct=np.tile(np.float32([[30.0, 45.0, 22.0]]), (elements, 1)),
                wavelengths=np.float32([450.0, 650.0, 750.0]),                # nm
                sunlit_fraction=np.full(elements, 0.6, np.float32))          # 0..1


def absorbed_par(elements=2):
    """PAR absorbed by each element, total and split into sunlit and
    shaded. _trace_vk: extract_absorbed_par_vulkan; _trace_nv:
    extract_absorbed_par_optix."""
    request = absorbed_light(elements)
    request.update(material_ids=np.zeros(elements, np.int32),                 # -1: no material
                   material_active=np.uint8([1]),                             # per material
                   absorption_driver_fraction=np.float32([[0.9, 0.9, 0.9]]))  # [material, band], 0..1
    p = _trace_cpu.extract_absorbed_par_cpu(_trace_cpu.EmbreeSceneManager(), request)["payload"]
    print("absorbed PAR:", {k: v.round(2).tolist() for k, v in p.items()})


def photosynthesis_static(elements=2):
    """Photosynthesis of sunlit and shaded leaves at given temperatures, per
    material. _trace_vk: execute_photosynthesis_process_static_vulkan;
    _trace_nv: execute_photosynthesis_process_static_optix."""
    request = absorbed_light(elements)
    request.update(material_ids=np.zeros(elements, np.int32), material_active=np.uint8([1]),
                   material_fluorescent=np.uint8([1]),
                   formulation=np.uint8([1]),                                 # per material: 1 Farquhar, 0 Scope
                   absorption_driver_fraction=np.float32([[0.9, 0.9, 0.9]]),
                   temperature_sunlit=np.full(elements, 301.0, np.float32),   # K
                   temperature_shaded=np.full(elements, 297.0, np.float32))   # K
    # Per material: the leaf's biochemistry, as in LEAF.
    for key in ("vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield"):
        request[key] = np.float32([LEAF[key]])
    request.update(co2=400.0, relative_humidity=0.6,
                   pressure=101325.0,     # Pa, read by Scope only
                   oxygen=209.0,          # O2, per mille, read by Scope only
                   vapor_pressure=1500.0, # Pa, read by Scope only
                   max_iterations=50, tolerance=1e-4)
    p = _trace_cpu.execute_photosynthesis_process_static_cpu(_trace_cpu.EmbreeSceneManager(), request)["payload"]
    print("static photosynthesis: an", p["an"].round(2).tolist(), "sunlit", p["an_sunlit"].round(2).tolist(),
          "shaded", p["an_shaded"].round(2).tolist())


def photosynthesis_dynamic():
    """Photosynthesis coupled to each leaf's energy balance, with the
    longwave exchanged between the scene's triangles: one element per
    primitive. _trace_vk: execute_photosynthesis_process_dynamic_vulkan;
    _trace_nv: execute_photosynthesis_process_dynamic_optix."""
    scene = leaf_scene(n_leaves=20, workflow="thermal_surface", models=4)
    n = scene.n_primitives()
    leaf = np.arange(n) >= 2  # primitives 0 and 1 are the ground
    per_element = dict(apar=500.0, absorbed_shortwave=300.0,       # umol m-2 s-1, W m-2
                       initial_temperature=295.0, emissivity=0.97,  # K, 0..1
                       sidedness=2.0, leaf_width=0.05, stomata_sides=1.0,
                       vcmax25=60.0, jmax25=120.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01,
                       quantum_yield=0.02,
                       # Read when conditional: the sunlit share and the two halves' light.
                       sunlit_fraction=0.6, apar_sunlit=700.0, apar_shaded=200.0,
                       shortwave_sunlit=420.0, shortwave_shaded=120.0)
    request = {"active": leaf.astype(np.uint8), "fluorescent": leaf.astype(np.uint8)}
    request.update({k: np.full(n, v, np.float32) for k, v in per_element.items()})
    request.update(conditional=False, co2=400.0, relative_humidity=0.6, air_temperature=298.15,  # ppm, 0..1, K
                   vapor_pressure=1500.0, pressure=101325.0, wind=1.5,                        # Pa, Pa, m s-1
                   sky_lw_radiance=110.0,                                                     # W m-2 sr-1
                   n_samples=8,                    # longwave rays per primitive
                   max_iterations=50, convergence_tolerance=0.01, damping=0.5,  # outer loop, K, (0, 1]
                   physiology_max_iterations=50, physiology_tolerance=1e-3)
    p = _trace_cpu.execute_photosynthesis_process_dynamic_cpu(scene, request)["payload"]
    print("dynamic photosynthesis: converged", p["converged"], "mean leaf an", float(p["an"][leaf].mean()).__round__(2),
          "mean leaf temperature", float(p["temperature"][leaf].mean()).__round__(2))


def energy_balance_process():
    """Leaf and ground temperatures closed over the scene's shortwave and
    longwave exchange, per material, one element per primitive. _trace_vk:
    execute_energy_balance_process_vulkan; _trace_nv:
    execute_energy_balance_process_optix."""
    scene = leaf_scene(n_leaves=20, workflow="thermal_surface", models=4)
    n = scene.n_primitives()
    sun = towards(SUN_ZENITH_DEG, SUN_AZIMUTH_DEG)
    request = {
        "primitive_material_ids": scene.get_primitive_mat_ids().astype(np.int32),  # soil 0, leaf 1
        # Per material (soil, leaf, crown):
        "material_active": np.uint8([1, 1, 0]),
        "material_initial_temperature": np.float32([295.0, 295.0, 295.0]),  # K
        "material_emissivity": np.float32([0.95, 0.97, 0.97]),             # 0..1
        "material_sidedness": np.float32([1.0, 2.0, 2.0]),                 # faces that emit
        "material_sensible_derivative": np.float32([10.0, 25.0, 25.0]),    # W m-2 K-1
        "material_latent_coefficient": np.float32([0.005, 0.01, 0.01]),    # W m-2 Pa-1
        "material_ground_heat": np.float32([50.0, 0.0, 0.0]),              # W m-2
        "material_sw_albedo": np.float32([0.15, 0.25, 0.25]),              # 0..1
        "precomputed_shortwave": False,          # True: absorbed_shortwave_top/bottom are given, not traced
        "absorbed_shortwave_top": np.zeros(n, np.float32), "absorbed_shortwave_bottom": np.zeros(n, np.float32),
        "air_temperature": 298.15, "vapor_pressure": 1500.0,                # K, Pa
        "sky_lw_radiance": 110.0,                                           # W m-2 sr-1
        "sw_direct": 700.0, "sw_diffuse_radiance": 30.0,                    # W m-2 normal to the sun, W m-2 sr-1
        "sun_dir_x": sun[0], "sun_dir_y": sun[1], "sun_dir_z": sun[2],
        "n_samples": 16, "max_iterations": 50, "convergence_tolerance": 0.01, "damping": 0.5,
        "newton_max_iterations": 50, "newton_tolerance": 1e-3,
    }
    p = _trace_cpu.execute_energy_balance_process_cpu(scene, request)["payload"]
    print("energy-balance process: converged", p["converged"], "ground", p["temperature"][:2].round(2).tolist(),
          "K, leaves", float(p["temperature"][2:].mean()).__round__(2), "K")


# --- LiDAR, SIF, microwave, Turbid ------------------------------------------------------------------

def lidar(height=500.0, pulses=16):
    """Waveforms and a point cloud from an airborne sensor 500 m up.
    _trace_vk: scene.simulate_lidar(...); _trace_nv:
    Simulator.simulate_lidar(scene, ...). The defaults would return nothing
    from there: max_range is 100 m, and peak_threshold (1e-8, the same unit
    as pulse_energy) lies above echoes of 1e-8 to 1e-9 at 500 m."""
    scene = leaf_scene(n_leaves=300, workflow="lidar")
    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(2, 8, pulses), rng.uniform(2, 8, pulses), np.full(pulses, height)])
    directions = np.tile([0.0, 0.0, -1.0], (pulses, 1))
    r = _trace_cpu.simulate_lidar_cpu(
        scene, origins.astype(np.float32).ravel(), directions.astype(np.float32).ravel(),  # flat x, y, z per pulse
        np.zeros(pulses), pulses,              # emission times (s), pulse count
        pulse_energy=1.0, sensor_area=0.1,     # J (any unit), m2
        min_range=height - 10.0, max_range=height + 5.0, range_resolution=0.15,  # m
        peak_threshold=1e-12)                  # pulse_energy units per bin
    points = r["points"]  # (returns, 8): x, y, z, intensity, return number, returns, range, pulse
    print(f"lidar: {r['num_returns']} returns of {pulses} pulses, waveform {r['waveform'].shape}, "
          f"heights {points[:, 2].min():.2f} to {points[:, 2].max():.2f} m")


def sif():
    """Fluorescence leaving the canopy: each triangle emits a given radiance
    per SIF band, and the image counts only that light. The same methods
    on _trace_vk's scene, with scene.simulate_backward(...); on _trace_nv,
    Simulator.simulate(scene, ...). The fluorescence of a process run comes
    from assemble_mesh_sif_source_* and finalize_sif_process_*."""
    scene = leaf_scene(n_leaves=1000, workflow="sif")
    scene.set_sif_only_mode(True)
    n = scene.n_primitives()
    # W m-2 sr-1 nm-1 leaving each primitive, [band, primitive]; the ground
    # (primitives 0 and 1) emits none.
    emitted = np.zeros((2, n), np.float32)
    emitted[:, 2:] = np.float32([[0.002], [0.004]])
    scene.set_primitive_sif_spectra(emitted.ravel(), 2)
    r = _trace_cpu.simulate_cpu(scene, spp=8, max_depth=4)
    print("sif: mean radiance at the sensor", r["payload"].mean((0, 1)).round(5).tolist())


def microwave():
    """Passive microwave brightness temperatures of a bare soil, on
    _trace_vk: scene.run_microwave_wavefront(...), which takes the caller's
    response tables. _trace_nv: Simulator.simulate_microwave(scene, ...) and
    simulate_active_microwave evaluate the materials' parameters
    themselves. _trace_cpu has no microwave run."""
    import _trace_vk
    if not any(d["compatible"] for d in _trace_vk.list_vulkan_devices()):
        print("microwave: no Vulkan device with ray queries")
        return
    import pathlib
    scene = _trace_vk.VulkanSceneManager(
        _trace_vk.VulkanContext(), str(pathlib.Path(_trace_vk.__file__).parent / "_trace_vk_shaders" / "trace.spv"))
    scene.add_material(0, 0, [], 0, "")
    vertices, triangles = first_scene.ground()
    normals = np.tile(np.float32([0, 0, 1]), (len(vertices), 1))
    scene.add_instance(scene.add_mesh(vertices, normals, triangles, material_id=0), 0.0, 0.0, 0.0)
    scene.build()
    nodes = 5  # response tables sample the incidence cosine at k / (nodes - 1)
    rays = np.float32([[5, 5, 10, 0], [2, 8, 10, 0]])  # x, y, z, unused
    down = np.tile(np.float32([0, 0, -1, 0]), (2, 1))
    zeros = lambda k: np.zeros(k, np.float32)  # noqa: E731
    tb = _trace_vk.VulkanSceneManager.run_microwave_wavefront(
        scene, active_mode=False, max_depth=1, air_temperature=260.0, atmosphere_tau=0.0,  # K, zenith optical depth
        soil_count=1, vegetation_count=0, trunk_count=0, response_table_size=nodes,
        origins=rays, directions=down,
        material_map=np.int32([0]),  # per material: -1 transparent, then soils, crowns, trunks
        # [soil][node]: TbH (K), TbV (K), rH, rV of the soil's emission.
        passive_soil_table=np.tile(np.float32([250.0, 240.0, 0.1, 0.2]), nodes),
        active_soil_table=zeros(4 * nodes), smooth_soil_table=zeros(2 * nodes),
        vegetation_parameters=zeros(0), trunk_parameters=zeros(0), trunk_response_table=zeros(0),
        trunk_dihedral_scattering=zeros(0), dihedral_ground_table=zeros(2 * nodes),
        lut_info=np.zeros(0, np.uint32), mueller_lut=zeros(0), cosine_cdf=zeros(0), azimuth_cdf=zeros(0))
    print("microwave: TbH, TbV, T3, T4 (K) per ray", tb.round(2).tolist())


def turbid_chain():
    """The Turbid chain on a crown of turbid leaves: leaf-area samples
    drawn in the crown (a domain), their absorbed radiation, their
    photosynthesis, and their energy balance, each stage reading the
    state the one before left. _trace_vk and _trace_nv run the same
    stages (..._vulkan, ..._optix) with their context and program file."""
    scene = first_scene.build_scene(size=8, n_leaves=10, build=False)
    scene.set_thermal_mode(False, [670.0, 860.0])  # the bands' wavelengths, nm
    scene.set_field_program_requirements(**requirements(domains=3))
    scene.build()
    crown_lo, crown_hi = (3.0, 3.0, 2.5), (7.0, 7.0, 5.0)
    vertices, triangles = first_scene.crown_box(crown_lo, crown_hi)
    owner = {"instance_id": 2, "model_id": 1, "medium_id": 0, "geometry_id": 1, "bounds_min": list(crown_lo),
             "bounds_max": list(crown_hi), "leaf_area_density": 0.8, "leaf_length": 0.05, "leaf_width": 0.02,
             "leaf_angle_distribution": "spherical"}
    sampling = {"quality": "preview", "sample_budget": 500, "seed": 1, "orientation_theta_bins": 4,
                "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
    domain = _trace_cpu._build_turbid_domain_embree(
        scene, {"components": [owner], "vertices": vertices, "triangles": triangles}, sampling)["domain_id"]
    sun = towards(SUN_ZENITH_DEG, SUN_AZIMUTH_DEG)
    optics = {"reflectance": [0.05, 0.40], "back_reflectance": [0.05, 0.40], "transmittance": [0.04, 0.43]}
    radiation = _trace_cpu._execute_turbid_radiation_field_embree(scene, domain, {
        "contract_revision": 4, "workflow_revision": 1, "wavelengths": [670.0, 860.0], "band_widths": [10.0, 10.0],
        "direct_irradiance": [500.0, 400.0], "sky_radiance": [10.0, 8.0], "sun_direction": sun.tolist(),
        "rays_per_sample": 8, "max_depth": 4, "seed": 3,
        "owners": [{"instance_id": 2, "model_id": 1, "medium_id": 0, "transport_medium_id": 0,
                    "transport_instance_id": 2, **optics, "absorption_driver_fraction": [0.9, 0.0]}]})
    group = radiation["groups"][0]  # per owner; W m-2 of leaf area per band
    print(f"turbid radiation: leaf area {group['leaf_area']:.1f} m2, sunlit share {group['p_sun']:.2f}, "
          f"absorbed {np.round(group['absorbed_sw_expected'], 1).tolist()} W m-2")

    # Photosynthesis of every sample, sunlit and shaded, at given leaf temperatures.
    owner_leaf = {"vcmax25": 60.0, "jmax25": 120.0, "rd25": 1.0, "ball_berry_slope": 9.0,
                  "ball_berry_intercept": 0.01, "quantum_yield": 0.02, "active": 1, "fluorescent": 1,
                  "temperature_sunlit": 300.0, "temperature_shaded": 296.0,   # K
                  "formulation": 1, "co2": 400.0, "relative_humidity": 0.6,   # Farquhar, ppm, 0..1
                  "pressure": 101325.0, "oxygen": 209.0, "vapor_pressure": 1500.0}  # Pa, per mille, Pa
    static = _trace_cpu._execute_turbid_static_physiology_embree(scene, domain, {
        "contract_revision": 4, "workflow_revision": 2, "radiation_token": radiation["state_token"],
        "max_iterations": 50, "tolerance": 1e-4, "environment_fingerprint": environment_fingerprint([owner_leaf]),
        "owners": [owner_leaf]})
    an = static["groups"][0]["fields"]["an"]  # moments over the samples, umol m-2 s-1
    print(f"turbid photosynthesis: an {an['mean']:.2f} (sunlit {an['sunlit_mean']:.2f}, "
          f"shaded {an['shaded_mean']:.2f}) umol m-2 s-1")

    # Leaf temperatures that close each sample's energy balance.
    balance = _trace_cpu._execute_turbid_energy_balance_embree(scene, domain, {
        "contract_revision": 4, "workflow_revision": 3, "source_token": static["state_token"],
        "air_temperature": 298.15, "vapor_pressure": 1500.0, "pressure": 101325.0, "wind": 1.5,  # K, Pa, Pa, m s-1
        "sky_lw_radiance": 110.0,                                                              # W m-2 sr-1
        "rays_per_sample": 8, "max_depth": 4, "max_iterations": 20, "convergence_tolerance": 0.01, "damping": 1.0,
        "newton_max_iterations": 50, "newton_tolerance": 1e-3,
        "owners": [{"transport_medium_id": 0, "transport_instance_id": 2, "active": 1, "emissivity": 0.98,
                    "sidedness": 2.0, "leaf_width": 0.05, "stomata_sides": 1.0,
                    "sensible_derivative": 20.0,   # W m-2 K-1
                    "latent_coefficient": 0.01,    # W m-2 Pa-1
                    "ground_heat": 0.0, "ground_heat_fraction": 0.0}]})
    t = balance["groups"][0]["fields"]["temperature"]  # K
    print(f"turbid energy balance: leaf temperature {t['mean']:.2f} K (sunlit {t['sunlit_mean']:.2f}, "
          f"shaded {t['shaded_mean']:.2f})")


def environment_fingerprint(owners):
    """The owners' environment as the static physiology stage checks it:
    FNV-1a 64 over the schema version 2 (u32), the owner count (u64) and per
    owner its formulation and active bytes and co2, relative_humidity,
    pressure, oxygen and vapor_pressure as little-endian float32."""
    import struct
    data = struct.pack("<IQ", 2, len(owners))
    for o in owners:
        data += struct.pack("<BB5f", o["formulation"], 1 if o["active"] else 0, o["co2"], o["relative_humidity"],
                            o["pressure"], o["oxygen"], o["vapor_pressure"])
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return 1 if h == 0 else (h - 1 if h == 0xFFFFFFFFFFFFFFFF else h)


TASKS = [image, brf, fapar, flux, energy_balance, physiology, absorbed_par, photosynthesis_static,
         photosynthesis_dynamic, energy_balance_process, lidar, sif, microwave, turbid_chain]


def main():
    names = {t.__name__: t for t in TASKS}
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tasks", nargs="*", choices=[[], *names], help="tasks to run (default: all)")
    parser.add_argument("--list", action="store_true", help="name every task and stop")
    args = parser.parse_args()
    if args.list:
        for t in TASKS:
            print(f"{t.__name__:24} {t.__doc__.split('.')[0]}")
        return
    for name in args.tasks or names:
        names[name]()


if __name__ == "__main__":
    main()
