# Functions of these models, in the byte order of their model ids:
# medium.continuous_participating, medium.region_stack, sensor.radiometer,
# sensor.spectral_bands.
SHARED = ["_compile_homogeneous_spectrum", "_medium_region_stack_transitions", "_irradiance_receiver_contract",
          "_integrate_srf"]


def test_shared_model_functions_in_sorted_id_order(module):
    keys = list(vars(module))
    positions = [keys.index(name) for name in SHARED]
    assert positions == sorted(positions)
    # Model bindings are installed before the module's identity is set.
    assert positions[-1] < keys.index("__version__")


def test_passive_source_contract_follows_the_sensor_models(trace_cpu):
    # transport.source_composition sorts after every sensor.* id.
    keys = list(vars(trace_cpu))
    assert keys.index("_integrate_srf") < keys.index("_test_passive_source_contract_embree") < keys.index("__version__")
