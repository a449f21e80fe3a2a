"""_execute_turbid_radiation_field_embree: the radiation stage of the
Turbid chain in a closed vegetation box against Beer-Lambert closed forms,
its result and token, its refusals, and that a failure changes nothing."""

import math

import numpy as np
import pytest

from turbid_chain import (STALE_DOMAIN, WAVELENGTHS, box_scene, build_domain, radiation_owner, radiation_request,
                          residency, samples)

RESULT_KEYS = ["state_token", "wavelengths", "units", "diagnostics", "groups", "backend", "workflow", "executor",
               "native"]
TOKEN_KEYS = ["state_id", "domain_id", "stage", "workflow_revision", "domain_revision", "geometry_revision",
              "transport_revision", "property_revision", "illumination_revision", "microclimate_revision",
              "sampling_revision", "state_revision", "scientific_fingerprint", "backend", "workflow", "executor",
              "native"]
GROUP_KEYS = ["instance_id", "model_id", "leaf_area", "support", "p_sun", "absorbed_sw_direct", "absorbed_sw_diffuse",
              "absorbed_sw_expected"]
P_SUN = 1 - math.exp(-1)  # mean of exp(-G LAD z) over the 2 m depth, G LAD = 0.5


def run(trace_cpu, scene, domain_id, request):
    return trace_cpu._execute_turbid_radiation_field_embree(scene, domain_id, request)


@pytest.fixture(scope="module")
def black(trace_cpu):
    """Black leaves in the box and a domain of 2000 samples in it."""
    scene = box_scene(trace_cpu)
    return scene, build_domain(trace_cpu, scene)


@pytest.fixture
def grey(trace_cpu):
    scene = box_scene(trace_cpu, reflectance=0.3)
    return scene, build_domain(trace_cpu, scene, samples=256)


def test_black_leaves_under_a_zenith_sun_follow_beer_lambert(trace_cpu, black):
    scene, domain_id = black
    E = np.array([100.0, 50.0])
    r = run(trace_cpu, scene, domain_id, radiation_request(direct=E))
    assert list(r) == RESULT_KEYS
    assert list(r["state_token"]) == TOKEN_KEYS
    assert (r["units"], r["diagnostics"], r["backend"], r["workflow"], r["executor"], r["native"]) == (
        "W m-2 leaf area", "components", "embree", "turbid_radiation_field", "embree.cpp.turbid_radiation", True)
    assert r["state_token"]["stage"] == "radiation" and r["state_token"]["domain_id"] == domain_id
    assert r["wavelengths"].dtype == np.float32 and r["wavelengths"].tolist() == WAVELENGTHS

    [g] = r["groups"]
    assert list(g) == GROUP_KEYS
    assert (g["instance_id"], g["model_id"], g["support"]) == (2, 5, 2000)
    weights = trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)["weight"]
    assert g["leaf_area"] == pytest.approx(float(np.sum(weights.astype(np.float64))), rel=1e-12)
    assert g["p_sun"] == pytest.approx(P_SUN, abs=0.01)
    # A sunlit spherical leaf takes E |n.s| = E / 2 on average; nothing is scattered.
    assert np.allclose(g["absorbed_sw_direct"], E / 2, rtol=0.02)
    assert np.allclose(g["absorbed_sw_diffuse"], 0.0, atol=1e-3)
    assert np.allclose(g["absorbed_sw_expected"], P_SUN * E / 2, rtol=0.03)


def test_a_dark_first_band_still_splits_sunlit_from_shaded(trace_cpu, black):
    # The sunlit probability comes from a band the sun lights: band 0 dark
    # must not publish every sample as shaded with the sun of band 1 on it.
    scene, domain_id = black
    r = run(trace_cpu, scene, domain_id, radiation_request(direct=[0.0, 80.0]))
    [g] = r["groups"]
    assert g["p_sun"] == pytest.approx(P_SUN, abs=0.01)
    assert g["absorbed_sw_diffuse"] == pytest.approx([0.0, 0.0], abs=1e-3)
    assert g["absorbed_sw_direct"][1] == pytest.approx(40.0, rel=0.02)
    s = samples(trace_cpu, scene, r["state_token"], ["absorbed_sw_direct"])
    assert np.all(s["absorbed_sw_direct"]["shaded"] < 1e-3)


def test_grey_leaves_order_the_spectra_and_scale_with_the_light(trace_cpu, grey):
    scene, domain_id = grey
    request = radiation_request(direct=[100.0, 50.0], sky=[20.0, 5.0], owners=[radiation_owner(optics=0.3)])
    before = residency(trace_cpu, scene)["aggregate_download_count"]
    first = run(trace_cpu, scene, domain_id, request)
    for g in first["groups"]:
        direct, diffuse, expected = (np.array(g[k]) for k in GROUP_KEYS[5:])
        assert np.all(diffuse > 0) and np.all(diffuse <= expected) and np.all(expected <= direct)

    repeat = run(trace_cpu, scene, domain_id, request)
    assert repeat["state_token"] == first["state_token"]
    assert residency(trace_cpu, scene)["aggregate_download_count"] == before + 2

    doubled = run(trace_cpu, scene, domain_id, radiation_request(
        direct=[200.0, 100.0], sky=[40.0, 10.0], owners=[radiation_owner(optics=0.3)]))
    assert doubled["state_token"]["state_revision"] == first["state_token"]["state_revision"] + 1
    for g1, g2 in zip(first["groups"], doubled["groups"]):
        assert g2["p_sun"] == g1["p_sun"]
        for key in GROUP_KEYS[5:]:
            assert np.allclose(g2[key], 2 * np.array(g1[key]), rtol=1e-5), key


