"""Leaf reverse-transfer requests shared by the tests and the benchmarks of
every module: keyword arguments of run_turbid_leaf_rrt_cpu,
run_turbid_leaf_rrt_gpu and Simulator.run_turbid_leaf_rrt, the benchmarks'
vegetation box and the three overlapping crowns of the agreement tests."""

import numpy as np

import scenes
from scenes import NO_NORMALS, add_mesh, box, new_scene, quad, requirements, sun_direction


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


def vegetation_scene(module, bands=1, context=None, leaves=(0.4, 0.4, 0.5)):
    """A 10 x 10 x 2 m box of spherical-leaf vegetation (density 2, diffuse
    transmitter leaves of reflectance, back reflectance and transmittance
    `leaves`) over a Lambertian ground of 0.2; returns the scene and the
    box's instance."""
    scene = scenes.new_scene(module, context)  # looked up per call: the robustness table swaps it
    scene.set_num_bands(bands)
    # The leaves' three parameters, then the ground's reflectance.
    scene.upload_spectral_params(np.array([leaves[0]] * bands + [leaves[1]] * bands + [leaves[2]] * bands +
                                          [0.2] * bands, np.float32))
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


def crowns_scene(module, context=None):
    """Three overlapping crowns (boxes of spherical and planophile leaves,
    each bounded by its own diffuse-transmitter material) over a Lambertian
    ground, four bands."""
    scene = new_scene(module, context)
    scene.set_num_bands(4)
    reflectance = [0.05, 0.1, 0.45, 0.5]
    scene.upload_spectral_params(np.array(reflectance + reflectance + [0.02, 0.05, 0.4, 0.45] +
                                          [0.1, 0.15, 0.2, 0.25], np.float32))
    for _ in range(3):
        scene.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
    scene.add_material(14, 12, [], 0, "surface.lambertian")
    crowns = [((-2, -2, 1), (1, 1, 4)), ((0, -1, 2), (3, 2, 5)), ((-1, 0, 1.5), (2, 3, 3.5))]
    instances = [add_mesh(scene, box(lo, hi), material_id=k, at=(0, 0, 0, 1)) for k, (lo, hi) in enumerate(crowns)]
    v = np.array([[-20, -20, 0], [20, -20, 0], [20, 20, 0], [-20, 20, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], np.int32), material_id=3),
                       0, 0, 0, 1)
    scene.set_optical_turbid_media(np.array([1.2, 0.8, 1.5], np.float32), np.array([0, 1, 0], np.int32),
                                   np.array([1, 1, 1], np.int32), np.array([0.05, 0.05, 0.05], np.float32),
                                   np.array([0, 1, 2, -1], np.int32))
    scene.set_thermal_mode(False, [450.0, 550.0, 650.0, 850.0])
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
    return scene, crowns, instances


def crown_samples(crowns, instances, n, seed=11):
    """n samples spread over the crowns, each with the crowns that enclose it
    as its active media (its own first)."""
    rng = np.random.default_rng(seed)
    positions, media, owners, offsets, active_media, active_instances = [], [], [], [0], [], []
    for i in range(n):
        k = i % 3
        lo, hi = np.array(crowns[k][0], float), np.array(crowns[k][1], float)
        p = lo + (hi - lo) * rng.uniform(0.05, 0.95, 3)
        positions.append(p)
        media.append(k)
        owners.append(instances[k])
        enclosing = [k] + [c for c in range(3) if c != k and all(crowns[c][0][a] < p[a] < crowns[c][1][a]
                                                                  for a in range(3))]
        active_media += enclosing
        active_instances += [instances[c] for c in enclosing]
        offsets.append(len(active_media))
    normals = rng.normal(size=(n, 3))
    normals[:, 2] = np.abs(normals[:, 2]) + 0.2
    return positions, normals, media, owners, (offsets, active_media, active_instances)


def crowns_arguments(crowns, instances, n, rays, thermal):
    """The keyword arguments of n crown samples in four bands under a
    directional sky, with the largest sun, sky and instance radiance."""
    positions, normals, media, owners, active = crown_samples(crowns, instances, n)
    sky = np.linspace(5.0, 40.0, 4 * 16 * 32, dtype=np.float32).reshape(4, 16, 32)
    sun = np.array([800.0, 600.0, 400.0, 200.0], np.float32)
    return leaf_args(positions, normals, media, owners, 4, sun, [10.0, 20.0, 30.0, 40.0], n_media=3, active=active,
                     rays_per_sample=rays, max_depth=6, sky_directional_table=sky, thermal_mode=thermal,
                     instance_lw_radiance=np.array([3.0, 5.0, 4.0, 2.0], np.float32),
                     instance_emissivity=np.array([0.9, 0.95, 0.97, 0.6], np.float32),
                     sun_dir_x=0.3, sun_dir_y=-0.2, sun_dir_z=0.93), float(sun.max()), float(sky.max()), 5.0


def between_nested_boxes(count):
    """A sample facing up between the innermost box of
    scenes.nested_boxes(count) and the next (inside count - 1 of them),
    with its active regions: its downward rays enter the innermost."""
    return leaf_args([[5.0, 5.0, 5.75]], [[0, 0, 1]], [0], [1], 1, [1000.0], [20.0], n_media=1,
                     active=([0, count - 1], [0] * (count - 1), list(range(1, count))), rays_per_sample=16)
