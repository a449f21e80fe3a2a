"""The plant, radiative-coupling and SIF functions of _trace_cpu as one
table: their order, argument names and kinds, the refusals of the call glue
before any native code runs, the result-fault arming and the thermal
publication view."""

import numpy as np
import pytest

from joint_requests import THERMAL_VIEW_KEYS, element, joint_request
from scenes import LAMBERTIAN, NO_NORMALS, quad

PLANT = ["solve_physiology_cpu", "execute_photosynthesis_process_static_cpu", "extract_absorbed_par_cpu",
         "execute_photosynthesis_process_dynamic_cpu", "execute_energy_balance_process_cpu"]
COUPLING = ["_debug_joint_thermo_physiology_embree", "_debug_joint_thermal_publication_embree",
            "_fail_next_joint_result_validation_embree", "_execute_joint_thermo_physiology_embree"]
SIF = ["finalize_sif_process_cpu", "assemble_sif_source_cpu", "assemble_mesh_sif_source_cpu"]
PRECOMMIT = "^native joint result failed pre-commit validation: {}$"

# name, whether `scene` and `request` are argument names, the arguments
# after the scene of a call that reaches the body.
ROWS = [(name, True, ({},)) for name in PLANT] + [
    ("_debug_joint_thermo_physiology_embree", False, ()),
    ("_debug_joint_thermal_publication_embree", False, ()),
    ("_fail_next_joint_result_validation_embree", False, (255,)),
    ("_execute_joint_thermo_physiology_embree", False, ({},)),
] + [(name, True, ({},)) for name in SIF]


def leaf_scene(trace_cpu, build=True):
    scene = trace_cpu.EmbreeSceneManager()
    v, i = quad(0, 0, 1, 1)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, i[:1], material_id=0), 0, 0, 0, 1)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.1], np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    if build:
        scene.build()
    return scene


def snapshot(trace_cpu, scene):
    """What a refused call must leave: the joint record, the thermal view, the
    Turbid counters and the temperatures."""
    v = trace_cpu._debug_joint_thermal_publication_embree(scene)
    return (trace_cpu._debug_joint_thermo_physiology_embree(scene), {k: a.tolist() for k, a in v.items()},
            trace_cpu._debug_turbid_state_residency_embree(scene), scene.get_primitive_temperatures().tolist())


def test_the_groups_follow_the_sorted_binding_ids_in_row_order(trace_cpu):
    listed = [name for name in vars(trace_cpu) if name in PLANT + COUPLING + SIF]
    assert listed == PLANT + COUPLING + SIF


@pytest.mark.parametrize("name, named, arguments", ROWS, ids=[row[0] for row in ROWS])
def test_each_row_takes_its_arguments_as_registered(trace_cpu, name, named, arguments):
    function = getattr(trace_cpu, name)
    scene = leaf_scene(trace_cpu)
    before = snapshot(trace_cpu, scene)
    refused = [(None, *arguments)]
    if arguments:
        refused += [(scene, []), (scene, "x")] if isinstance(arguments[0], dict) else [(scene, "3"), (scene, 1.5)]
    for call in refused:
        with pytest.raises(TypeError):
            function(*call)
    assert snapshot(trace_cpu, scene) == before, "the glue refuses before any native code runs"

    keywords = dict(zip(["scene", "request"], [scene, *arguments]))
    takes_request = bool(arguments) and isinstance(arguments[0], dict)
    if not named:
        with pytest.raises(TypeError):
            function(**keywords)
        keywords = {}
    # A request call reaches the body, which misses the first key of the
    # empty request; the others run.
    call = (lambda: function(**keywords)) if keywords else (lambda: function(scene, *arguments))
    if takes_request:
        with pytest.raises(KeyError):
            call()
    else:
        call()


def test_the_body_errors_reach_python_translated(trace_cpu):
    cases = [(leaf_scene(trace_cpu), joint_request(element(mode=3, ground_heat=1.0)), ValueError),
             (leaf_scene(trace_cpu, build=False), joint_request(), RuntimeError)]
    for scene, request, error in cases:
        with pytest.raises(error):
            trace_cpu._execute_joint_thermo_physiology_embree(scene, request)


def test_the_fault_kind_is_eight_bits_and_the_last_arming_holds(trace_cpu):
    scene = leaf_scene(trace_cpu)
    arm = trace_cpu._fail_next_joint_result_validation_embree
    farquhar = joint_request(element(mode=3))
    for kind in (256, -1, 1 << 64):
        with pytest.raises(TypeError):
            arm(scene, kind)
    assert trace_cpu._execute_joint_thermo_physiology_embree(scene, farquhar)["converged"], "nothing was armed"

    for kinds, reason in [((3,), "phi_f identity"), ((3, 25), "mesh source temperature"),
                          ((25, 3), "phi_f identity")]:
        for kind in kinds:
            arm(scene, kind)
        state_id = trace_cpu._debug_joint_thermo_physiology_embree(scene)["state_id"]
        with pytest.raises(RuntimeError, match=PRECOMMIT.format(reason)):
            trace_cpu._execute_joint_thermo_physiology_embree(scene, farquhar)
        assert trace_cpu._debug_joint_thermo_physiology_embree(scene)["state_id"] == state_id
        assert trace_cpu._execute_joint_thermo_physiology_embree(scene, farquhar)["converged"], "consumed once"

    arm(scene, 255)
    assert trace_cpu._execute_joint_thermo_physiology_embree(scene, farquhar)["converged"], "255 arms nothing"


def test_the_publication_view_copies_the_stored_thermal_inputs(trace_cpu):
    scene = leaf_scene(trace_cpu)
    view = trace_cpu._debug_joint_thermal_publication_embree
    empty = view(scene)
    assert list(empty) == THERMAL_VIEW_KEYS
    assert all(a.dtype == np.float32 and a.ndim == 1 and a.size == 0 for a in empty.values())

    scene.set_primitive_temperatures(np.array([301.5], np.float32))
    scene.set_primitive_emissivities(np.array([0.93], np.float32))
    scene.set_instance_turbid_thermal_state(np.array([305.0], np.float32), np.array([295.0], np.float32),
                                            np.array([0.25], np.float32), np.array([0.97], np.float32))
    stored = view(scene)
    assert {k: a.tolist() for k, a in stored.items()} == {
        k: np.array([v], np.float32).tolist()
        for k, v in zip(THERMAL_VIEW_KEYS, [301.5, 0.93, 305.0, 295.0, 0.25, 0.97])}
    for a in stored.values():
        a[:] = 0.0
    assert view(scene)["primitive_temperature"].tolist() == [301.5]
    assert scene.get_primitive_temperatures().tolist() == [301.5]


@pytest.mark.parametrize("module_name", ["trace_vk", "trace_nv"])
def test_the_gpu_modules_carry_none_of_the_cpu_functions(request, module_name):
    module = request.getfixturevalue(module_name)
    names = set(vars(module))
    assert not names & set(PLANT + COUPLING + SIF)
