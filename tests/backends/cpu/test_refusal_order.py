"""The scene check of every _trace_cpu mode runs after the mode's own
refusals: with a sensor no camera model has (which the check refuses), a
call that the mode refuses by its own checks still gets the mode's type and
text; the good call then gets the scene check's refusal, and with the
sensor back it runs."""

import numpy as np
import pytest
from leaf_transfer_requests import canopy_samples, vegetation_scene
from scenes import down_camera, lambertian_ground

NOT_A_CAMERA = 2
PULSES = (np.float32([5, 5, 10, 5, 5, 10]), np.float32([0, 0, -1, 0, 0, -1]), np.zeros(2))
BANDS = dict(sun_irradiance=np.float32([800, 400]), sky_diffuse_radiance=np.float32([50, 20]))
LEAF_BOX_INSTANCE = 1


def ground(m):
    return lambertian_ground(m, 0.3, size=4, extent=10.0, tiles=100)


def lidar_ground(m):
    scene = lambertian_ground(m, 0.3, size=4, extent=10.0, build=False)
    scene.set_thermal_mode(False, [905.0, 950.0])
    scene.build()
    return scene


def leaf_box(m):
    return vegetation_scene(m)[0]


def restore_ground_sensor(scene):
    scene.set_sensor(0, 4, 4, 10.0, 10.0, down_camera())


def short_normals(samples):
    samples["normals"] = samples["normals"][:4]
    return samples


ONE_BAND = {k: v[:1] for k, v in BANDS.items()}
FIVE = np.ones(5, np.float32)

# (scene, good call, a call the mode refuses itself, error type, its message)
MODES = {
    "backward_image": (ground, lambda m, s: m.simulate_cpu(s, spp=2, max_depth=2),
                       lambda m, s: m.simulate_cpu(s, spp=0), ValueError, "spp must be positive"),
    "brf": (ground, lambda m, s: m.simulate_brf_cpu(s, np.float32([0, 0, 1]), 64, max_depth=2),
            lambda m, s: m.simulate_brf_cpu(s, np.float32([0, 0, 1]), num_photons=0), ValueError,
            "BRF photon count and maximum depth must be positive"),
    "flux": (ground, lambda m, s: m.simulate_flux_cpu(s, 4, 4, 1000, 2),
             lambda m, s: m.simulate_flux_cpu(s, 0, 4, 1000, 2), ValueError,
             "irradiance-map grid dimensions and band count must be positive"),
    "radiation_field": (ground, lambda m, s: m.simulate_forward_cpu(s, 4, 4, np.float32([-1, 1]), 1000, 2),
                        lambda m, s: m.simulate_forward_cpu(s, 4, 4, np.float32([0.5, 0.4]), 1000, 2), ValueError,
                        "layer_heights must be finite and strictly increasing"),
    "lidar": (lidar_ground, lambda m, s: m.simulate_lidar_cpu(s, *PULSES, 2, num_wavelengths=2),
              lambda m, s: m.simulate_lidar_cpu(s, *PULSES, 2, range_resolution=0.0), ValueError,
              "LiDAR range_resolution must be positive and finite"),
    "energy_balance": (ground, lambda m, s: m.run_energy_balance_cpu(s, 4, **ONE_BAND),
                       lambda m, s: m.run_energy_balance_cpu(s, 4, sw_albedos=FIVE, **ONE_BAND), ValueError,
                       "sw_albedos must hold one value per scene primitive"),
    "energy_balance_multiband": (ground, lambda m, s: m.run_energy_balance_multiband_cpu(s, 2, 4, **BANDS),
                                 lambda m, s: m.run_energy_balance_multiband_cpu(s, 2, 4, sw_albedos=FIVE, **BANDS),
                                 ValueError, "sw_albedos must hold n_bands * n_primitives values"),
    "four_component": (ground, lambda m, s: m.simulate_four_component_cpu(s, num_samples=2),
                       lambda m, s: m.simulate_four_component_cpu(s, num_samples=2, terrain_instance_id=5),
                       ValueError, "terrain_instance_id 5 is neither -1 nor an instance (1 instances)"),
    "leaf_rrt": (leaf_box, lambda m, s: m.run_turbid_leaf_rrt_cpu(s, **canopy_samples(8, LEAF_BOX_INSTANCE, 1, 4)),
                 lambda m, s: m.run_turbid_leaf_rrt_cpu(s, **short_normals(canopy_samples(8, LEAF_BOX_INSTANCE, 1, 4))),
                 RuntimeError, "normals must have the same [n_leaf_samples, 3] shape"),
}


@pytest.mark.parametrize("mode", list(MODES))
def test_a_modes_own_refusals_come_before_the_scene_check(trace_cpu, mode):
    make, good, refused, error, message = MODES[mode]
    scene = make(trace_cpu)
    scene.set_sensor(NOT_A_CAMERA, 4, 4, 10.0, 10.0, down_camera())
    with pytest.raises(error) as info:
        refused(trace_cpu, scene)
    assert str(info.value) == message
    if mode == "brf":
        # BRF sets a sensor of its own per direction (and restores the scene's).
        good(trace_cpu, scene)
    else:
        with pytest.raises(ValueError, match="^set_sensor: type 2 is not a camera model"):
            good(trace_cpu, scene)
    restore_ground_sensor(scene)
    good(trace_cpu, scene)
