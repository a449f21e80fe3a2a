"""Values the one-argument sweep lets through, refused alike by every module
before they allocate or reach a result (support/hostile_values.py runs the
cases; the host-emulation build of _trace_nv runs them in a child process)."""

import pathlib

import pytest

import hostile_values

# (case prefix, outcome, words of the message). Each module says it in its
# own words where the modules' texts differ; these are the words they share.
EXPECTED = [
    ("spectrum, lying grid", "accepted", ""),
    ("spectrum, zero-stride requested", "ValueError", "exceeds native device indexing"),
    ("spectrum, complex absorption", "TypeError", ""),
    ("region stack, lying crossings", "accepted", ""),
    ("region stack, zero-stride crossings", "ValueError", "exceeds native device indexing"),
    ("weighted reduction, lying values", "accepted", ""),
    ("weighted reduction, complex weights", "TypeError", ""),
    ("weighted reduction, zero-stride values", "ValueError", "exceeds native device indexing"),
    ("texture validity, lying", "accepted", ""),
    ("water LiDAR artifact", "RuntimeError", "OptiX bathymetric LiDAR artifact is missing: /dev/zero"),
    # Refused where the value is given or read, the scene kept and usable after.
    ("camera, empty", "ValueError", "set_sensor: cam_xform must have 16 values (a row-major 4 x 4 camera-to-world"
     " matrix), not 0"),
    ("camera, 3 values", "ValueError", "set_sensor: cam_xform must have 16 values"),
    ("camera, 17 values", "ValueError", "set_sensor: cam_xform must have 16 values"),
    ("camera, ", "ValueError", "set_sensor: cam_xform must be a finite, invertible affine matrix (last row 0, 0, 0, 1)"),
    ("stored NaN transform", "ValueError", "add_instance: the transform of instance 0 must be finite"),
    ("trace_closest, stored NaN transform", "ValueError", "add_instance: the transform of instance 0 must be finite"),
    ("dynamic photosynthesis, sunlit_fraction 7", "ValueError",
     "dynamic photosynthesis sunlit_fraction is outside its domain"),
    ("static photosynthesis, material_ids -2", "ValueError", "photosynthesis element input is outside its domain"),
    ("static photosynthesis, CO2 1e22", "ValueError", "photosynthesis scalar input is outside its physical domain"),
    ("dynamic photosynthesis, CO2 1e22", "ValueError", "dynamic photosynthesis scalar is outside its domain"),
    ("energy balance, zero sun direction", "ValueError", "sun direction must be non-zero"),
    ("energy-balance process, zero sun direction", "ValueError", "energy balance scalar is outside its domain"),
    ("trace_closest, instance transform 3e38", "ValueError",
     "add_instance: the transform of instance 0 places its mesh beyond 1e9 of the origin"),
    ("trace_closest", "ValueError", "t_min must be finite and not negative and t_max not below t_min"),
    ("free path", "ValueError", "distance_sample and selection_sample must be finite"),
    ("lidar, infinite", "ValueError", "pulse_energy and sensor_area must be finite and not negative"),
    ("lidar, negative", "ValueError", "pulse_energy and sensor_area must be finite and not negative"),
    ("lidar, pulse_fwhm_ns 1e-30", "finite", ""),
    ("mesh, NaN normal", "ValueError", "mesh normal 0 must be finite and not zero"),
    ("mesh, infinite normal", "ValueError", "mesh normal 0 must be finite and not zero"),
    ("mesh, zero normal", "ValueError", "mesh normal 0 must be finite and not zero"),
    ("thermal, 9 wavelengths on 2 bands", "ValueError",
     "set_thermal_mode: thermal mode needs one wavelength per band; the scene has 2 bands and 9 wavelengths"),
    ("perspective, fov 0", "ValueError", "field of view must be positive"),
    ("perspective, fov 720", "ValueError", "field of view must be below 180 degrees"),
    ("perspective, fov 180", "ValueError", "field of view must be below 180 degrees"),
    ("perspective, fov 90", "finite", ""),
    ("image, empty spectral table", "RuntimeError", "spectral parameter buffer is empty"),
    ("flux, NaN measurement plane", "ValueError", "set_measurement_plane: the height must be finite"),
    ("image, max_depth", "ValueError", "must be positive"),
    ("energy-balance process, precomputed_shortwave 2", "TypeError", "precomputed_shortwave must be a bool"),
    ("passive source contract, unconstructed scene", "TypeError", "is not initialised"),
    ("second __init__", "TypeError", "is already initialised"),
    ("microwave trunk, NaN frequency", "ValueError", "frequency must be finite and positive"),
    ("microwave trunk, infinite frequency", "ValueError", "frequency must be finite and positive"),
    ("microwave trunk-ground, 2 Hz", "ValueError", "frequency must be at least 1e6 Hz"),
    ("microwave soil reflectivity, infinite cosine", "ValueError", "cosines must be finite"),
    ("SRF, NaN value", "ValueError", "SRF input values must be finite"),
    ("region stack, NaN value", "ValueError", "crossing value must be finite"),
    ("LiDAR surface event, NaN cosine", "ValueError", "absolute_incidence_cosine must be finite"),
    ("forward, zero-stride", "ValueError", "array argument of 2147483649 elements exceeds native device indexing"),
    ("microwave run, zero-stride", "ValueError", "exceeds native device indexing"),
    # The Vulkan image names the fault in its own words, before the scene check.
    ("image, thermal, 9 wavelengths on 2 bands", "ValueError", "one wavelength per band"),
    # The launches of _trace_nv refuse what their twins refuse.
    ("energy balance, NaN sky", "ValueError", "sky_diffuse_radiance must hold finite non-negative values"),
    ("energy balance, infinite sky", "ValueError", "sky_diffuse_radiance must hold finite non-negative values"),
    ("energy balance, infinite sun", "ValueError", "sun_irradiance must hold finite non-negative values"),
    ("energy balance, NaN sun direction", "ValueError", "sun direction must be finite"),
    ("energy balance, band_type -1", "ValueError", "band_type must be 0"),
    # Finite values whose results would overflow are refused at a bound.
    ("energy balance, sky radiance 3e38", "ValueError", "sky_diffuse_radiance must hold values of at most 1e20"),
    ("energy balance, sun irradiance 3e38", "ValueError", "sun_irradiance must hold values of at most 1e20"),
    ("radiation field, sky radiance 3e38", "ValueError", "sky_diffuse_radiance must hold values of at most 1e20"),
    ("radiation field, sun irradiance 3e38", "ValueError", "sun_irradiance must hold values of at most 1e20"),
    ("flux, orthographic sensor 1e38 wide", "ValueError", "set_sensor: ortho_w and ortho_h must be at most 1e12"),
    ("image, tile 1e-45", "ValueError", "set_repetitive: the tile is too small to hold the scene's coordinates: "
     "scene_x_size = 1.40129846e-45, must exceed 9.53674316e-07 (the float spacing at 10, the scene's farthest x"),
    ("image, tile 1e-30", "ValueError", "set_repetitive: the tile is too small to hold the scene's coordinates: "
     "scene_x_size = 1e-30, must exceed 9.53674316e-07"),
    ("singular instance transform", "ValueError", "instance 0"),
    ("instance transform 3e38", "ValueError",
     "add_instance: the transform of instance 0 places its mesh beyond 1e9 of the origin"),
    ("radiation field, NaN sun", "ValueError", "sun_irradiance must hold finite non-negative values"),
    ("radiation field, infinite sun", "ValueError", "sun_irradiance must hold finite non-negative values"),
    ("radiation field", "ValueError", "sky_diffuse_radiance must hold finite non-negative values"),
    ("leaf transfer, NaN sun direction", "ValueError", "sun direction must be"),
    ("leaf transfer", "ValueError", "normals contains a non-finite value"),
    ("flux, num_bands -1", "ValueError", "band count must"),
    ("flux, NaN prob_sun", "ValueError", "prob_sun must lie in [0, 1]"),
    ("forward grid, NaN prob_sun", "ValueError", "prob_sun must lie in [0, 1]"),
    ("forward grid, NaN layer height", "ValueError", "strictly increasing"),
    ("forward grid, terrain_instance_id -1000", "ValueError",
     "terrain_instance_id -1000 is neither -1 nor an instance"),
    ("four-component, terrain_instance_id -1000", "ValueError",
     "terrain_instance_id -1000 is neither -1 nor an instance"),
    ("microwave image, NaN soil", "ValueError", "mw_soil_params contains a non-finite value"),
    # The Vulkan wavefront names its own tables.
    ("microwave image, NaN Mueller", "ValueError", "contains a non-finite value"),
    ("microwave image", "ValueError", "air_temperature and atmosphere_tau must be finite and not negative"),
    ("lidar, NaN pulse origin", "ValueError", "pulse_origins contains a non-finite value"),
    ("lidar, NaN beam half-angle", "ValueError", "LiDAR beam_half_angle_rad must be finite"),
    ("lidar, beam_half_angle_rad", "ValueError", "LiDAR beam_half_angle_rad must lie in [0, pi/2)"),
    ("lidar, peak_threshold", "ValueError", "LiDAR peak_threshold must be finite and not negative"),
    # A direction of any length is read as its unit direction; one that has
    # none is refused where it is given.
    ("lidar direction, zero", "ValueError", "pulse_directions contains a zero direction"),
    ("lidar direction", "accepted", ""),
    ("sun direction", "accepted", ""),
    # Mistakes a newcomer makes: the system's message, then the argument at
    # fault, its index, value and domain.
    ("named, LiDAR origins as (N, 3) rows", "ValueError", {
        "*": "array has incorrect number of dimensions: 2; expected 1: pulse_origins must have shape"
             " (3 * num_pulses,), got shape (1, 3)",
        "_trace_vk": "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values:"
                     " pulse_origins is not one-dimensional, num_pulses = 1"}),
    ("named, physiology co2 1e7", "ValueError",
     "physiology input is outside its physical domain: co2[3] = 1e+07, must lie in (0, 1e6] ppm"),
    ("named, physiology emissivity 1.5", "ValueError",
     "dynamic physiology input is outside its physical domain: emissivity[1] = 1.5, must lie in (0, 1]"),
    ("named, energy balance emissivity 1.5", "ValueError",
     "energy balance element is outside its domain: material_emissivity[0] = 1.5, must lie in [0, 1]"),
    ("named, survey schema_revision 1.0", "TypeError", "schema_revision must be an integer"),
    ("named, emitter direction a scalar", "ValueError",
     "array has incorrect number of dimensions: 0; expected 1: direction must have shape (3,), got shape ()"),
    ("named, spectral table 2-D", "ValueError",
     "array has incorrect number of dimensions: 2; expected 1: parameters must have shape (n,), got shape (2, 3)"),
    ("named, SIF source theta_bins 1.5", "TypeError", "theta_bins must be an integer in range"),
    ("emitter, zero direction", "ValueError", "set_emitter: the sun direction must be non-zero"),
    ("emitter, NaN direction", "ValueError", "set_emitter: the sun direction must be finite"),
    ("emitter update, zero direction", "ValueError", "update_emitter_direction: the sun direction must be non-zero"),
    ("Hosek-Wilkie sun, zero", "ValueError", "set_hw_sky: the sun direction must be non-zero"),
    ("Hosek-Wilkie sun, NaN", "ValueError", "set_hw_sky: the sun direction must be finite"),
]