def test_apar_counts_the_driving_share_of_the_par_bands(trace_cpu, grey):
    scene, domain_id = grey
    for driven in (True, False):
        r = run(trace_cpu, scene, domain_id, radiation_request(owners=[radiation_owner(driver=float(driven))]))
        s = samples(trace_cpu, scene, r["state_token"], ["apar", "apar_total"])
        for side in ("sunlit", "shaded"):
            assert np.any(s["apar_total"][side] > 0)
            if driven:
                assert np.array_equal(s["apar"][side], s["apar_total"][side])
            else:
                assert np.all(s["apar"][side] == 0)


def test_a_list_of_pairs_reads_as_an_owner(trace_cpu, grey):
    scene, domain_id = grey
    as_dict = run(trace_cpu, scene, domain_id, radiation_request())
    as_pairs = run(trace_cpu, scene, domain_id, radiation_request(owners=[list(radiation_owner().items())]))
    assert as_pairs["state_token"] == as_dict["state_token"]


def change(key, value):
    def apply(request):
        if key.startswith("owner."):
            request["owners"][0][key[6:]] = value
        else:
            request[key] = value
    return apply


@pytest.mark.parametrize("edit, error, message", [
    (change("sun_direction", [0.0, 0.0, 2.0]), ValueError, "Turbid radiation sun direction must be normalized"),
    (change("sun_direction", [0.0, 1.0]), ValueError, "sun_direction must be a one-dimensional float array"),
    (change("sun_direction", [0.0, 0.0, 1.0, 0.0]), ValueError, "sun_direction must be a one-dimensional float array"),
    (change("wavelengths", [[550.0, 650.0]]), ValueError, "wavelengths must be a one-dimensional float array"),
    (change("wavelengths", []), ValueError, "wavelengths must be a one-dimensional float array"),
    (change("wavelengths", ["a", "b"]), ValueError, "wavelengths must be a one-dimensional float array"),
    (change("wavelengths", [550.0, 550.0]), ValueError, "invalid Turbid radiation spectral input"),
    (change("sky_radiance", [0.0, -1.0]), ValueError, "invalid Turbid radiation spectral input"),
    (change("owners", [radiation_owner(optics=0.5) | {"transmittance": [0.5000005, 0.5]}]), None, None),
    (change("owners", [radiation_owner(optics=0.5) | {"transmittance": [0.5, 0.50001]}]), ValueError,
     "invalid Turbid radiation owner optics"),
    (change("owner.reflectance", [0.0]), ValueError, "owner reflectance must be a one-dimensional float array"),
    (change("owners", []), ValueError, "Turbid radiation owners must match domain components"),
    (change("owners", [radiation_owner(), radiation_owner()]), ValueError,
     "Turbid radiation owners must match domain components"),
    (change("owners", 5), TypeError, "Object of type 'int' is not an instance of 'sequence'"),
    (change("owner.medium_id", 5), ValueError, "Turbid radiation owner identity mismatch"),
    (change("owner.transport_medium_id", 1), ValueError,
     "Turbid transport medium ID is not resident in the scene"),
    (change("owner.transport_instance_id", 1), RuntimeError, "instance_ids must be -1 or an instance of the scene"),
    (change("rays_per_sample", 0), ValueError, "Turbid radiation ray and depth budgets must be positive"),
    (change("contract_revision", 3), ValueError, "unsupported Turbid radiation contract revision"),
    (lambda r: r.pop("seed"), KeyError, "seed"),
])
def test_refused_requests_change_nothing(trace_cpu, grey, edit, error, message):
    scene, domain_id = grey
    token = run(trace_cpu, scene, domain_id, radiation_request(owners=[radiation_owner(optics=0.1)]))["state_token"]
    before = residency(trace_cpu, scene)
    request = radiation_request()
    edit(request)
    if error is None:
        run(trace_cpu, scene, domain_id, request)
        return
    with pytest.raises(error) as raised:
        run(trace_cpu, scene, domain_id, request)
    assert raised.value.args[0] == message
    assert residency(trace_cpu, scene) == before
    assert trace_cpu._validate_turbid_state_token_embree(scene, token)["state_id"] == token["state_id"]


def test_scene_and_handle_refusals_change_nothing(trace_cpu, grey):
    scene, domain_id = grey
    run(trace_cpu, scene, domain_id, radiation_request())
    before = residency(trace_cpu, scene)
    with pytest.raises(ValueError, match=f"^{STALE_DOMAIN}$"):
        run(trace_cpu, scene, domain_id + 1000, radiation_request())
    trace_cpu._set_turbid_commit_failure_embree(scene, "state_packaging")
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: state_packaging$"):
        run(trace_cpu, scene, domain_id, radiation_request(direct=[1.0, 2.0]))
    scene.add_mesh(*box_mesh_args())
    with pytest.raises(RuntimeError, match="^Embree Turbid radiation requires a built optical scene. No fallback was "
                                           "performed.$"):
        run(trace_cpu, scene, domain_id, radiation_request())
    assert residency(trace_cpu, scene) == before


def test_a_scene_without_optical_media_is_refused(trace_cpu):
    scene = trace_cpu.EmbreeSceneManager()
    scene.add_instance(scene.add_mesh(*box_mesh_args()), 0.0, 0.0, 0.0)
    scene.add_material(0, 0)
    scene.build()
    domain_id = build_domain(trace_cpu, scene, samples=16)
    with pytest.raises(RuntimeError, match="requires a built optical scene"):
        run(trace_cpu, scene, domain_id, radiation_request())


def box_mesh_args():
    from scenes import NO_NORMALS, box
    v, t = box((20, 20, 0), (21, 21, 1))
    return v, NO_NORMALS, t
