"""The joint thermal publication functions of the host-emulation build of
_trace_nv on a built scene: their registration order, the device and host
views of the thermal arrays the setters publish, the allocation identity
and the one-shot faults. Each case runs in a child process (see
support/nv_emulation.py)."""

import pathlib

from joint_requests import THERMAL_VIEW_KEYS
from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)

# The module's joint functions in their registration order.
ROW = ["_fail_next_joint_generation_optix", "_fail_next_joint_result_validation_optix",
       "_fail_next_joint_thermal_stage_allocation_optix", "_debug_joint_thermo_physiology_optix",
       "_debug_joint_thermal_publication_optix", "_debug_joint_thermal_host_publication_optix",
       "_debug_joint_thermal_allocation_identity_optix", "_execute_joint_thermo_physiology_optix"]
PUBLICATION = ["_fail_next_joint_generation_optix", "_fail_next_joint_thermal_stage_allocation_optix",
               "_debug_joint_thermal_publication_optix", "_debug_joint_thermal_host_publication_optix",
               "_debug_joint_thermal_allocation_identity_optix"]

# Values a float32 holds exactly, so the views must return them as set.
VALUES = {"primitive_temperature": [281.5, 290.25, 300.125, 310.0625],
          "primitive_emissivity": [0.5, 0.75, 0.875, 0.9375],
          "instance_temperature_sunlit": [301.5, 302.5], "instance_temperature_shaded": [291.25, 292.25],
          "instance_sunlit_fraction": [0.25, 0.75], "instance_emissivity": [0.96875, 0.984375]}


def test_the_views_show_what_the_setters_published(nv_emulation):
    result, _ = nv_emulation.run(child_geometry(TESTS) + f"""
        V = {VALUES!r}
        f32 = lambda key: np.array(V[key], np.float32)
        scene = scenes.new_scene(_trace_nv, _trace_nv.OptiXContext())
        for z in (0, 3):
            scene.add_instance(scene.add_mesh(*quad[:1], NO, quad[1]), 0, 0, z)
        scene.set_populate_primitive_soa(True)
        scene.build()
        fn = lambda name: getattr(_trace_nv, name + "_optix")
        device = lambda: fn("_debug_joint_thermal_publication")(scene)
        host = lambda: fn("_debug_joint_thermal_host_publication")(scene)
        identity = lambda: fn("_debug_joint_thermal_allocation_identity")(scene)
        listed = lambda view: [[k, str(v.dtype), v.tolist()] for k, v in view.items()]
        result = {{"names": [n for n in vars(_trace_nv) if "joint" in n], "empty": [listed(device()), listed(host())],
                   "empty_identity": list(identity().items())}}
        scene.set_primitive_temperatures(f32("primitive_temperature"))
        scene.set_primitive_emissivities(f32("primitive_emissivity"))
        scene.set_instance_turbid_thermal_state(*[f32(k) for k in list(V)[2:]])
        result["set"] = [listed(device()), listed(host())]
        before = identity()
        result["identity"] = [[k, type(v).__name__, v] for k, v in before.items()]
        result["faults"] = [fn("_fail_next_joint_generation")(scene), fn("_fail_next_joint_thermal_stage_allocation")(scene),
                            identity() == before,
                            error(lambda: fn("_fail_next_joint_generation")(None)),
                            error(lambda: fn("_fail_next_joint_thermal_stage_allocation")(scene, 1))]
        scene.clear_primitive_temperatures()
        result["cleared"] = [listed(device())[0], identity()["primitive_temperature"]]
    """)
    names = result["names"]
    assert set(PUBLICATION) <= set(names)
    assert names == [n for n in ROW if n in names]

    for view in result["empty"]:
        assert view == [[k, "float32", []] for k in THERMAL_VIEW_KEYS]
    assert result["empty_identity"] == [[k, 0] for k in THERMAL_VIEW_KEYS]
    for view in result["set"]:
        assert view == [[k, "float32", VALUES[k]] for k in THERMAL_VIEW_KEYS]
    identity = result["identity"]
    assert [k for k, _, _ in identity] == THERMAL_VIEW_KEYS
    assert all(kind == "int" and address > 0 for _, kind, address in identity)
    assert len({address for _, _, address in identity}) == 6

    generation, stage, unchanged, no_scene, extra = result["faults"]
    assert (generation, stage, unchanged) == (None, None, True)
    assert no_scene[0] == extra[0] == "TypeError"
    assert result["cleared"] == [["primitive_temperature", "float32", []], 0]
