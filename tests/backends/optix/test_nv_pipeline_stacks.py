"""The continuation stack each pipeline of the host-emulation build of
_trace_nv is given against what its ray generations hold when they trace.

The emulator records, per pipeline, the most host stack a ray generation
held at a trace (its frame and its callees'); every turbid ray generation
(camera, forward, flux, energy balance, leaf transfer, LiDAR) runs here on a
scene with optical turbid media, the other modes on plain ones. A device
compiler lays frames out otherwise (registers, spills): this is the measure
the emulator can give, not the device's."""

import pathlib

import pytest

from backend_modules import import_backend
from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)


def test_every_pipeline_holds_what_its_ray_generations_keep_at_a_trace(nv_emulation):
    options = (pathlib.Path(import_backend("_trace_nv").__file__).resolve().parents[1] / ".orvik-options").read_text()
    if "-DORVIK_SANITIZE=ON" in options or "-DCMAKE_BUILD_TYPE=Debug" in options:
        pytest.skip("sanitized and unoptimised frames are not the ones the sizes were measured on")
    result, _ = nv_emulation.run(child_geometry(TESTS) + """
        import os
        from leaf_transfer_requests import canopy_samples, vegetation_scene
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)
        H = np.float32([-1.0, 1.0, 3.0])
        o = np.float32([5, 5, 30, 3, 7, 30])
        d = np.float32([0, 0, -1, 0, 0, -1])
        t = np.zeros(2)

        def energy_scene(box):
            box.set_populate_primitive_soa(True)
            box.build()
            box.set_field_program_requirements(**scenes.requirements(workflow="energy_balance", domains=3))
            return box

        seam.reset()
        box = scenes.vegetation_box(_trace_nv, 1.0, reflectance=0.3, sun=1.0, context=ctx)
        slab = scenes.absorbing_slab(_trace_nv)
        ground = scenes.vegetation_on_ground(_trace_nv, -0.5)
        leaves = vegetation_scene(_trace_nv, context=ctx)[0]
        flat = scenes.lambertian_ground(_trace_nv, 0.3, size=4, context=ctx)
        sim.simulate(box, spp=2, max_depth=4)
        sim.simulate(slab, spp=2, max_depth=4)
        sim.simulate(flat, spp=2, max_depth=4)
        # The camera's other variants: sampled and reconstructed textures, thermal.
        import textured_scenes as ts
        sim.simulate(ts.textured_ground(_trace_nv, ctx), spp=1, max_depth=3)
        sim.simulate(ts.textured_ground(_trace_nv, ctx, rgb=True), spp=1, max_depth=3)
        sim.simulate(scenes.black_body_ground(_trace_nv), spp=1, max_depth=2)
        sif = scenes.lambertian_ground(_trace_nv, 0.3, size=4, context=ctx, build=False)
        sif.set_sif_only_mode(True)
        sif.build()
        sim.simulate(sif, spp=1, max_depth=3)
        sim.simulate_forward(box, layer_heights=H, num_photons=2000, num_bands=1)
        sim.simulate_forward(flat, layer_heights=H, num_photons=2000, num_bands=2)
        sim.simulate_flux(box, 2, 2, 2000, 1)
        sim.simulate_flux(flat, 2, 2, 2000, 2)
        sim.simulate_lidar(ground, o, d, t, 2, beam_samples_per_dim=2)
        sim.simulate_lidar(ground, o, d, t, 2, direct_mode=True)
        sim.simulate_lidar(flat, o, d, t, 2, beam_samples_per_dim=2)
        sim.simulate_four_component(flat, 4, 0)
        turbid = energy_scene(scenes.vegetation_box(_trace_nv, 1.0, bands=2, reflectance=0.3, ground=True,
                                                    build=False, context=ctx))
        sim.run_energy_balance_multiband(turbid, 2, n_samples=4, sun_irradiance=np.float32([800, 400]),
                                         sky_diffuse_radiance=np.float32([50, 25]))
        sim.run_energy_balance(turbid, n_samples=4, sun_irradiance=800.0)
        mesh = scenes.new_scene(_trace_nv, ctx)
        scenes.add_mesh(mesh, quad)
        mesh.set_num_bands(2)
        mesh.upload_spectral_params(np.float32([0.1, 0.2]))
        mesh.add_material(0, 0, [], 0, "")
        mesh = energy_scene(mesh)
        mesh.set_field_program_requirements(**scenes.requirements(workflow="energy_balance"))
        sim.run_energy_balance_multiband(mesh, 2, n_samples=4, sun_irradiance=np.float32([800, 400]),
                                         sky_diffuse_radiance=np.float32([50, 25]))
        sim.run_turbid_leaf_rrt(leaves, **canopy_samples(8, 1, 1, 4))
        soil = scenes.microwave_scene(_trace_nv, context=ctx, sensor=(0, 4, 3, 4.0, 3.0, scenes.down_camera(z=10.0)))
        sim.simulate_microwave(soil, spp=2)
        sim.simulate_active_microwave(soil, spp=2)
        result = seam.pipeline_creations()
    """)
    measured = {tuple(c["groups"]): (c["trace_stack"], c["continuation_stack"]) for c in result}
    raygens = {g for groups in measured for g in groups if g.startswith("__raygen__")}
    for entry in ("__raygen__backward_turbid", "__raygen__forward_turbid", "__raygen__flux", "__raygen__lidar",
                  "__raygen__eb_rrt_multiband", "__raygen__turbid_leaf_rrt"):
        assert entry in raygens, entry
    over = {groups[0]: pair for groups, pair in measured.items() if pair[0] > pair[1]}
    assert not over, f"ray generations that hold more than their pipeline's stack (held, given): {over}"
    # Every launched pipeline traced.
    assert all(held > 0 for held, _ in measured.values()), measured
