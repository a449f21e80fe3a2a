"""VulkanSceneManager.simulate_backward over scenes with optical turbid
media: a homogeneous medium whose four spectral blocks run past the
parameter table (set_homogeneous_medium takes any non-negative offset) is
refused before anything reaches the device."""

import pytest
from scenes import requirements, vegetation_box


# vegetation_box holds three spectral values (leaf, sun, sky): blocks from
# offset 0 need four, from 2 six.
@pytest.mark.parametrize("offset", [0, 2, 3])
def test_homogeneous_spectra_outside_the_table_are_refused(trace_vk, vulkan_device, offset):
    scene = vegetation_box(trace_vk, 1.0, record=requirements(domains=3, models=8), build=False)
    scene.set_homogeneous_medium(0, offset, 300.0, 0.5, 0.0)
    scene.build()
    with pytest.raises(IndexError,
                       match="^Vulkan: homogeneous medium spectrum is outside the spectral parameter buffer$"):
        scene.simulate_backward(spp=1, max_depth=1)
