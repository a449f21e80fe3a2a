"""Thermal backward images of _trace_vk that read resident Turbid
observation fields: a canopy of one domain and canopies of two domains
(their fields merged for the call) against the CPU image of the same scene
and fields; the refusals of fields the image cannot read, each leaving the
scene usable; the optical image, which never looks at the fields, and a
field of the other kind, which the image skips."""

import numpy as np
import pytest
from agreement import agree_images
from observation_canopies import ONE_BOX, TWO_BOXES, Canopy
from scenes import planck_nm

OTHER_BANDS = "Passive Turbid observation bands do not match the sensor. No fallback was performed."


def floor(result):
    """Single-precision running means on the device: a floor of 1e-6 relative."""
    return np.maximum(result["standard_error"], 1e-6 * np.abs(result["payload"]))


def agree(vulkan, cpu, spp):
    a, b = cpu.image(spp), vulkan.image(spp)
    return agree_images(b["payload"], floor(b), a["payload"], floor(a))


@pytest.mark.parametrize("boxes", [pytest.param(ONE_BOX, id="one_domain"), pytest.param(TWO_BOXES, id="two_domains")])
def test_thermal_images_over_fields_agree_with_the_cpu(trace_cpu, trace_vk, context, vulkan_device, boxes):
    vulkan, cpu = Canopy(trace_vk, boxes, context), Canopy(trace_cpu, boxes)
    # The second domain's leaves 15 K warmer: each owner must read its own field.
    for canopy in (vulkan, cpu):
        canopy.warm(sunlit=310.0, shaded=305.0, step=15.0)
    verdict = agree(vulkan, cpu, spp=4)
    assert verdict, verdict
    # The leaves emit their field's 305 K and more, above the material's own 300 K.
    image = vulkan.image(1, outputs=("radiance",))["payload"]
    assert image.max() > planck_nm(10000.0, 300.0) * 1.05


def test_warmer_leaves_raise_the_radiance_over_the_canopy(trace_vk, context, vulkan_device):
    canopy = Canopy(trace_vk, ONE_BOX, context)
    means = []
    for temperature in (300.0, 320.0):
        canopy.warm(sunlit=temperature, shaded=temperature)
        means.append(canopy.image(2, outputs=("radiance",))["payload"].mean())
    assert means[1] > means[0] * 1.1, means


def test_refused_fields_leave_the_scene_usable(trace_vk, context, vulkan_device):
    canopy = Canopy(trace_vk, ONE_BOX, context)
    canopy.warm()
    reference = canopy.image(2, outputs=("radiance",))["payload"]
    # Two bands for a field of one.
    canopy.thermal_bands((10000.0, 11000.0))
    with pytest.raises(RuntimeError) as raised:
        canopy.image(1)
    assert str(raised.value) == OTHER_BANDS
    canopy.thermal_bands()
    np.testing.assert_array_equal(canopy.image(2, outputs=("radiance",))["payload"], reference)


def test_the_optical_image_never_looks_at_the_fields(trace_vk, context, vulkan_device):
    canopy = Canopy(trace_vk, TWO_BOXES, context)
    optical = canopy.image(3, outputs=("radiance",))["payload"]
    canopy.warm()
    canopy.optical()
    np.testing.assert_array_equal(canopy.image(3, outputs=("radiance",))["payload"], optical)


def test_a_sif_image_skips_a_thermal_field(trace_vk, context, vulkan_device):
    """A thermal field in a SIF-only image: the image is the one without any field."""
    canopy = Canopy(trace_vk, ONE_BOX, context)
    canopy.scene.set_sif_only_mode(True)
    canopy.thermal()
    bare = canopy.image(3, outputs=("radiance",))["payload"]
    canopy.warm()
    canopy.scene.set_sif_only_mode(True)
    canopy.scene.build()
    np.testing.assert_array_equal(canopy.image(3, outputs=("radiance",))["payload"], bare)
