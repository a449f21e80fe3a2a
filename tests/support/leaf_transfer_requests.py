"""Leaf reverse-transfer requests shared by the tests and the benchmarks of
both modules: keyword arguments of run_turbid_leaf_rrt_cpu and
run_turbid_leaf_rrt_gpu, and the benchmarks' vegetation box."""

import numpy as np

import scenes
from scenes import add_mesh, box, quad, requirements, sun_direction


def leaf_args(positions, normals, medium_ids, instance_ids, n_bands, sun, sky, n_media=0, active=None, **extra):
    n = len(positions)
    offsets, media, instances = active if active is not None else ([0] * (n + 1), [], [])
    args = dict(positions=np.array(positions, np.float32).reshape(-1, 3),
                normals=np.array(normals, np.float32).reshape(-1, 3),
                medium_ids=np.array(medium_ids, np.int32), instance_ids=np.array(instance_ids, np.int32),
                active_medium_offsets=np.array(offsets, np.int32), active_medium_ids=np.array(media, np.int32),
                active_instance_ids=np.array(instances, np.int32), n_bands=n_bands,
                sun_irradiance=np.array(sun, np.float32), sky_diffuse_radiance=np.array(sky, np.float32),
                medium_reflectance=np.zeros((n_media, n_bands), np.float32),
                medium_back_reflectance=np.zeros((n_media, n_bands), np.float32),
                medium_transmittance=np.zeros((n_media, n_bands), np.float32),
                instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32))
    args.update(extra)
    return args


def vegetation_scene(module, bands=1):
    """A 10 x 10 x 2 m box of spherical-leaf vegetation (density 2, diffuse
    transmitter leaves 0.4 / 0.4 / 0.5) over a Lambertian ground of 0.2;
    returns the scene and the box's instance."""
    scene = scenes.new_scene(module)  # looked up per call: the robustness table swaps it
    scene.set_num_bands(bands)
    # The leaves' three parameters (reflectance, back reflectance,
    # transmittance), then the ground's reflectance.
    scene.upload_spectral_params(np.array([0.4] * bands + [0.4] * bands + [0.5] * bands + [0.2] * bands,
                                          np.float32))
    scene.add_material(14, 3 * bands, [], 0, "surface.lambertian")
    scene.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
    add_mesh(scene, quad(-5, -5, 5, 5, 0.0), material_id=0, at=(0, 0, 0, 1))
    instance = add_mesh(scene, box((-5, -5, 0.1), (5, 5, 2.1)), material_id=1, at=(0, 0, 0, 1))
    scene.set_optical_turbid_media(np.array([2.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_thermal_mode(False, [500.0 + 50.0 * b for b in range(bands)])
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
    return scene, instance


def canopy_samples(n, instance, bands, rays, seed=5):
    """n samples at random points and orientations inside the box of
    vegetation_scene under a sun at 30 degrees: the keyword arguments."""
    rng = np.random.default_rng(seed)
    positions = np.column_stack([rng.uniform(-4.5, 4.5, (n, 2)), rng.uniform(0.3, 1.9, n)]).astype(np.float32)
    normals = rng.normal(size=(n, 3)).astype(np.float32)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    sun = sun_direction(30.0)
    return dict(positions=positions, normals=normals, medium_ids=np.zeros(n, np.int32),
                instance_ids=np.full(n, instance, np.int32), active_medium_offsets=np.arange(n + 1, dtype=np.int32),
                active_medium_ids=np.zeros(n, np.int32), active_instance_ids=np.full(n, instance, np.int32),
                n_bands=bands, rays_per_sample=rays, sun_irradiance=np.full(bands, 1000.0, np.float32),
                sky_diffuse_radiance=np.full(bands, 30.0, np.float32),
                medium_reflectance=np.full((1, bands), 0.4, np.float32),
                medium_back_reflectance=np.full((1, bands), 0.4, np.float32),
                medium_transmittance=np.full((1, bands), 0.5, np.float32),
                instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32),
                sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]))
