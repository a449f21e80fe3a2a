"""The module surface of the native binding "transport.turbid_domain"."""

import pytest

from backend_modules import import_backend

K = {"quality": "preview", "sample_budget": 0, "seed": 1, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
     "max_samples_per_leaf_cell": 64}

MODULES = ["_trace_cpu", "_trace_vk", "_trace_nv"]


@pytest.mark.parametrize("name", MODULES)
def test_every_module_publishes_the_budget_limit_and_the_exhaustion_probe(name):
    m = import_backend(name)
    assert m.TURBID_MAX_SAMPLE_BUDGET == 4194303
    keys = list(vars(m))
    # Set by the binding function, before its functions and the module's identity.
    assert keys.index("TURBID_MAX_SAMPLE_BUDGET") < keys.index("_test_turbid_domain_id_exhaustion") < keys.index(
        "__version__")
    # A local counter: the same answer however many ids the process has used.
    for _ in range(2):
        assert m._test_turbid_domain_id_exhaustion() == {
            "last_id": 18446744073709551614, "first_exhausted": True, "second_exhausted": True, "reused": False}


def test_preflight_returns_the_largest_budget(trace_cpu):
    scene = trace_cpu.EmbreeSceneManager()
    assert trace_cpu._preflight_turbid_sampling_embree(scene, K) == trace_cpu.TURBID_MAX_SAMPLE_BUDGET
    assert trace_cpu._preflight_turbid_sampling_embree(scene, dict(K, quality="high", sample_budget=4194303)) == 4194303
    keys = list(vars(trace_cpu))
    assert keys.index("_test_turbid_domain_id_exhaustion") < keys.index("_preflight_turbid_sampling_embree")


@pytest.mark.parametrize("change, error, message", [
    ({"sample_budget": 4194304}, OverflowError,
     "Turbid accepted sample budget exceeds the native candidate/index limit"),
    ({"quality": "Standard"}, ValueError, "unknown Turbid sampling quality: Standard"),
    ({"quality": "standard "}, ValueError, "unknown Turbid sampling quality: standard "),
    # A float or a negative count names the key (the binding library's own
    # cast error named neither the key nor what it needed).
    ({"seed": 1.0}, TypeError, "seed must be a non-negative integer in range"),
    ({"sample_budget": -1}, TypeError, "sample_budget must be a non-negative integer in range"),
    ({"orientation_theta_bins": 0}, ValueError, "Turbid orientation dimensions must be positive"),
    ({"max_samples_per_leaf_cell": 0}, ValueError, "Turbid maximum samples per leaf cell must be positive"),
    ({"orientation_theta_bins": 65536, "orientation_phi_bins": 65536}, ValueError,
     "Turbid orientation exceeds native device indexing"),
    ({"max_samples_per_leaf_cell": None}, KeyError, "max_samples_per_leaf_cell"),
])
def test_preflight_refuses_a_bad_configuration(trace_cpu, change, error, message):
    config = {k: v for k, v in dict(K, **change).items() if v is not None}
    with pytest.raises(error) as raised:
        trace_cpu._preflight_turbid_sampling_embree(trace_cpu.EmbreeSceneManager(), config)
    text = raised.value.args[0]
    assert text.startswith(message) if error is RuntimeError else text == message


def test_preflight_takes_only_a_scene_manager_and_a_dict(trace_cpu):
    scene = trace_cpu.EmbreeSceneManager()
    with pytest.raises(TypeError):
        trace_cpu._preflight_turbid_sampling_embree(object(), K)
    with pytest.raises(TypeError):
        trace_cpu._preflight_turbid_sampling_embree(scene, list(K.items()))
