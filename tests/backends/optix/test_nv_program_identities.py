"""The native program each Turbid stage and the joint run of _trace_nv name
in their results on scenes with compiler Field requirements: fixed
identities of the module, the same for every stage of one chain, never the
digest of a program file it loads. Runs in a child process (see
support/nv_emulation.py)."""

import pathlib

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)
TURBID = "2935a4030117232846950b6abce82af30853df2ae648254125b77b17bdaabcde"
JOINT = "9e3ed0536bb9590e69e52b1659e01c4241d78e3add2b66028fb2f73164a6ca29"

# (run, its identity, the program of its key).
IDENTITIES = [
    ("radiation", TURBID, "turbid"),
    ("static physiology", TURBID, "turbid"),
    ("energy balance on radiation", TURBID, "turbid"),
    ("energy balance on static physiology", TURBID, "turbid"),
    ("joint, mesh", JOINT, "mesh"),
    ("joint, turbid medium", JOINT, "turbid"),
]


def test_every_turbid_stage_and_the_joint_run_name_the_modules_program(nv_emulation):
    result, _ = nv_emulation.run(child_geometry(TESTS) + """
        import os, joint_requests as jr, turbid_chain
        from turbid_chain import energy_balance_request, radiation_request, static_physiology_request
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
        stage = lambda name: lambda *a: getattr(_trace_nv, "_execute_turbid_" + name + "_optix")(sim, *a)

        def with_requirements(scene, **record):
            scene.set_field_program_requirements(**scenes.requirements(**record))
            scene.set_populate_primitive_soa(True)
            scene.build()
            return scene

        box = with_requirements(turbid_chain.box_scene(_trace_nv, context=ctx, build=False), domains=3)
        d = turbid_chain.build_domain(_trace_nv, box, samples=16, context=ctx)
        runs = {"radiation": stage("radiation_field")(box, d, radiation_request(rays_per_sample=2))}
        radiation = runs["radiation"]["state_token"]
        runs["static physiology"] = stage("static_physiology")(box, d, static_physiology_request(radiation))
        runs["energy balance on static physiology"] = stage("energy_balance")(
            box, d, energy_balance_request(runs["static physiology"]["state_token"], rays_per_sample=2))
        # Each run below consumes the radiation state it reads.
        radiate = lambda: stage("radiation_field")(box, d, radiation_request(rays_per_sample=2))["state_token"]
        runs["energy balance on radiation"] = stage("energy_balance")(
            box, d, energy_balance_request(radiate(), rays_per_sample=2))
        radiate()

        triangle = scenes.new_scene(_trace_nv, ctx)
        mesh = triangle.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32), NO,
                                 np.array([[0, 1, 2]], np.int32))
        triangle.add_instance(mesh, 0.0, 0.0, 0.0)
        triangle.add_material(0, 0, [])
        with_requirements(triangle, workflow="energy_balance")
        joint = _trace_nv._execute_joint_thermo_physiology_optix
        runs["joint, mesh"] = joint(sim, triangle, jr.joint_request())
        runs["joint, turbid medium"] = joint(sim, box, jr.joint_request(
            jr.element(jr.TURBID, mode=3, domain_id=d, medium=0, instance=0)))
        result = {name: {k: v for k, v in r.items() if k.startswith("field_program_")} for name, r in runs.items()}
    """)
    for name, identity, program in IDENTITIES:
        keys = result[name]
        assert keys["field_program_source_sha256"] == identity, name
        assert keys["field_program_key"].startswith("optix:"), name
        assert f":{program}:" in keys["field_program_key"], name