# Entry points a module does not offer (its result is the AttributeError).
# The Vulkan microwave wavefront takes response tables, not soil parameters.
ABSENT = {"_trace_cpu": ("water LiDAR artifact", "microwave run", "microwave image"),
          "_trace_vk": ("water LiDAR artifact", "microwave image, NaN soil"),
          "_trace_nv": ("trace_closest",)}


def expected_for(module, case):
    if case.startswith(ABSENT.get(module, ())):
        return "AttributeError", ""
    outcome, words = next((outcome, words) for prefix, outcome, words in EXPECTED if case.startswith(prefix))
    # A module whose own text differs says it in an entry of its own.
    return outcome, words.get(module, words["*"]) if isinstance(words, dict) else words


def check(module, results):
    assert set(results) >= {name for name, _ in hostile_values.CASES}
    wrong = {}
    for case, (outcome, message) in results.items():
        expected, words = expected_for(module, case)
        if outcome != expected or words not in message:
            wrong[case] = (outcome, message)
    assert wrong == {}


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk"])
def test_hostile_values_are_refused_before_they_reach_a_result(module, request):
    check(module, hostile_values.outcomes(request.getfixturevalue(module.replace("_trace_", "trace_"))))


def test_the_emulated_device_refuses_hostile_values(nv_emulation):
    support = str(pathlib.Path(hostile_values.__file__).parent)
    results, _ = nv_emulation.run(f"""
        sys.path[1:1] = [{support!r}]
        import _trace_nv, hostile_values
        result = hostile_values.outcomes(_trace_nv)
    """)
    check("_trace_nv", results)


def check_interrupted_reads(results):
    # Ended by the Ctrl-C of the first look, made while the sequence was
    # read: no pass of native work started.
    assert results == {name: ["KeyboardInterrupt", 1, 0] for name, _ in hostile_values.ITEM_BY_ITEM_READS}


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk"])
def test_ctrl_c_ends_the_reading_of_a_long_sequence(module, request, seam):
    check_interrupted_reads(hostile_values.interrupted_reads(request.getfixturevalue(module.replace("_trace_", "trace_"))))


def test_ctrl_c_ends_the_reading_of_a_long_sequence_on_the_emulated_device(nv_emulation):
    support = str(pathlib.Path(hostile_values.__file__).parent)
    results, _ = nv_emulation.run(f"""
        sys.path[1:1] = [{support!r}]
        import _trace_nv, hostile_values
        result = hostile_values.interrupted_reads(_trace_nv)
    """)
    check_interrupted_reads(results)
